// The read side of the history of a space: the space log with search and
// paging, the history of one file across renames, a file's content and diff
// at a revision, the uncommitted files, the working-tree diff, and summaries
// and diffs of a revision range. Everything works the same whether the space
// is the root of its repository or a folder inside a larger one: paths in the
// answers are space paths when they lie in the space folder, and commits that
// touch nothing in the folder are not listed.
//
// Every query runs git (server/revisions/git.hpp) in the repository root the
// store reports, parses its output and returns plain records; nothing is
// cached and no state survives a call. The queries block: call them from a
// worker thread, never from an asynchronous task. They are safe to run from
// any number of threads at once, also while the history engine commits (git
// runs without optional locks).
//
// Errors are plain texts. The history endpoints choose HTTP statuses from
// them by substring, so these texts are part of the interface:
//   "no repository"                the store has no repository root
//   "invalid path: empty"          the space path is empty
//   "invalid path: leading slash"  the space path begins with '/'
//   "invalid path: bad segment"    an empty, "." or ".." segment ('/' and '\'
//                                  both separate segments), or a NUL byte
//   "invalid revision"             a rev or from that is no revision text
//   "invalid before revision"      a before that is no revision text
//   "diff too large"               a diff answer would exceed kMaxDiffBytes
// Any other error is git's, passed on unchanged ("git is not installed", "git
// operation timed out", or git's own trimmed error output). Input that fails
// these checks never starts a git process. Git errors that only say that a
// revision, path or object is not there become empty answers instead.
//
// A revision text is exactly 40 hexadecimal digits in either case: the object
// names of SHA-1 repositories. Commit records of repositories with longer
// object names are not recognised, so such a repository shows no history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/revisions/git.hpp"
#include "server/revisions/store.hpp"

namespace tw::server::revisions::read {

template <class T>
using Result = git::Result<T>;

// ---------------------------------------------------------------------------
// Records. As JSON each is an object with exactly its fields as keys, in the
// order declared here; a caller may append keys of its own after the last.
// Times are committer times in milliseconds since the Unix epoch.

// One commit in the history of one file.
struct RevisionEntry {
    std::string rev;  // 40 lowercase hexadecimal digits
    std::int64_t timestamp = 0;
    std::string author;         // as git prints it, not trimmed
    std::string message;        // the subject line
    std::uint64_t added = 0;    // lines added to the file; 0 when git gives no count
    std::uint64_t removed = 0;  // lines removed from the file; likewise

    bool operator==(const RevisionEntry&) const = default;
};

// One changed file: the space path when the file lies in the space folder,
// otherwise the repository path; status "added", "deleted", "renamed" or
// "modified".
struct LogFile {
    std::string path;
    std::string status;

    bool operator==(const LogFile&) const = default;
};

// One commit of the space history, with the sums of its files' line counts.
struct LogCommit {
    std::string rev;
    std::int64_t timestamp = 0;
    std::string author;
    std::string message;
    std::vector<LogFile> files = {};  // in git's order
    std::uint64_t added = 0;
    std::uint64_t removed = 0;

    bool operator==(const LogCommit&) const = default;
};

// The answer of space_log.
struct SpaceLog {
    std::string mode;                       // "managed", "unmanaged" or "disabled"
    std::vector<LogCommit> commits = {};    // newest first
    bool more = false;                      // older commits exist beyond the limit
    std::vector<LogFile> uncommitted = {};  // sorted by path (bytes)

    bool operator==(const SpaceLog&) const = default;
};

// The answer of file_history.
struct FileRevisions {
    std::string mode;
    bool uncommitted = false;                   // the file has uncommitted changes
    std::vector<RevisionEntry> revisions = {};  // newest first
    bool more = false;

    bool operator==(const FileRevisions&) const = default;
};

// One file of a range summary. `status` is git's name-status token unchanged
// ("A", "D", "M", "T", or "R"/"C" followed by the three-digit score).
struct RangeFile {
    std::string path;
    std::string status;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;

    bool operator==(const RangeFile&) const = default;
};

// The answer of range_summary. `authors` holds each author of the commits in
// the range once, newest first; it is empty when `to` is "WORKING".
struct RangeSummary {
    std::string from;                   // exactly as passed in
    std::string to;                     // "HEAD", "WORKING" or the end revision as passed in
    std::vector<RangeFile> files = {};  // in git's order
    std::vector<std::string> authors = {};

    bool operator==(const RangeSummary&) const = default;
};

nlohmann::ordered_json to_json(const RevisionEntry& entry);
nlohmann::ordered_json to_json(const LogFile& file);
nlohmann::ordered_json to_json(const LogCommit& commit);
nlohmann::ordered_json to_json(const SpaceLog& log);
nlohmann::ordered_json to_json(const FileRevisions& revisions);
nlohmann::ordered_json to_json(const RangeFile& file);
nlohmann::ordered_json to_json(const RangeSummary& summary);

// The later end of a range.
class RangeEnd {
  public:
    enum class Kind { Head, Working, Revision };

    // "HEAD" and "WORKING" exactly (upper case), or a revision text kept with
    // its letters unchanged; nullopt for anything else (other letter cases,
    // abbreviated object names).
    static std::optional<RangeEnd> parse(std::string_view text);

    Kind kind() const { return kind_; }
    // "HEAD", "WORKING" or the revision text.
    const std::string& text() const { return text_; }

    bool operator==(const RangeEnd&) const = default;

  private:
    RangeEnd(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// ---------------------------------------------------------------------------
// Queries. `store` is the space's repository handle; paths are space paths.

// The space log: at most `limit` commits, newest first, starting at the
// parent of `before` when given (so `before` and everything newer are left
// out). With a query, the commits whose message or author contains it (plain
// text, any letter case), each once, ordered by commit time. A repository
// without history answers no commits and an empty `uncommitted`; otherwise
// `uncommitted` lists the working tree's changes (empty when git status
// fails).
Result<SpaceLog> space_log(const RevisionStore& store, std::optional<std::string_view> before,
                           std::size_t limit, std::optional<std::string_view> query);

// The history of one file, following renames, at most `limit` entries from
// the parent of `before`. In a space inside a larger repository the history
// ends where the file came into the space folder from outside.
Result<FileRevisions> file_history(const RevisionStore& store, std::string_view path,
                                   std::optional<std::string_view> before, std::size_t limit);

// A diff answer is held in memory whole; past this size the diff queries
// fail with "diff too large" (git itself answers only "Binary files differ"
// for content it will not show line by line).
inline constexpr std::size_t kMaxDiffBytes = 16 * 1024 * 1024;

// A file's content at a revision, too large to answer from memory: the
// object to stream ("<commit>:<repository path>") and its size.
struct LargeBlob {
    std::string object;
    std::uint64_t size = 0;

    bool operator==(const LargeBlob&) const = default;
};

// The file at `rev` (or its parent) as file_at finds it under its present
// name, when that is a blob larger than `threshold` bytes; nullopt otherwise
// (file_at then answers). Errors as file_at's. The content is read with
// stream_blob.
Result<std::optional<LargeBlob>> large_blob_at(const RevisionStore& store, std::string_view path,
                                               std::string_view rev, bool parent,
                                               std::uint64_t threshold);

// The bytes of a LargeBlob, in pieces ("cat-file blob").
Result<std::unique_ptr<git::OutputStream>> stream_blob(const RevisionStore& store,
                                                       const LargeBlob& blob);

// The file's bytes at `rev` (or at its parent with `parent`); nullopt when it
// did not exist there under its present name nor under the name it had before
// a later rename.
Result<std::optional<std::string>> file_at(const RevisionStore& store, std::string_view path,
                                           std::string_view rev, bool parent);

// The working tree's changes in the space, sorted by path. Untracked files are
// "added".
Result<std::vector<LogFile>> uncommitted_files(const RevisionStore& store);

// The unified diff (3 lines of context) that commit `rev` (or its parent)
// made to the file, under its present name or under its name at that commit;
// nullopt when the commit did not touch it.
Result<std::optional<std::string>> file_diff(const RevisionStore& store, std::string_view path,
                                             std::string_view rev, bool parent);

// The uncommitted change of the file against the last commit, or the whole
// file as added (from /dev/null) when git does not track it; nullopt when
// there is no change or no such file.
Result<std::optional<std::string>> working_diff(const RevisionStore& store, std::string_view path);

// The files changed between `from` and `to` inside the space with their line
// counts, and the authors of the commits in between.
Result<RangeSummary> range_summary(const RevisionStore& store, std::string_view from,
                                   const RangeEnd& to);

// The diff of one file between `from` and `to`; renames are not followed;
// nullopt when there is no difference.
Result<std::optional<std::string>> range_file_diff(const RevisionStore& store,
                                                   std::string_view path, std::string_view from,
                                                   const RangeEnd& to);

// ---------------------------------------------------------------------------
// Shared routines.

// Exactly 40 characters, each a decimal digit or a letter a-f in either case.
bool is_revision_text(std::string_view text);

// Nothing for an acceptable space path; otherwise one of the "invalid path"
// errors (a segment naming the repository folder is a bad segment). The path
// itself is never changed.
Result<void> validate_space_path(std::string_view path);

// True for ".git" in any letter case: the repository folder, also on a volume
// that ignores letter case.
bool is_repository_segment(std::string_view segment);

// True when a segment of `path` (split at '/' and '\') names the repository
// folder. Its files (configuration, hooks, index) run programs and hold the
// history; no file-API read, write, delete or listing may reach them, at any
// depth (an embedded repository's included).
bool names_repository_folder(std::string_view path);

// The space folder's path inside the repository with a trailing '/'; nullopt
// when the space is the repository root.
std::optional<std::string> space_prefix(const RevisionStore& store);

// Where a log starts: "HEAD", or the parent of `before` ("<before>^").
// Error: "invalid before revision".
Result<std::string> log_start(std::optional<std::string_view> before);

// A commit record's text (between its two 0x1E bytes: object name, committer
// seconds, author, subject, separated by 0x1F) as an entry with zero counts;
// nullopt when the name is no revision text, the time no integer, or the
// author missing.
std::optional<RevisionEntry> parse_entry(std::string_view record);

// One line of git's numstat: added, removed and path. A count that is not
// plain decimal digits (a lone '-' for a binary file, or an overflow) reads
// as 0. A rename under -z has an empty path; its source and destination
// follow as the next two tokens.
struct Numstat {
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    std::string path;

    bool operator==(const Numstat&) const = default;
};
Numstat parse_numstat(std::string_view line);

// A filter of the space log: a git log option ("--grep", "--author") and the
// text it matches literally and in any letter case.
struct LogFilter {
    std::string option;
    std::string text;
};

// Commits of a log, newest first, and whether more exist beyond the limit.
struct LogRecords {
    std::vector<LogCommit> commits = {};
    bool more = false;
};

// The space log's commits in the repository at `repo`, at most `limit`;
// nullopt when there is no history (no commit yet, or an unknown `before`).
Result<std::optional<LogRecords>> space_log_records(const std::filesystem::path& repo,
                                                    const std::optional<std::string>& prefix,
                                                    std::optional<std::string_view> before,
                                                    std::size_t limit,
                                                    const std::optional<LogFilter>& filter);

// `rev`, or with `parent` the object name of its first parent (nullopt when
// it has none).
Result<std::optional<std::string>> effective_rev(const std::filesystem::path& repo,
                                                 std::string_view rev, bool parent);

// The repository path that the file now at `path` had at `rev`, when a rename
// between `rev` and HEAD changed it; nullopt when it did not change, or when
// the old name lies outside the space folder.
Result<std::optional<std::string>> path_at_rev(const std::filesystem::path& repo,
                                               std::string_view rev, std::string_view path,
                                               const std::optional<std::string>& prefix);

// The blob at `rev`:`path` as bytes; nullopt when it is not there.
Result<std::optional<std::string>> show_blob(const std::filesystem::path& repo,
                                             std::string_view rev, std::string_view path);

// The diff that commit `rev` made to `path`; nullopt when it made none or the
// commit or path is not there.
Result<std::optional<std::string>> show_diff(const std::filesystem::path& repo,
                                             std::string_view rev, std::string_view path);

// The revision arguments of a range: "<from>..HEAD", "<from>..<rev>", or
// "<from>" alone for the working tree.
std::vector<std::string> range_args(std::string_view from, const RangeEnd& to);

// ---------------------------------------------------------------------------
// Readers of git's NUL-separated output, shared by the queries above.

// The output of the space log command ("--raw --numstat -z" with commit
// records bracketed by 0x1E): every commit with its files and summed counts.
// Paths lose `prefix` when they begin with it.
std::vector<LogCommit> read_log_output(std::string_view output,
                                       const std::optional<std::string>& prefix);

// The output of the file history command ("--numstat -z --follow"): one
// entry per commit with the file's counts. With `prefix`, the history ends
// before the first commit whose path for the file lies outside the folder.
std::vector<RevisionEntry> read_file_log_output(std::string_view output,
                                                const std::optional<std::string>& prefix);

// The output of "status --porcelain -z": the changed files, sorted by path.
std::vector<LogFile> read_status_output(std::string_view output,
                                        const std::optional<std::string>& prefix);

}  // namespace tw::server::revisions::read
