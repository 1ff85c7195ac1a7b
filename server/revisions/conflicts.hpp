// The merge-conflict workflow of a space repository: while a merge is
// unfinished, its unmerged index entries are listed as conflicts with a kind,
// their sides and the revision of the working file, one side can be
// downloaded, and each conflict is resolved by side, by the edited working
// file or by deletion. What git does not store itself lives in the provenance
// file "tarnwick-conflicts.json" of the git directory: which merge it belongs
// to, the text conflicts whose marked-up text could be rebuilt, and the
// accepted resolutions with their resolvers. Before the merge commit every
// accepted resolution is checked again; one that no longer holds is withdrawn
// and its conflict put back into the index.
//
// Every operation runs git and touches the working tree: call it from a
// worker thread. Nothing here takes a lock; callers (the history engine)
// serialise all operations on one repository. Every git child runs through
// the hardened runner of server/revisions/git.hpp in a process group of its
// own under the 60-second limit, also the three that are fed on standard
// input (hash-object, update-index --index-info) or whose exit status counts
// conflicts (merge-file), so a hung git never holds the engine's locks for
// longer than that.
//
// Errors are sync::SyncError: git's error texts classified by sync::classify,
// operating-system failures as SyncError::Other with their text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/revisions/git.hpp"
#include "server/revisions/sync.hpp"

namespace tw::server::revisions::conflicts {

using sync::SyncError;
using sync::SyncResult;

// The name of the provenance file inside the git directory.
inline constexpr std::string_view kProvenanceFile = "tarnwick-conflicts.json";

// One index stage of an unmerged path.
struct Stage {
    std::string mode;        // as git prints it: "100644", "100755", "120000", ...
    std::string oid;         // object name of the stage's blob
    std::uint8_t stage = 0;  // 1 base, 2 local ("ours"), 3 remote ("theirs")

    bool operator==(const Stage&) const = default;
};

// All stages of one unmerged path.
struct Entry {
    std::string path;  // raw bytes, repository-relative, as git prints it
    std::vector<Stage> stages;

    bool operator==(const Entry&) const = default;
};

// The person who resolved a conflict.
struct Resolver {
    std::string name;
    std::string email;

    bool operator==(const Resolver&) const = default;
};

// One recorded resolution.
struct Accepted {
    Entry entry;                     // as listed when the resolution was applied
    std::string revision;            // sha256 of the accepted content, or "missing"
    std::optional<Resolver> author;  // none when the system accepted it by itself

    bool operator==(const Accepted&) const = default;
};

// The content of the provenance file. Maps are ordered by key bytes.
struct Provenance {
    std::string identity;       // the merge identity; empty without a merge
    std::string generation;     // random per merge the system started; else the identity
    std::uint64_t version = 0;  // raised by every acceptance and withdrawal
    std::map<std::string, std::uint64_t> text;  // entry id -> marker size of its rebuilt text
    std::map<std::string, Accepted> accepted;   // entry id -> its resolution

    bool operator==(const Provenance&) const = default;
};

// The file's compact JSON text: keys "identity", "generation", "version",
// "text", "accepted" in this order, no white space, paths as arrays of bytes.
std::string serialize_provenance(const Provenance& provenance);
// Reads that text strictly; nullopt for anything unreadable (a key twice, a
// required key missing, a wrong type, trailing content). "version" defaults
// to 0 and "accepted" to empty; unknown keys are skipped.
std::optional<Provenance> parse_provenance(std::string_view text);

// The provenance file's path as git places it in the git directory, so a
// linked worktree or a relocated git directory is honoured.
SyncResult<std::filesystem::path> provenance_path(const std::filesystem::path& repo);
// The recorded provenance of the merge `identity`; a fresh record (generation
// = identity, version 0, nothing recorded) when the file is missing, is
// unreadable or belongs to another merge. Never fails and never writes.
Provenance load_provenance(const std::filesystem::path& repo, std::string_view identity);
// Replaces the file atomically: a temporary sibling ".tmp" + 6 alphanumerics
// created exclusively with mode 0600, flushed, renamed over the file, then
// the git directory flushed. A failure leaves the old file or the complete
// new one, never a partial file, and removes the temporary file.
SyncResult<void> save_provenance(const std::filesystem::path& repo, const Provenance& provenance);
// Writes a fresh record with a new random generation for the merge of
// FETCH_HEAD into HEAD that the caller is about to start.
SyncResult<void> begin_merge(const std::filesystem::path& repo);
// Records the text conflicts of the unfinished merge whose marked-up text can
// be rebuilt (pages ending in ".md", regular files, both sides present,
// attributes allowing a text merge). Does nothing without a merge.
SyncResult<void> capture(const std::filesystem::path& repo);
// Rebuilds one entry's text with markers of `marker_size` through
// `git merge-file`; true when the result holds a complete conflict block.
// False for binary or non-UTF-8 stages and for sides that merge cleanly.
SyncResult<bool> reconstruct_text(const std::filesystem::path& repo, const Entry& entry,
                                  std::uint64_t marker_size);
// True when the text holds a line of at least `marker_size` '<', later a
// non-empty line of at least that many '=', later one of that many '>'.
bool has_conflict_block(std::string_view text, std::uint64_t marker_size);

// ---------------------------------------------------------------------------
// Listing.

enum class ConflictKind { Text, Binary, DeleteModify, Unsupported };
// "text", "binary", "deleteModify", "unsupported".
std::string_view kind_name(ConflictKind kind);

struct Conflict {
    std::string id;    // entry_id of the entry
    std::string path;  // display_path of the entry's path
    ConflictKind kind = ConflictKind::Unsupported;
    bool local = false;            // a stage 2 exists
    bool remote = false;           // a stage 3 exists
    std::string content_revision;  // sha256 of the working file, "missing" or "unavailable"
    bool can_resolve = false;      // safe path and regular-file stages only

    bool operator==(const Conflict&) const = default;
};

struct ConflictList {
    std::string generation;  // changes with the merge, its resolutions and its entries
    std::vector<Conflict> conflicts;

    bool operator==(const ConflictList&) const = default;
};

// {"generation":...,"conflicts":[{"id","path","kind","local","remote",
// "contentRevision","canResolve"},...]} in this key order.
nlohmann::ordered_json to_json(const ConflictList& list);

// The unmerged entries of the index ("ls-files -u -z"), ordered by path
// bytes. Errors: SyncError::Other "invalid unmerged index" or "invalid index
// stage" for output of another form.
SyncResult<std::vector<Entry>> entries(const std::filesystem::path& repo);
// Captures, then lists the conflicts with the entries they come from (same
// order). A blob that cannot be read fails the listing.
SyncResult<std::pair<ConflictList, std::vector<Entry>>> listing(const std::filesystem::path& repo);
SyncResult<ConflictList> list(const std::filesystem::path& repo);
// Display paths of the unmerged entries.
SyncResult<std::vector<std::string>> unmerged_paths(const std::filesystem::path& repo);

// sha256 of the path bytes followed by the compact JSON array of the stages.
std::string entry_id(const Entry& entry);
// sha256 of "rev-parse HEAD" and "rev-parse MERGE_HEAD" outputs as printed;
// empty when no merge is in progress.
SyncResult<std::string> identity(const std::filesystem::path& repo);
// The content revision of a working file: its sha256, "missing" when it does
// not exist, "unavailable" for any other failure (a symbolic link included)
// and for no path.
std::string revision(const std::optional<std::filesystem::path>& file);
// The working-tree path of a repository path, when it is non-empty UTF-8 made
// of plain names only and no existing component is a symbolic link (missing
// components are accepted); nullopt otherwise.
std::optional<std::filesystem::path> safe_path(const std::filesystem::path& repo,
                                               std::string_view path);
SyncResult<std::string> blob(const std::filesystem::path& repo, std::string_view oid);

// The contents of many blobs through one "cat-file --batch": object name ->
// bytes. A missing object fails the whole read.
SyncResult<std::map<std::string, std::string>> blobs(const std::filesystem::path& repo,
                                                     const std::vector<std::string>& oids);

// Whether the path's attributes allow a text merge, and the conflict-marker
// size (7 unless set; eligible only between 3 and 256).
struct TextAttributes {
    bool eligible = false;
    std::uint64_t marker_size = 7;

    bool operator==(const TextAttributes&) const = default;
};
TextAttributes text_attributes(const std::filesystem::path& repo, std::string_view path);

// text_attributes of many paths through one "check-attr --stdin", in the
// order given.
std::vector<TextAttributes> text_attributes_of(const std::filesystem::path& repo,
                                               const std::vector<std::string>& paths);
// The path when it is valid UTF-8; otherwise every byte as "\xNN".
std::string display_path(std::string_view path);

// ---------------------------------------------------------------------------
// Acting on one conflict.

class ResolveError {
  public:
    enum class Kind {
        StaleConflict,            // another list or another state of the file (409)
        ContentRevisionRequired,  // the request names no content revision (428)
        UnsupportedResolution,    // not resolvable this way, or a working-tree failure (422)
        ResolutionFailed,         // git or the provenance file failed (503)
    };

    ResolveError(Kind kind) : kind_(kind) {}  // NOLINT: a kind is an error
    static ResolveError failed(SyncError error) { return ResolveError(std::move(error)); }

    Kind kind() const { return kind_; }
    // The cause of ResolutionFailed.
    const std::optional<SyncError>& sync_error() const { return sync_; }

    bool operator==(const ResolveError&) const = default;

  private:
    explicit ResolveError(SyncError error)
        : kind_(Kind::ResolutionFailed), sync_(std::move(error)) {}
    Kind kind_;
    std::optional<SyncError> sync_;
};

// The bytes of one side ("local" or "remote") of a listed conflict.
// StaleConflict for another generation or an unknown id;
// UnsupportedResolution for another side or a side without a stage.
std::expected<std::string, ResolveError> download(const std::filesystem::path& repo,
                                                  std::string_view id, std::string_view generation,
                                                  std::string_view side);

enum class Resolution { Local, Remote, Edited, Delete };

// The body of a resolution request.
struct ResolveRequest {
    std::string generation;
    Resolution action = Resolution::Local;
    std::optional<std::string> content_revision;  // null and absent both give none

    bool operator==(const ResolveRequest&) const = default;
};

// Reads a request: an object with "generation", "action" and optional
// "contentRevision" (string or null), unknown keys skipped; or an array of
// exactly these three in that order. Refusals: "duplicate field `x`",
// "missing field `x`", "unknown variant `x`, expected one of `local`,
// `remote`, `edited`, `delete`", "invalid type: ..." and JSON syntax errors.
std::expected<ResolveRequest, std::string> parse_resolve_request(std::string_view body);

// Resolves conflict `id` of the current list as requested and answers the
// list after the change. Refused, before anything is changed: without a
// content revision (ContentRevisionRequired); when the generation, the id or
// the working file's revision differ from the list's (StaleConflict); for an
// unsafe path or a conflict that cannot be resolved (UnsupportedResolution).
// "local"/"remote" write that side's content (mode 0755 for an executable
// stage, else 0644) or delete the file when the side is absent; "edited"
// accepts the working file as it is; "delete" removes it. The result is
// staged and recorded with `resolver`.
//
// `scope` wraps the writes: scope.lock is taken after the checks that need
// no lock and before the last check of the working file, and its holder is
// kept until the file and the index are written (not while the new list is
// read); scope.expect is told, under that lock and before anything is
// written, the entry and the content the working file will hold (none for
// a deletion).
struct WriteScope {
    std::function<std::shared_ptr<void>()> lock;
    std::function<void(const Entry&, const std::optional<std::string>&)> expect;
};
std::expected<ConflictList, ResolveError> resolve_as(const std::filesystem::path& repo,
                                                     std::string_view id,
                                                     const ResolveRequest& request,
                                                     const std::optional<Resolver>& resolver,
                                                     const WriteScope& scope = {});

// Records the accepted content (none: a deletion) of an entry and raises the
// provenance version.
SyncResult<void> record_acceptance(const std::filesystem::path& repo, const Entry& entry,
                                   const std::optional<std::string>& content,
                                   const std::optional<Resolver>& resolver);
// Stores the content as a blob and makes it the path's only (stage 0) index
// entry with the given mode. Error "unsupported path" for a non-UTF-8 path.
SyncResult<void> stage_bytes(const std::filesystem::path& repo, std::string_view path,
                             std::string_view content, std::string_view mode);
// Withdraws every accepted resolution whose working file or stage-0 content
// no longer has the accepted revision: its recorded stages go back into the
// index and its record is removed; the version is raised and the file saved
// once when anything was withdrawn.
SyncResult<void> revalidate_accepted(const std::filesystem::path& repo, Provenance& provenance);

// The outcome of try_complete_merge.
struct MergeCompletion {
    enum class Kind {
        Committed,  // the merge commit was made
        NotReady,   // no merge, entries still unmerged, or the merge changed meanwhile
        Blocked,    // a binary or unsupported conflict is still listed
    };
    Kind kind = Kind::NotReady;
    std::string path;  // Blocked: the first such conflict's listed path

    bool operator==(const MergeCompletion&) const = default;
};

// Revalidates the resolutions, accepts by itself every text conflict whose
// working file holds no marker line any more and is unchanged since listed,
// and commits the merge when nothing is left, with one "Resolved-by: name
// <email>" trailer per distinct resolver (sorted), the first resolver as
// author and "Tarnwick" as committer. The provenance file is removed after
// the commit.
SyncResult<MergeCompletion> try_complete_merge(const std::filesystem::path& repo);

// Runs a built git command with `input` on its standard input (a writer
// thread of its own, so a child that stops reading never blocks the caller),
// otherwise exactly like git::output: own process group, output and error
// drained by reader threads, the whole group killed after `limit` with the
// error "git operation timed out". "git is not installed" when git is
// missing; a child that exits without reading all its input is not an error.
git::Result<git::Output> run_with_input(const git::Command& command, std::string input,
                                        std::chrono::nanoseconds limit);

}  // namespace tw::server::revisions::conflicts
