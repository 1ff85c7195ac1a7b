// A matcher of gitignore-syntax patterns, anchored at one root folder. Used
// for a space's ignore setting (listing and file watching) and for the ignore
// rules of desktop sync.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::common::space {

// Patterns follow git's rules:
// - a line starting with "#" is a comment; "\#" and "\!" start a literal "#" or "!";
// - "!" re-includes what an earlier pattern ignored (the last matching line decides);
// - a trailing "/" makes the pattern match folders only;
// - a pattern with a "/" at the start or in the middle is anchored at the root
//   and matched against the whole relative path; one without is matched
//   against the last component at any depth;
// - "*" and "?" never match "/"; "[...]" is a character class ("!" or "^"
//   negates, ranges with "-"); "\" escapes the next character;
// - "**/" at the start matches any number of leading folders, "/**/" any
//   number of folders in between, "/**" at the end everything inside;
//   other runs of "*" behave like one "*".
// Matching is case-sensitive and by code point. A line with an unclosed "[",
// a reversed range or a lone trailing "\" is not a valid pattern.
//
// A matcher is an immutable value once built; concurrent matching is safe.
class GitignoreMatcher {
  public:
    enum class Match { None, Ignore, Whitelist };

    explicit GitignoreMatcher(std::filesystem::path root = {});

    // Builds a matcher from ignore text: lines split at line feeds (one
    // carriage return before a line feed dropped), trimmed of white space at
    // both ends, empty lines skipped, invalid lines skipped silently. None
    // when no pattern was added.
    static std::optional<GitignoreMatcher> from_text(std::string_view text,
                                                     std::filesystem::path root = {});

    // Adds one line. Comments and blank lines add nothing and are accepted;
    // false when the line is not a valid pattern (nothing is added then).
    bool add_line(std::string_view line);

    // True when no pattern was added: such a matcher matches nothing.
    bool empty() const { return patterns_.empty(); }
    std::size_t size() const { return patterns_.size(); }
    const std::filesystem::path& root() const { return root_; }

    // The decision of the last pattern that matches the path itself. `path`
    // is relative to the root, or absolute below it (the root is stripped);
    // a leading "./" is ignored. Folder-only patterns need `is_dir`.
    Match matched(std::string_view path, bool is_dir) const;

    // The path's own decision when it has one; otherwise that of its nearest
    // parent folder that has one (parents tested as folders).
    Match matched_path_or_any_parents(std::string_view path, bool is_dir) const;

    // matched_path_or_any_parents(...) == Ignore: false for an empty matcher.
    bool is_ignored(std::string_view path, bool is_dir) const {
        return matched_path_or_any_parents(path, is_dir) == Match::Ignore;
    }

  private:
    struct Token {
        enum class Kind : std::uint8_t {
            Literal,          // one code point
            AnyChar,          // "?"
            Star,             // "*": any run without "/"
            Class,            // "[...]"
            RecursivePrefix,  // leading "**/": "" or "any/..../"
            RecursiveMiddle,  // "/**/": "/" or "/any/.../"
            RecursiveSuffix,  // trailing "/**": "/" and anything
            Everything,       // "**" alone
        };
        Kind kind = Kind::Literal;
        char32_t ch = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };
    struct Pattern {
        std::vector<Token> tokens;
        bool whitelist = false;
        bool only_dir = false;
    };

    static std::optional<std::vector<Token>> compile(std::string_view glob);
    static bool match_tokens(const std::vector<Token>& tokens, std::string_view path);
    std::optional<std::string_view> strip(std::string_view path) const;
    Match matched_stripped(std::string_view path, bool is_dir) const;

    std::filesystem::path root_;
    std::string root_text_;
    std::vector<Pattern> patterns_;
};

}  // namespace tw::common::space
