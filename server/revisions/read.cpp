/*
 * Answers questions about a space folder's history by building git command lines, running them and
 * parsing what they print. A query checks its path and revision text first, asks the store for the
 * repository root, maps the space path to a repository path with store.rel, and hands git's output
 * to a reader that splits it at NUL bytes and cuts the folder prefix off again. The results have
 * two levels: an unexpected value is a failure with a text, while an empty optional means that the
 * thing asked for is not there. No state is kept between calls, so a large file takes two steps,
 * with large_blob_at finding the object and stream_blob then opening it.
 */
#include "server/revisions/read.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include "server-common/ascii.hpp"
#include "server-common/boot_config.hpp"
#include "server-common/unicode.hpp"

namespace tw::server::revisions::read {

namespace {

namespace fs = std::filesystem;

// Brackets each commit record with 0x1E and separates its four fields (object
// name, committer seconds, author, subject) with 0x1F.
constexpr std::string_view kLogFormat = "--format=%x1e%H%x1f%ct%x1f%an%x1f%s%x1e";
// Shared by the diffs that go to the client as text. The last two options keep git from running
// external diff or text conversion programs set up in its configuration, so the text stays git's
// own unified diff.
constexpr std::string_view kDiffOptions[] = {"--no-color", "--unified=3", "--no-ext-diff",
                                             "--no-textconv"};

// Git's words for "there is nothing at that revision yet".
constexpr std::array<std::string_view, 3> kNoHistory = {"unknown revision", "bad revision",
                                                        "does not have any commits yet"};
// For path_at_rev, which passes a "rev..HEAD" range; git words a bad range differently from a bad
// single revision, hence the fourth phrase. These lists are matched against git's error text, so a
// message worded otherwise is passed on as a real error.
constexpr std::array<std::string_view, 4> kNoRange = {
    "unknown revision", "bad revision", "does not have any commits yet", "Invalid revision range"};
// For show_blob: the path is not in that revision's tree, or the revision itself does not resolve.
// Both become an absent answer.
constexpr std::array<std::string_view, 4> kNoBlob = {"does not exist", "exists on disk, but not in",
                                                     "bad revision", "invalid object name"};
// Has "bad object" on top of the blob phrases, because git show given a full 40-digit name that
// the repository does not hold complains in those words.
constexpr std::array<std::string_view, 5> kNoDiff = {"does not exist", "exists on disk, but not in",
                                                     "bad revision", "bad object",
                                                     "invalid object name"};

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Plain case-sensitive substring search; one hit is enough.
bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
    return std::ranges::any_of(needles,
                               [&](std::string_view n) { return text.find(n) != text.npos; });
}

// The result is a view into the argument, so it must not outlive the text it was cut from.
std::string_view trim(std::string_view text) { return common::unicode::trim_white_space(text); }

// True for a text that holds nothing but white space; such diffs and status
// outputs mean "no change".
bool blank(std::string_view text) { return trim(text).empty(); }

// Turns off pathspec wildcards, so that a file named "a[1].md" matches itself and not "a1.md".
// Needed wherever a path follows "--", but not in "rev:path" names or with --no-index, which take
// the path as it is.
std::string literal(std::string_view path) { return ":(literal)" + std::string(path); }

// The -n argument: one commit more than the limit, so that the more flag
// needs no second command.
std::string count_arg(std::size_t limit) {
    // At the largest size_t, adding one would wrap to 0 and ask git for no commits at all.
    // Normally a limit of 50 gives "-n51", and cut_to_limit later drops the 51st and sets the more
    // flag.
    std::size_t n = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    return "-n" + std::to_string(n);
}

// The tokens are views into the text, which must outlive them. The loop runs while start <= size,
// so a closing NUL yields one last empty token: "a\0b\0" gives "a", "b" and "", and an empty text
// gives a single "". Readers therefore have to skip empty tokens.
std::vector<std::string_view> split_nul(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\0', start);
        if (end == text.npos) end = text.size();
        tokens.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

// The size test stops a lone 0x1E from counting as both brackets, and it keeps the size() - 2 with
// which the readers cut the brackets off from wrapping below zero.
bool is_commit_record(std::string_view token) {
    return token.size() >= 2 && token.front() == '\x1e' && token.back() == '\x1e';
}

// Git puts one line feed between a commit record and the first line of its
// changes; that line's token starts with it.
std::string_view drop_line_feed(std::string_view token) {
    if (!token.empty() && token.front() == '\n') token.remove_prefix(1);
    return token;
}

// With the prefix "docs/", "docs/a.md" becomes "a.md". A path outside the prefix, or any path when
// there is no prefix, is returned unchanged.
std::string space_path(std::string_view path, const std::optional<std::string>& prefix) {
    if (prefix && path.starts_with(*prefix)) path.remove_prefix(prefix->size());
    return std::string(path);
}

// A copy counts as added because its source stays where it was. Letters without a case of their
// own, such as M or T, read as modified.
std::string_view status_name(char letter) {
    switch (letter) {
        case 'A':
        case 'C':
            return "added";
        case 'D':
            return "deleted";
        case 'R':
            return "renamed";
        default:
            return "modified";
    }
}

// Used for the line totals of a commit, which add up the counts of many files; a sum that does not
// fit stays at the maximum instead of wrapping to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Unsigned decimal with an optional leading '+'; 0 for anything else.
std::uint64_t parse_count(std::string_view text) {
    // Git prints "-" in both count columns of a binary file, which fails the digit test and so
    // reads as 0. A number too large for 64 bits also gives 0, not the maximum. The plus sign is
    // removed by hand because from_chars does not accept one.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Signed decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_seconds(std::string_view text) {
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // The negative range reaches one further than the positive. A magnitude of 9223372036854775808
    // is valid only with a minus sign, and it is answered as the minimum directly, since casting
    // it to signed and negating would overflow.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > kMax + 1) return std::nullopt;
        return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// Seconds to milliseconds, held at the ends of the range instead of wrapping.
std::int64_t to_millis(std::int64_t seconds) {
    // The overflow test comes from the multiplication itself, and the sign of the input then picks
    // the end of the range. For example, 1700000000 seconds become 1700000000000 milliseconds.
    std::int64_t millis = 0;
    if (!__builtin_mul_overflow(seconds, std::int64_t{1000}, &millis)) return millis;
    return seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                       : std::numeric_limits<std::int64_t>::max();
}

// Counterpart of count_arg. Items are dropped from the end, so the list must already be in the
// order in which it is to be shown. The flag is overwritten, not combined with its earlier value;
// a caller with several sources needs a separate one, as in space_log.
template <class T>
void cut_to_limit(std::vector<T>& items, std::size_t limit, bool& more) {
    more = items.size() > limit;
    if (more) items.resize(limit);
}

std::string mode_name(const RevisionStore& store) {
    return std::string(common::revisions_mode_name(store.mode()));
}

// A run of a diff command bounded to kMaxDiffBytes, with the error of one
// that grew past it named for the client.
Result<std::string> bounded_diff(Result<std::string> run) {
    // working_diff compares the error with this same text to tell an oversized diff from other
    // failures, so the two literals must change together.
    if (!run && run.error() == git::kOutputTooLarge) return fail("diff too large");
    return run;
}

// Optional diff text of a successful run: absent when blank.
std::optional<std::string> diff_text(std::string text) {
    // Git prints nothing when there is no difference, so a blank text is turned into an absent
    // answer and callers need not test for it.
    if (blank(text)) return std::nullopt;
    return text;
}

// Must be the last step in building a command, after options and revisions, since git reads what
// follows "--" as paths. The separator is added even without a path, so that a revision is never
// mistaken for a file name. No path means the whole repository.
std::vector<std::string> with_pathspec(std::vector<std::string> args,
                                       const std::optional<std::string>& path) {
    args.emplace_back("--");
    if (path) args.push_back(literal(*path));
    return args;
}

// file_at and file_diff: the file at `rev` (or its parent) under its present
// name, else under the name it had there before a later rename.
template <class Show>
Result<std::optional<std::string>> at_revision(const RevisionStore& store, std::string_view path,
                                               std::string_view rev, bool parent, Show show) {
    // Both checks come before git is started, because the path and the revision become part of its
    // arguments.
    if (auto valid = validate_space_path(path); !valid) return std::unexpected(valid.error());
    if (!is_revision_text(rev)) return fail("invalid revision");
    auto repo = store.repo_root();
    if (!repo) return fail("no repository");
    auto effective = effective_rev(*repo, rev, parent);
    if (!effective) return std::unexpected(std::move(effective.error()));
    // The parent was asked for and the revision has none, so there is no earlier state to show.
    if (!*effective) return std::nullopt;
    auto repo_path = store.rel(path);
    auto shown = show(*repo, **effective, repo_path);
    // Returns on an error as well as on a find. Only a clean "not there" goes on to the search for
    // an older name, which costs a walk through the history.
    if (!shown || *shown) return shown;
    // The search starts from the effective revision, not from the one passed in. When the parent
    // is wanted and `rev` itself renamed the file, that rename lies in parent..HEAD and is found,
    // so the file is shown under the name it had before.
    auto old_path = path_at_rev(*repo, **effective, repo_path, space_prefix(store));
    if (!old_path) return std::unexpected(std::move(old_path.error()));
    if (!*old_path) return std::nullopt;
    return show(*repo, **effective, **old_path);
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON.

nlohmann::ordered_json to_json(const RevisionEntry& entry) {
    // ordered_json keeps the order of insertion, so the order of these assignments is the order of
    // the members in the answer. The same holds for the other to_json overloads.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["rev"] = entry.rev;
    json["timestamp"] = entry.timestamp;
    json["author"] = entry.author;
    json["message"] = entry.message;
    json["added"] = entry.added;
    json["removed"] = entry.removed;
    return json;
}

nlohmann::ordered_json to_json(const LogFile& file) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["path"] = file.path;
    json["status"] = file.status;
    return json;
}

namespace {
// The element type selects the to_json overload. Starting from array() makes an empty list come
// out as [] and not as null.
template <class T>
nlohmann::ordered_json array_of(const std::vector<T>& items) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& item : items) array.push_back(to_json(item));
    return array;
}
}  // namespace

nlohmann::ordered_json to_json(const LogCommit& commit) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["rev"] = commit.rev;
    json["timestamp"] = commit.timestamp;
    json["author"] = commit.author;
    json["message"] = commit.message;
    json["files"] = array_of(commit.files);
    json["added"] = commit.added;
    json["removed"] = commit.removed;
    return json;
}

nlohmann::ordered_json to_json(const SpaceLog& log) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["mode"] = log.mode;
    json["commits"] = array_of(log.commits);
    json["more"] = log.more;
    json["uncommitted"] = array_of(log.uncommitted);
    return json;
}

nlohmann::ordered_json to_json(const FileRevisions& revisions) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["mode"] = revisions.mode;
    json["uncommitted"] = revisions.uncommitted;
    json["revisions"] = array_of(revisions.revisions);
    json["more"] = revisions.more;
    return json;
}

nlohmann::ordered_json to_json(const RangeFile& file) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["path"] = file.path;
    json["status"] = file.status;
    json["added"] = file.added;
    json["removed"] = file.removed;
    return json;
}

nlohmann::ordered_json to_json(const RangeSummary& summary) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["from"] = summary.from;
    json["to"] = summary.to;
    json["files"] = array_of(summary.files);
    json["authors"] = summary.authors;
    return json;
}

// ---------------------------------------------------------------------------
// Shared routines.

bool is_revision_text(std::string_view text) {
    // Accepts exactly 40 hex digits in either case: no short names, branch names or "HEAD". Such a
    // text cannot start with "-" or contain "..", "^" or ":", which is why accepted revisions can
    // be joined into git arguments without quoting. A caller that skips this check loses that
    // guarantee.
    return text.size() == 40 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The two words are matched exactly, so "head" or a branch name gives no value. Since the text is
// one of three known forms, range_args can put it into a range unchecked.
std::optional<RangeEnd> RangeEnd::parse(std::string_view text) {
    if (text == "HEAD") return RangeEnd(Kind::Head, "HEAD");
    if (text == "WORKING") return RangeEnd(Kind::Working, "WORKING");
    if (is_revision_text(text)) return RangeEnd(Kind::Revision, std::string(text));
    return std::nullopt;
}

Result<void> validate_space_path(std::string_view path) {
    if (path.empty()) return fail("invalid path: empty");
    if (path.front() == '/') return fail("invalid path: leading slash");
    std::size_t start = 0;
    for (;;) {
        // Backslash separates segments just as the slash does, so "a\..\b" is refused like
        // "a/../b". Two separators in a row, or one at the end, leave an empty segment and are
        // refused too: "docs/" splits into "docs" and "".
        auto end = path.find_first_of("/\\", start);
        auto segment = path.substr(start, end == path.npos ? path.npos : end - start);
        // A NUL byte would end the argument where git reads it and name
        // another file.
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find('\0') != segment.npos || is_repository_segment(segment))
            return fail("invalid path: bad segment");
        if (end == path.npos) return {};
        start = end + 1;
    }
}

// Letter case is ignored because on a file system that does the same, ".GIT" opens the repository
// folder.
bool is_repository_segment(std::string_view segment) {
    return common::ascii::iequals(segment, ".git");
}

// Looks at whole segments and judges nothing else about the path: "a/.Git/config" is true,
// ".gitignore" is false, and an empty path is false.
bool names_repository_folder(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        auto end = path.find_first_of("/\\", start);
        if (is_repository_segment(path.substr(start, end == path.npos ? path.npos : end - start)))
            return true;
        if (end == path.npos) return false;
        start = end + 1;
    }
}

// Absent when the space folder is the repository root. The commands then get no path limit and the
// readers cut nothing off.
std::optional<std::string> space_prefix(const RevisionStore& store) {
    auto prefix = store.rel("");
    if (prefix.empty()) return std::nullopt;
    return prefix;
}

Result<std::string> log_start(std::optional<std::string_view> before) {
    if (!before) return std::string("HEAD");
    if (!is_revision_text(*before)) return fail("invalid before revision");
    // The parent suffix leaves `before` itself out, so a client pages on by passing the last
    // revision it has. A first commit has no parent; git then reports a bad or unknown revision,
    // which the callers treat as no history.
    return std::string(*before) + "^";
}

std::optional<RevisionEntry> parse_entry(std::string_view record) {
    // Strips line ends around the record only. The author and subject fields are stored without
    // further trimming, while the object name and the seconds are trimmed before they are checked.
    while (!record.empty() && (record.front() == '\r' || record.front() == '\n'))
        record.remove_prefix(1);
    while (!record.empty() && (record.back() == '\r' || record.back() == '\n'))
        record.remove_suffix(1);
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        auto end = record.find('\x1f', start);
        fields.push_back(record.substr(start, end == record.npos ? record.npos : end - start));
        if (end == record.npos) break;
        start = end + 1;
    }
    // The subject may be missing and leaves the message empty; name, seconds and author must be
    // there. A fourth separator inside the subject would end the message at that point, since
    // later fields are not read.
    if (fields.size() < 3) return std::nullopt;
    auto rev = trim(fields[0]);
    if (!is_revision_text(rev)) return std::nullopt;
    auto seconds = parse_seconds(trim(fields[1]));
    if (!seconds) return std::nullopt;
    RevisionEntry entry;
    entry.rev = std::string(rev);
    // Git's %ct is in seconds, while the entry holds milliseconds.
    entry.timestamp = to_millis(*seconds);
    entry.author = std::string(fields[2]);
    if (fields.size() > 3) entry.message = std::string(fields[3]);
    return entry;
}

// "3\t1\tdocs/a.md" gives 3 added, 1 removed and the path; the path is everything after the second
// tab, so tabs inside a name survive. Under -z a rename is printed as "3\t1\t" with both names in
// the next two tokens. An empty path is thus the sign for callers to read those.
Numstat parse_numstat(std::string_view line) {
    Numstat numstat;
    auto first = line.find('\t');
    numstat.added = parse_count(line.substr(0, first));
    if (first == line.npos) return numstat;
    auto rest = line.substr(first + 1);
    auto second = rest.find('\t');
    numstat.removed = parse_count(rest.substr(0, second));
    if (second != rest.npos) numstat.path = std::string(rest.substr(second + 1));
    return numstat;
}

// For the working tree the answer is the start revision alone, which makes git diff compare it
// with the files on disk. Given to git log, the same argument would mean all history up to that
// revision, so range_summary runs no log in that case.
std::vector<std::string> range_args(std::string_view from, const RangeEnd& to) {
    switch (to.kind()) {
        case RangeEnd::Kind::Head:
            return {std::string(from) + "..HEAD"};
        case RangeEnd::Kind::Revision:
            return {std::string(from) + ".." + to.text()};
        case RangeEnd::Kind::Working:
            break;
    }
    return {std::string(from)};
}

// ---------------------------------------------------------------------------
// Readers of git's output.

std::vector<LogCommit> read_log_output(std::string_view output,
                                       const std::optional<std::string>& prefix) {
    // With --raw, --numstat and -z, one commit arrives as a record token, then "\n:100644 100644
    // 1a2b 3c4d M", "docs/a.md" and "3\t1\tdocs/a.md". The raw lines supply the files and their
    // status, the numstat lines the totals; the first character of a token tells them apart.
    auto tokens = split_nul(output);
    std::vector<LogCommit> commits;
    std::size_t i = 0;
    // The next token when it is neither missing nor a commit record (which is
    // left to be read as one).
    auto take = [&]() -> std::optional<std::string_view> {
        if (i >= tokens.size() || is_commit_record(tokens[i])) return std::nullopt;
        return tokens[i++];
    };
    while (i < tokens.size()) {
        auto token = tokens[i++];
        if (is_commit_record(token)) {
            if (auto entry = parse_entry(token.substr(1, token.size() - 2))) {
                commits.push_back(LogCommit{.rev = std::move(entry->rev),
                                            .timestamp = entry->timestamp,
                                            .author = std::move(entry->author),
                                            .message = std::move(entry->message)});
            }
            continue;
        }
        // Changes before the first parsed record belong to no commit, and back() on an empty
        // vector would be undefined.
        if (commits.empty()) continue;
        token = drop_line_feed(token);
        if (token.empty()) continue;
        auto& commit = commits.back();
        if (token.front() == ':') {
            // The status is the last word of the raw line. It may carry a similarity score, as in
            // "R100", so only its first letter is used.
            auto end = token.find_last_not_of(" \t\n\r\f\v");
            auto head = end == token.npos ? std::string_view() : token.substr(0, end + 1);
            auto space = head.find_last_of(" \t\n\r\f\v");
            auto status = space == head.npos ? head : head.substr(space + 1);
            bool two_paths = status.starts_with('R') || status.starts_with('C');
            std::optional<std::string_view> path = take();
            // A rename or copy is followed by two names, source then destination; the second take
            // replaces the first, so the file is listed under its new name.
            if (path && two_paths) path = take();
            if (path && !path->empty()) {
                commit.files.push_back(LogFile{
                    .path = space_path(*path, prefix),
                    .status = std::string(status_name(status.empty() ? 'M' : status.front()))});
            }
            continue;
        }
        auto numstat = parse_numstat(token);
        commit.added = saturating_add(commit.added, numstat.added);
        commit.removed = saturating_add(commit.removed, numstat.removed);
        // Both names have to be consumed. Left in place, a file called "2024" would be read as a
        // numstat line and add 2024 lines to the commit.
        if (numstat.path.empty() && take()) take();  // a rename's source and destination
    }
    return commits;
}

std::vector<RevisionEntry> read_file_log_output(std::string_view output,
                                                const std::optional<std::string>& prefix) {
    // The log comes from --follow on a single file, so one numstat line per commit is expected and
    // later tokens of the same commit are skipped.
    auto tokens = split_nul(output);
    std::vector<RevisionEntry> entries;
    std::size_t i = 0;
    auto take = [&]() -> std::optional<std::string_view> {
        if (i >= tokens.size() || is_commit_record(tokens[i])) return std::nullopt;
        return tokens[i++];
    };
    // Set after a commit record that parsed, until its numstat line is read.
    // The counts of a record that does not parse are not given to the entry
    // before it, which already has its own.
    bool awaiting_numstat = false;
    while (i < tokens.size()) {
        auto token = tokens[i++];
        if (is_commit_record(token)) {
            auto entry = parse_entry(token.substr(1, token.size() - 2));
            awaiting_numstat = entry.has_value();
            if (entry) entries.push_back(std::move(*entry));
            continue;
        }
        if (!awaiting_numstat) continue;
        token = drop_line_feed(token);
        if (token.empty()) continue;
        awaiting_numstat = false;
        auto numstat = parse_numstat(token);
        std::string_view path = numstat.path;
        // The first take drops the old name and the second gives the new one, which is the name
        // the file had after this commit.
        if (path.empty() && take()) {
            if (auto destination = take()) path = *destination;
        }
        // The name compared is the one after the commit. The commit that moved the file in still
        // ends inside the folder and is kept; the next older one, with its outside name, is
        // removed again and reading stops. At most `limit` entries are then left of the limit + 1
        // asked for, so file_history reports no more.
        if (prefix && !path.empty() && !path.starts_with(*prefix)) {
            // The file came into the space folder from elsewhere; what it was
            // before is not the space's history.
            entries.pop_back();
            break;
        }
        // back() is the entry this numstat belongs to, since the flag is set only when a record
        // has just been added.
        entries.back().added = numstat.added;
        entries.back().removed = numstat.removed;
    }
    return entries;
}

std::vector<LogFile> read_status_output(std::string_view output,
                                        const std::optional<std::string>& prefix) {
    auto tokens = split_nul(output);
    std::vector<LogFile> files;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        auto token = tokens[i];
        // The shortest entry is two status letters, a space and a name of one character. The test
        // also drops the empty token after the last NUL.
        if (token.size() < 4) continue;
        auto code = token.substr(0, 2);
        auto path = token.substr(3);
        // Under -z the new name comes first and the old one in its own token. The skip has to come
        // before the prefix tests, whose `continue` would otherwise leave the old name to be read
        // as an entry.
        if (code.front() == 'R' || code.front() == 'C') ++i;  // the path it came from
        if (prefix) {
            // An entry for the space folder itself would have an empty name once the prefix is
            // cut.
            if (path == *prefix) continue;
            if (path.starts_with(*prefix)) path.remove_prefix(prefix->size());
        }
        std::string_view status;
        if (code.front() == '?') {
            status = "added";
        } else {
            // The two letters stand for the index and the working tree. Trimming drops a blank
            // first column, so " M" is judged by its M, while "AM" is judged by the A and reads as
            // added.
            auto letters = trim(code);
            status = letters.empty() ? "modified" : status_name(letters.front());
        }
        files.push_back(LogFile{.path = std::string(path), .status = std::string(status)});
    }
    // Sorted by the path as the client sees it, after the prefix is cut.
    std::ranges::stable_sort(files, {}, &LogFile::path);
    return files;
}

// ---------------------------------------------------------------------------
// Git steps shared by the queries.

Result<std::optional<LogRecords>> space_log_records(const fs::path& repo,
                                                    const std::optional<std::string>& prefix,
                                                    std::optional<std::string_view> before,
                                                    std::size_t limit,
                                                    const std::optional<LogFilter>& filter) {
    // An absent result means git found no history at the starting point, whereas present records
    // without commits mean that nothing matched the folder or the filter.
    auto start = log_start(before);
    if (!start) return std::unexpected(std::move(start.error()));
    std::vector<std::string> args = {"log",   count_arg(limit), std::string(kLogFormat),
                                     "--raw", "--numstat",      "-z"};
    if (filter) {
        // The search text is taken literally, so "a.b" does not match "axb", and letter case is
        // ignored. Joining it to the option with "=" keeps a text that begins with "-" from being
        // read as an option.
        args.emplace_back("--fixed-strings");
        args.emplace_back("--regexp-ignore-case");
        args.push_back(filter->option + "=" + filter->text);
    }
    args.push_back(std::move(*start));
    auto output = git::run_with_timeout(repo, with_pathspec(std::move(args), prefix), {},
                                        git::kDefaultTimeout);
    if (!output) {
        if (contains_any(output.error(), kNoHistory)) return std::nullopt;
        return std::unexpected(std::move(output.error()));
    }
    LogRecords records{.commits = read_log_output(*output, prefix)};
    // Works together with count_arg above: the command asked for one commit too many, and this
    // removes it again.
    cut_to_limit(records.commits, limit, records.more);
    return records;
}

Result<std::optional<std::string>> effective_rev(const fs::path& repo, std::string_view rev,
                                                 bool parent) {
    // Without `parent` the revision is passed back as it came, with no check that it exists; the
    // git command that uses it finds out.
    if (!parent) return std::string(rev);
    std::vector<std::string> args = {"rev-parse", "--verify", "--quiet", std::string(rev) + "^"};
    // The first run settles whether the parent exists, so that a commit without one gives an
    // absent answer and not an error. The second run reads its name. For a merge, "^" means the
    // first parent.
    auto exists = git::check(repo, args, 1);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) return std::nullopt;
    auto output = git::run_with_timeout(repo, args, {}, git::kDefaultTimeout);
    if (!output) return std::unexpected(std::move(output.error()));
    auto name = trim(*output);
    if (!is_revision_text(name)) return std::nullopt;
    return std::string(name);
}

Result<std::optional<std::string>> path_at_rev(const fs::path& repo, std::string_view rev,
                                               std::string_view path,
                                               const std::optional<std::string>& prefix) {
    // The range holds the commits after `rev`, so renames made in `rev` itself or earlier do not
    // count. With --follow the walk starts from the present name and goes back through the older
    // ones.
    auto output =
        git::run_with_timeout(repo,
                              {"log", "--follow", "--name-status", "-z", "--format=%x1e%H%x1e",
                               std::string(rev) + "..HEAD", "--", literal(path)},
                              {}, git::kDefaultTimeout);
    if (!output) {
        if (contains_any(output.error(), kNoRange)) return std::nullopt;
        return std::unexpected(std::move(output.error()));
    }
    auto tokens = split_nul(*output);
    std::size_t i = 0;
    auto take = [&]() -> std::optional<std::string_view> {
        if (i >= tokens.size() || is_commit_record(tokens[i])) return std::nullopt;
        return tokens[i++];
    };
    // Git lists newest first, so the last rename seen is the oldest one after
    // rev, and its source is the name at rev.
    std::optional<std::string_view> candidate;
    // If a.md became b.md and later c.md, git prints "R100", "b.md", "c.md" first and "R100",
    // "a.md", "b.md" after it. The candidate is b.md, then a.md, and a.md is the answer.
    while (i < tokens.size()) {
        auto token = tokens[i++];
        if (is_commit_record(token)) continue;
        token = drop_line_feed(token);
        if (token.empty()) continue;
        if (token.front() == 'R' || token.front() == 'C') {
            if (auto source = take()) {
                if (!source->empty()) candidate = *source;
                take();
            }
        } else {
            // Other changes have a single name, which is skipped so that it is not taken for a
            // status.
            take();
        }
    }
    // A file renamed away and back has the name the caller has already tried. A name outside the
    // space folder is withheld, since that file was not part of the space at `rev`.
    if (!candidate || *candidate == path || (prefix && !candidate->starts_with(*prefix)))
        return std::nullopt;
    return std::string(*candidate);
}

Result<std::optional<std::string>> show_blob(const fs::path& repo, std::string_view rev,
                                             std::string_view path) {
    // In "rev:path" the path counts from the repository root and takes no wildcards. An empty file
    // is a present, empty string, unlike the diffs, where blank text means absent.
    auto output = git::run_bytes_with_timeout(
        repo, {"show", std::string(rev) + ":" + std::string(path)}, {}, git::kDefaultTimeout);
    if (!output) {
        if (contains_any(output.error(), kNoBlob)) return std::nullopt;
        return std::unexpected(std::move(output.error()));
    }
    return std::move(*output);
}

Result<std::optional<std::string>> show_diff(const fs::path& repo, std::string_view rev,
                                             std::string_view path) {
    // The empty format suppresses the commit header, so that only the diff is printed. A commit
    // that did not touch the path prints nothing and gives an absent answer, which sends
    // at_revision on to look for an older name.
    std::vector<std::string> args = {"show", "--format="};
    args.insert(args.end(), std::begin(kDiffOptions), std::end(kDiffOptions));
    args.emplace_back(rev);
    auto output =
        bounded_diff(git::run_with_timeout(repo, with_pathspec(std::move(args), std::string(path)),
                                           {}, git::kDefaultTimeout, kMaxDiffBytes));
    if (!output) {
        if (contains_any(output.error(), kNoDiff)) return std::nullopt;
        return std::unexpected(std::move(output.error()));
    }
    return diff_text(std::move(*output));
}

// ---------------------------------------------------------------------------
// Queries.

Result<std::vector<LogFile>> uncommitted_files(const RevisionStore& store) {
    auto repo = store.repo_root();
    if (!repo) return fail("no repository");
    auto prefix = space_prefix(store);
    // --untracked-files=all lists the files inside a new folder one by one, where git would
    // otherwise name just the folder.
    auto output = git::run_with_timeout(
        *repo, with_pathspec({"status", "--porcelain", "-z", "--untracked-files=all"}, prefix), {},
        git::kDefaultTimeout);
    if (!output) return std::unexpected(std::move(output.error()));
    return read_status_output(*output, prefix);
}

Result<SpaceLog> space_log(const RevisionStore& store, std::optional<std::string_view> before,
                           std::size_t limit, std::optional<std::string_view> query) {
    auto repo = store.repo_root();
    if (!repo) return fail("no repository");
    SpaceLog log{.mode = mode_name(store)};
    auto prefix = space_prefix(store);
    if (!query) {
        auto records = space_log_records(*repo, prefix, before, limit, std::nullopt);
        if (!records) return std::unexpected(std::move(records.error()));
        // With no history at the starting point the answer carries the mode alone, and git status
        // is not run.
        if (!*records) return log;
        log.commits = std::move((*records)->commits);
        log.more = (*records)->more;
    } else {
        // Git requires both to match when --grep and --author are given together. A hit in either
        // is wanted here, so there are two runs whose results are merged.
        auto in_messages = space_log_records(*repo, prefix, before, limit,
                                             LogFilter{"--grep", std::string(*query)});
        if (!in_messages) return std::unexpected(std::move(in_messages.error()));
        if (!*in_messages) return log;
        auto by_authors = space_log_records(*repo, prefix, before, limit,
                                            LogFilter{"--author", std::string(*query)});
        if (!by_authors) return std::unexpected(std::move(by_authors.error()));
        LogRecords authors = by_authors->value_or(LogRecords{});

        std::vector<LogCommit> merged = std::move((*in_messages)->commits);
        for (auto& commit : authors.commits) {
            // A commit found by both its message and its author is kept once.
            if (std::ranges::none_of(merged, [&](const auto& c) { return c.rev == commit.rev; }))
                merged.push_back(std::move(commit));
        }
        // The author hits were appended at the end, so the list must be sorted before it is cut.
        // With a limit of 2, messages at times 90 and 70 and an author hit at 80 become 90, 80,
        // 70; the cut keeps 90 and 80 and sets the flag. Commits of equal time keep message hits
        // first.
        std::ranges::stable_sort(merged, std::ranges::greater{}, &LogCommit::timestamp);
        bool cut = false;
        cut_to_limit(merged, limit, cut);
        log.commits = std::move(merged);
        // More exists if either run had more than the limit or if the merge overflowed it.
        log.more = (*in_messages)->more || authors.more || cut;
    }
    // A failing status is not worth losing the log over: the list is left empty and the commits
    // are still returned.
    log.uncommitted = uncommitted_files(store).value_or(std::vector<LogFile>{});
    return log;
}

Result<FileRevisions> file_history(const RevisionStore& store, std::string_view path,
                                   std::optional<std::string_view> before, std::size_t limit) {
    if (auto valid = validate_space_path(path); !valid) return std::unexpected(valid.error());
    auto repo = store.repo_root();
    if (!repo) return fail("no repository");
    auto repo_path = store.rel(path);
    auto prefix = space_prefix(store);
    auto start = log_start(before);
    if (!start) return std::unexpected(std::move(start.error()));

    FileRevisions history{.mode = mode_name(store)};
    // --follow works with exactly one path, so this command names the file alone and the folder
    // prefix is applied later by the reader.
    auto output =
        git::run_with_timeout(*repo,
                              {"log", count_arg(limit), std::string(kLogFormat), "--numstat", "-z",
                               "--follow", std::move(*start), "--", literal(repo_path)},
                              {}, git::kDefaultTimeout);
    // Missing history is not an error here. The revisions stay empty and the status is still read,
    // since a file that was never committed can have uncommitted changes.
    if (output) {
        history.revisions = read_file_log_output(*output, prefix);
        cut_to_limit(history.revisions, limit, history.more);
    } else if (!contains_any(output.error(), kNoHistory)) {
        return std::unexpected(std::move(output.error()));
    }

    // Only whether anything is printed matters, so the output needs neither -z nor a reader. A
    // failure here fails the whole query, unlike in space_log.
    auto status = git::run_with_timeout(
        *repo, {"status", "--porcelain", "--untracked-files=all", "--", literal(repo_path)}, {},
        git::kDefaultTimeout);
    if (!status) return std::unexpected(std::move(status.error()));
    history.uncommitted = !blank(*status);
    return history;
}

Result<std::optional<std::string>> file_at(const RevisionStore& store, std::string_view path,
                                           std::string_view rev, bool parent) {
    return at_revision(store, path, rev, parent, show_blob);
}

Result<std::optional<std::string>> file_diff(const RevisionStore& store, std::string_view path,
                                             std::string_view rev, bool parent) {
    // `parent` chooses which commit is shown, not what it is compared with: the answer is then the
    // change made by the parent commit.
    return at_revision(store, path, rev, parent, show_diff);
}

Result<std::optional<std::string>> working_diff(const RevisionStore& store, std::string_view path) {
    if (auto valid = validate_space_path(path); !valid) return std::unexpected(valid.error());
    auto repo = store.repo_root();
    if (!repo) return fail("no repository");
    auto repo_path = store.rel(path);

    // Comparing with HEAD covers staged and unstaged changes in one diff. Without a first commit
    // there is no HEAD to compare with, so the step is skipped.
    if (store.head_exists()) {
        std::vector<std::string> args = {"diff", "HEAD"};
        args.insert(args.end(), std::begin(kDiffOptions), std::end(kDiffOptions));
        auto diff = bounded_diff(
            git::run_diff(*repo, with_pathspec(std::move(args), repo_path), kMaxDiffBytes));
        if (!diff) return std::unexpected(std::move(diff.error()));
        // A blank diff does not yet mean "unchanged", because git leaves untracked files out of
        // it; the next command tells the two apart.
        if (!blank(*diff)) return std::move(*diff);
    }
    auto tracked = git::run_with_timeout(*repo, {"ls-files", "--", literal(repo_path)}, {},
                                         git::kDefaultTimeout);
    if (!tracked) return std::unexpected(std::move(tracked.error()));
    if (!blank(*tracked)) return std::nullopt;

    // Untracked (or nothing committed yet): the whole file as added. The path
    // is given plainly here, since --no-index takes no pathspec magic.
    std::error_code ec;
    // The error_code overload does not throw. A missing path, a folder or an unreadable entry
    // gives an absent answer.
    if (!fs::is_regular_file(*repo / fs::path(repo_path), ec)) return std::nullopt;
    auto added =
        bounded_diff(git::run_diff(*repo,
                                   {"diff", "--no-index", "--no-color", "--unified=3",
                                    "--no-ext-diff", "--no-textconv", "--", "/dev/null", repo_path},
                                   kMaxDiffBytes));
    // An oversized file is reported to the caller, while other failures of this last step count as
    // no diff.
    if (!added && added.error() == "diff too large") return std::unexpected(added.error());
    if (!added) return std::nullopt;
    return diff_text(std::move(*added));
}

Result<RangeSummary> range_summary(const RevisionStore& store, std::string_view from,
                                   const RangeEnd& to) {
    if (!is_revision_text(from)) return fail("invalid revision");
    auto repo = store.repo_root();
    if (!repo) return fail("no repository");
    auto range = range_args(from, to);
    auto prefix = space_prefix(store);
    // The runs share this helper, so names, counts and authors cover the same range and folder.
    auto command = [&](std::vector<std::string> args) {
        args.insert(args.end(), range.begin(), range.end());
        return with_pathspec(std::move(args), prefix);
    };

    // Names have to come first, because the counts read afterwards are only filled into files
    // already listed.
    auto names = git::run_diff(*repo, command({"diff", "--name-status", "-z"}));
    if (!names) return std::unexpected(std::move(names.error()));
    RangeSummary summary{.from = std::string(from), .to = to.text()};
    {
        auto tokens = split_nul(*names);
        for (std::size_t i = 0; i < tokens.size();) {
            auto status = tokens[i++];
            if (status.empty()) continue;
            std::string_view path;
            if (status.front() == 'R' || status.front() == 'C') {
                // For "R100", "old.md", "new.md" the index stands on old.md, so the destination is
                // one further. Clamping to the token count ends the loop if the output breaks off
                // in the middle of a rename.
                if (i + 1 < tokens.size()) path = tokens[i + 1];
                i = std::min(i + 2, tokens.size());
            } else if (i < tokens.size()) {
                path = tokens[i++];
            }
            if (path.empty()) continue;
            // The status stays git's own text, such as "M" or "R100"; it is not translated by
            // status_name as in the log.
            summary.files.push_back(
                RangeFile{.path = space_path(path, prefix), .status = std::string(status)});
        }
    }

    auto counts = git::run_diff(*repo, command({"diff", "--numstat", "-z"}));
    if (!counts) return std::unexpected(std::move(counts.error()));
    {
        auto tokens = split_nul(*counts);
        for (std::size_t i = 0; i < tokens.size();) {
            auto token = tokens[i++];
            if (token.empty()) continue;
            auto numstat = parse_numstat(token);
            std::string_view path = numstat.path;
            if (path.empty()) {  // a rename: source, then destination
                if (i + 1 < tokens.size()) path = tokens[i + 1];
                i = std::min(i + 2, tokens.size());
            }
            if (path.empty()) continue;
            auto name = space_path(path, prefix);
            // Matched by the name after the prefix is cut, as stored above. The two commands run
            // one after the other, and a working tree can change in between, so a count without a
            // listed file is skipped.
            auto file = std::ranges::find(summary.files, name, &RangeFile::path);
            if (file == summary.files.end()) continue;
            file->added = numstat.added;
            file->removed = numstat.removed;
        }
    }

    // Uncommitted work has no commits to take authors from, so the list stays empty for the
    // working tree.
    if (to.kind() != RangeEnd::Kind::Working) {
        auto log = git::run_with_timeout(*repo, command({"log", "--format=%an"}), {},
                                         git::kDefaultTimeout);
        if (!log) return std::unexpected(std::move(log.error()));
        std::string_view text = *log;
        while (!text.empty()) {
            auto end = text.find('\n');
            auto line = text.substr(0, end);
            text = end == text.npos ? std::string_view() : text.substr(end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            // The check for duplicates keeps the first appearance, so authors stand in the order
            // in which git lists their commits, starting with the newest.
            if (line.empty() || std::ranges::find(summary.authors, line) != summary.authors.end())
                continue;
            summary.authors.emplace_back(line);
        }
    }
    return summary;
}

Result<std::optional<std::string>> range_file_diff(const RevisionStore& store,
                                                   std::string_view path, std::string_view from,
                                                   const RangeEnd& to) {
    if (auto valid = validate_space_path(path); !valid) return std::unexpected(valid.error());
    if (!is_revision_text(from)) return fail("invalid revision");
    auto repo = store.repo_root();
    if (!repo) return fail("no repository");
    std::vector<std::string> args = {"diff"};
    args.insert(args.end(), std::begin(kDiffOptions), std::end(kDiffOptions));
    auto range = range_args(from, to);
    args.insert(args.end(), range.begin(), range.end());
    // The diff is limited to this one path. Git therefore does not see the source of a rename, and
    // a file that got its name within the range is shown as added.
    auto diff = bounded_diff(
        git::run_diff(*repo, with_pathspec(std::move(args), store.rel(path)), kMaxDiffBytes));
    if (!diff) return std::unexpected(std::move(diff.error()));
    return diff_text(std::move(*diff));
}

// Asks git for type and size without loading the content. An absent answer covers several cases:
// no such file, not a blob, or a size at or below the threshold. Older names of the file are not
// searched.
Result<std::optional<LargeBlob>> large_blob_at(const RevisionStore& store, std::string_view path,
                                               std::string_view rev, bool parent,
                                               std::uint64_t threshold) {
    if (auto valid = validate_space_path(path); !valid) return std::unexpected(valid.error());
    if (!is_revision_text(rev)) return fail("invalid revision");
    auto repo = store.repo_root();
    if (!repo) return fail("no repository");
    auto effective = effective_rev(*repo, rev, parent);
    if (!effective) return std::unexpected(std::move(effective.error()));
    if (!*effective) return std::nullopt;
    const std::string object = **effective + ":" + store.rel(path);
    // One line of input per object: a name holding a line feed is left to
    // file_at.
    if (object.find('\n') != std::string::npos) return std::nullopt;
    // The object name goes in through standard input, and a blob of 1234 bytes is answered with
    // "blob 1234".
    auto checked = git::output(
        git::command(*repo, {"cat-file", "--batch-check=%(objecttype) %(objectsize)"}, {}),
        git::kDefaultTimeout, object + "\n");
    if (!checked) return std::unexpected(std::move(checked.error()));
    std::string_view line = checked->out;
    constexpr std::string_view kBlob = "blob ";
    // For a name it cannot find, cat-file prints the name and "missing" yet still exits with
    // success, so the exit code alone is not enough. A folder is answered with "tree" and is
    // turned away by the same test.
    if (!checked->success() || !line.starts_with(kBlob)) return std::nullopt;
    line.remove_prefix(kBlob.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size);
    // The whole rest of the line must be the number. The threshold itself is still not large: with
    // 1000, a file of 1000 bytes is absent and one of 1001 is returned.
    if (ec != std::errc() || end != line.data() + line.size() || size <= threshold)
        return std::nullopt;
    return LargeBlob{object, size};
}

// Expects a blob from large_blob_at. Its object name starts with a full commit name, so the
// content is the same one that was measured, even if the branch has moved since. The caller owns
// the returned stream.
Result<std::unique_ptr<git::OutputStream>> stream_blob(const RevisionStore& store,
                                                       const LargeBlob& blob) {
    auto repo = store.repo_root();
    if (!repo) return fail("no repository");
    return git::OutputStream::start(*repo, {"cat-file", "blob", blob.object});
}

}  // namespace tw::server::revisions::read
