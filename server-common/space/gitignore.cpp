/*
 * Decides whether a path is ignored under gitignore-style patterns. Each line is stripped of its
 * markers, rewritten into a glob that spells out its depth, and compiled into tokens; lines that
 * do not compile are left out. A query first makes the path relative to the root, then tries the
 * patterns from last to first, so the latest matching line wins. Both globs and paths are compared
 * as code points, and a glob has to cover the whole path. Patterns must be added in file order,
 * since their position is their priority.
 */
#include "server-common/space/gitignore.hpp"

#include "server-common/unicode.hpp"

namespace tw::common::space {

namespace {

// One element per code point lets "?" or a class consume a whole character however many bytes it
// takes. The byte count is an upper bound for the reservation.
std::vector<char32_t> decode(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(unicode::next_code_point(text, pos));
    return out;
}

// Removes one character per round from the end: it steps back over UTF-8 continuation bytes
// (10xxxxxx) to a possible first byte, then decodes forward from there.
std::string_view trim_end_white_space(std::string_view text) {
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        char32_t c = unicode::next_code_point(text, probe);
        // The decoded character must end exactly at the end of the text; a malformed tail fails
        // this and stops the trimming, leaving its bytes in place.
        if (probe != text.size() || !unicode::is_white_space(c)) break;
        text = text.substr(0, start);
    }
    return text;
}

}  // namespace

GitignoreMatcher::GitignoreMatcher(std::filesystem::path root) : root_(std::move(root)) {
    // Normalizes the root to the form that strip() compares with: "./proj/" becomes "proj", while
    // "." and "./" become empty, meaning that relative paths already start at the root. A lone "/"
    // is kept.
    root_text_ = root_.generic_string();
    while (root_text_.size() > 1 && root_text_.back() == '/') root_text_.pop_back();
    if (root_text_.starts_with("./")) root_text_.erase(0, 2);
    if (root_text_ == ".") root_text_.clear();
}

std::optional<GitignoreMatcher> GitignoreMatcher::from_text(std::string_view text,
                                                            std::filesystem::path root) {
    GitignoreMatcher matcher(std::move(root));
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a newline; the text is then emptied to end the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = unicode::trim_white_space(line);
        if (line.empty()) continue;
        // The result is ignored on purpose of the loop: a line that cannot be used is dropped and
        // the following ones still count.
        matcher.add_line(line);
    }
    if (matcher.empty()) return std::nullopt;
    return matcher;
}

// True means the line was handled, which includes comments and blank lines that add nothing. False
// means no pattern could be made of it, as with "!" or "/" alone or a malformed glob; the pattern
// list is then unchanged.
bool GitignoreMatcher::add_line(std::string_view line) {
    if (line.starts_with('#')) return true;
    // Trailing white space is insignificant unless escaped.
    if (!line.ends_with("\\ ")) line = trim_end_white_space(line);
    if (line.empty()) return true;

    Pattern pattern;
    bool anchored = false;
    // Dropping the backslash leaves "!" or "#" as an ordinary first character, and skipping the
    // other branch keeps "!" from being read as negation.
    if (line.starts_with("\\!") || line.starts_with("\\#")) {
        line.remove_prefix(1);
    } else {
        if (line.starts_with('!')) {
            pattern.whitelist = true;
            line.remove_prefix(1);
        }
        if (line.starts_with('/')) {
            line.remove_prefix(1);
            // Must be remembered, because with its slash removed "/foo" looks just like "foo",
            // which may match at any depth.
            anchored = true;
        }
    }
    if (line.ends_with('/')) {
        pattern.only_dir = true;
        line.remove_suffix(1);
        if (line.ends_with('\\')) line.remove_suffix(1);
    }
    if (line.empty()) return false;

    std::string glob(line);
    // Without a slash the pattern may match at any depth.
    if (!anchored && glob.find('/') == std::string::npos && !glob.starts_with("**/") &&
        glob != "**") {
        glob.insert(0, "**/");
    }
    // "dir/**" matches what is inside the folder, not the folder itself.
    if (glob.ends_with("/**")) glob += "/*";

    auto tokens = compile(glob);
    if (!tokens) return false;
    pattern.tokens = std::move(*tokens);
    // Appending keeps line order, which matched_stripped() relies on when it searches backwards.
    patterns_.push_back(std::move(pattern));
    return true;
}

std::optional<std::vector<GitignoreMatcher::Token>> GitignoreMatcher::compile(
    std::string_view glob) {
    using Kind = Token::Kind;
    const std::vector<char32_t> cps = decode(glob);
    const std::size_t n = cps.size();
    std::vector<Token> tokens;
    bool prev_slash = false;  // the last token is an unescaped "/" or ends with one
    auto literal = [](char32_t c) {
        Token t;
        t.kind = Kind::Literal;
        t.ch = c;
        return t;
    };
    std::size_t i = 0;
    while (i < n) {
        const char32_t c = cps[i++];
        if (c == U'\\') {
            if (i >= n) return std::nullopt;  // dangling escape
            // An escaped character is always literal, and clearing the flag means that even an
            // escaped "/" does not let a following "**" span folders.
            tokens.push_back(literal(cps[i++]));
            prev_slash = false;
        } else if (c == U'?') {
            tokens.push_back(Token{Kind::AnyChar, 0, false, {}});
            prev_slash = false;
        } else if (c == U'[') {
            Token t;
            t.kind = Kind::Class;
            if (i < n && (cps[i] == U'!' || cps[i] == U'^')) {
                t.negated = true;
                ++i;
            }
            bool first = true;
            bool closed = false;
            while (i < n) {
                char32_t lo = cps[i++];
                // A "]" in first place is a member, not the end: "[]a]" holds "]" and "a", whereas
                // "[]" is never closed and is rejected.
                if (lo == U']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                if (lo == U'\\') {
                    if (i >= n) return std::nullopt;
                    lo = cps[i++];
                }
                char32_t hi = lo;
                // A "-" right before the closing "]" is an ordinary member, so "[a-]" holds "a"
                // and "-". A single character is stored as a range with equal ends.
                if (i + 1 < n && cps[i] == U'-' && cps[i + 1] != U']') {
                    ++i;
                    hi = cps[i++];
                    if (hi == U'\\') {
                        if (i >= n) return std::nullopt;
                        hi = cps[i++];
                    }
                    if (hi < lo) return std::nullopt;  // reversed range
                }
                t.ranges.emplace_back(lo, hi);
            }
            if (!closed) return std::nullopt;
            tokens.push_back(std::move(t));
            prev_slash = false;
        } else if (c == U'*') {
            std::size_t run = 1;
            while (i < n && cps[i] == U'*') {
                ++i;
                ++run;
            }
            const bool at_end = i == n;
            const bool slash_next = !at_end && cps[i] == U'/';
            // Recursive tokens already include their slash and leave prev_slash set, so without
            // this test the last branch would pop the recursive token itself instead of a literal
            // "/".
            const bool after_recursive =
                !tokens.empty() && (tokens.back().kind == Kind::RecursivePrefix ||
                                    tokens.back().kind == Kind::RecursiveMiddle);
            // A run of stars spans folders only if it fills a whole path component. In "a**" or
            // "**b" it acts as a single star; a run longer than two is treated like two.
            if (run < 2 || !(at_end || slash_next) || !(tokens.empty() || prev_slash)) {
                tokens.push_back(Token{Kind::Star, 0, false, {}});
                prev_slash = false;
            } else if (tokens.empty()) {
                if (at_end) {
                    tokens.push_back(Token{Kind::Everything, 0, false, {}});
                } else {
                    ++i;  // the "/"
                    tokens.push_back(Token{Kind::RecursivePrefix, 0, false, {}});
                    prev_slash = true;
                }
            } else if (after_recursive) {
                // "**/**/" is "**/"; "**/**" at the end matches the rest.
                if (at_end) {
                    tokens.push_back(Token{Kind::Everything, 0, false, {}});
                } else {
                    ++i;
                }
            } else {
                tokens.pop_back();  // the "/" before the run
                if (at_end) {
                    tokens.push_back(Token{Kind::RecursiveSuffix, 0, false, {}});
                } else {
                    ++i;
                    tokens.push_back(Token{Kind::RecursiveMiddle, 0, false, {}});
                    prev_slash = true;
                }
            }
        } else {
            tokens.push_back(literal(c));
            prev_slash = c == U'/';
        }
    }
    return tokens;
}

// Backtracking match over the whole path. Each call moves on by one token, so recursion goes no
// deeper than the token count plus one, and the table ensures that each pair of positions is
// worked out once, which keeps patterns with many stars from repeating the same attempts.
bool GitignoreMatcher::match_tokens(const std::vector<Token>& tokens, std::string_view path) {
    using Kind = Token::Kind;
    const std::vector<char32_t> s = decode(path);
    const std::size_t n = s.size();
    const std::size_t t_count = tokens.size();
    // memo[t * (n + 1) + i]: 0 unknown, 1 no match, 2 match of tokens[t..] against s[i..].
    std::vector<std::uint8_t> memo((t_count + 1) * (n + 1), 0);

    auto at = [&](auto&& self, std::size_t t, std::size_t i) -> bool {
        std::uint8_t& cell = memo[t * (n + 1) + i];
        if (cell != 0) return cell == 2;
        bool result = false;
        if (t == t_count) {
            // Running out of tokens is a match only if the path is used up too, so "foo" does not
            // match "foobar".
            result = i == n;
        } else {
            const Token& tok = tokens[t];
            switch (tok.kind) {
                case Kind::Literal:
                    result = i < n && s[i] == tok.ch && self(self, t + 1, i + 1);
                    break;
                case Kind::AnyChar:
                    result = i < n && s[i] != U'/' && self(self, t + 1, i + 1);
                    break;
                case Kind::Class: {
                    // The slash is excluded before the ranges are consulted, so a negated class
                    // such as "[!a]" cannot cross into another folder.
                    if (i < n && s[i] != U'/') {
                        bool in = false;
                        for (const auto& [lo, hi] : tok.ranges) {
                            if (s[i] >= lo && s[i] <= hi) {
                                in = true;
                                break;
                            }
                        }
                        result = in != tok.negated && self(self, t + 1, i + 1);
                    }
                    break;
                }
                case Kind::Star:
                    // Tries the empty stretch first, then longer ones. On "ab.o", the glob "*.o"
                    // fails at positions 0 and 1 and succeeds at 2.
                    for (std::size_t k = i;; ++k) {
                        if (self(self, t + 1, k)) {
                            result = true;
                            break;
                        }
                        // Checked after the attempt, so the star may end right before a slash or
                        // at the end of the path but never passes a slash.
                        if (k == n || s[k] == U'/') break;
                    }
                    break;
                case Kind::RecursivePrefix:
                    result = self(self, t + 1, i);
                    for (std::size_t k = i; !result && k < n; ++k) {
                        if (s[k] == U'/') result = self(self, t + 1, k + 1);
                    }
                    break;
                case Kind::RecursiveMiddle:
                    if (i < n && s[i] == U'/') {
                        for (std::size_t k = i; !result && k < n; ++k) {
                            if (s[k] == U'/') result = self(self, t + 1, k + 1);
                        }
                    }
                    break;
                case Kind::RecursiveSuffix:
                    // The rest of the path needs no look, because compile() emits this token only
                    // at the end of a glob; the same is true of Everything.
                    result = i < n && s[i] == U'/';
                    break;
                case Kind::Everything:
                    result = true;
                    break;
            }
        }
        cell = result ? 2 : 1;  // memo never grows, so the reference stays valid
        return result;
    };
    return at(at, 0, 0);
}

// Gives the path relative to the root as a view into the caller's text, which must outlive the
// result. It is empty for the root itself and nullopt for an absolute path outside it; a relative
// path without the root prefix is taken as relative to the root already.
std::optional<std::string_view> GitignoreMatcher::strip(std::string_view path) const {
    if (path.starts_with("./")) path.remove_prefix(2);
    // The root must end at a component boundary: with root "/srv/app", "/srv/app/x" gives "x" but
    // "/srv/app2/x" is outside. Root "/" needs its own case, since its slash is already part of
    // the prefix.
    if (!root_text_.empty() && path.starts_with(root_text_) &&
        (path.size() == root_text_.size() || path[root_text_.size()] == '/' || root_text_ == "/")) {
        path.remove_prefix(root_text_.size());
        while (path.starts_with('/')) path.remove_prefix(1);
    } else if (path.starts_with('/')) {
        return std::nullopt;  // outside the root
    }
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    return path;
}

GitignoreMatcher::Match GitignoreMatcher::matched_stripped(std::string_view path,
                                                           bool is_dir) const {
    // The last matching line decides: after "*.log" and "!keep.log", the path "keep.log" is
    // whitelisted and "a.log" is ignored.
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        if (it->only_dir && !is_dir) continue;
        if (match_tokens(it->tokens, path)) return it->whitelist ? Match::Whitelist : Match::Ignore;
    }
    return Match::None;
}

// Judges the path alone: with the pattern "build/", a file "build/a.o" gives None here, unlike in
// the variant below that climbs through the parents.
GitignoreMatcher::Match GitignoreMatcher::matched(std::string_view path, bool is_dir) const {
    if (patterns_.empty()) return Match::None;
    auto stripped = strip(path);
    if (!stripped || stripped->empty()) return Match::None;
    return matched_stripped(*stripped, is_dir);
}

GitignoreMatcher::Match GitignoreMatcher::matched_path_or_any_parents(std::string_view path,
                                                                      bool is_dir) const {
    if (patterns_.empty()) return Match::None;
    auto stripped = strip(path);
    if (!stripped || stripped->empty()) return Match::None;
    std::string_view current = *stripped;
    Match m = matched_stripped(current, is_dir);
    // Climbs until some level gives a verdict. With "build/", "build/out/a.o" gives None, then
    // "build/out" gives None, then "build" gives Ignore. A whitelist match also ends the climb, so
    // a folder above it is no longer consulted.
    while (m == Match::None) {
        std::size_t slash = current.rfind('/');
        if (slash == std::string_view::npos || slash == 0) break;
        current = current.substr(0, slash);
        // Whatever lies above a path is a folder, whatever the caller said of the path itself, so
        // folder-only patterns apply from here on.
        m = matched_stripped(current, true);
    }
    return m;
}

}  // namespace tw::common::space
