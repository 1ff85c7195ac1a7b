// The shared vocabulary of everything in the revision history that talks to a
// git remote or works on a merge: the error kinds, the classification of git's
// error texts into them, and two read-only queries about the checked-out
// branch and its distance to the last fetched commit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tw::server::revisions::sync {

// The error of every git remote operation and merge step. The order of the
// kinds is part of the type.
class SyncError {
  public:
    enum class Kind {
        GitMissing,           // git is not installed
        MissingManagedKey,    // the managed connection's key file is missing, unreadable or empty
        UnsafeTransport,      // the remote's URL setup or pinned identity is not acceptable
        NoRemote,             // the branch's remote has no URL
        NoUpstream,           // the branch's merge target is not a valid branch ref
        DetachedHead,         // HEAD names no branch
        AuthFailed,           // the remote refused the credentials
        HostUnreachable,      // the remote host could not be reached
        UnrelatedHistories,   // git refused to merge unrelated histories
        ConsentStale,         // a stored consent no longer matches the repository
        PushRejected,         // the push was not a fast-forward
        MergeInProgress,      // a merge, cherry-pick, rebase or revert is unfinished
        RemoteBranchMissing,  // the remote has no such branch
        Other,                // anything else, with its text
    };

    SyncError(Kind kind) : kind_(kind) {}  // NOLINT: a kind is an error
    static SyncError other(std::string text) { return SyncError(Kind::Other, std::move(text)); }

    Kind kind() const { return kind_; }
    // The text of Other; empty for the other kinds.
    const std::string& text() const { return text_; }

    // The form used in log messages: the kind's name, and for Other the text
    // quoted and escaped in parentheses: Other("fatal: boom").
    std::string debug() const;

    bool operator==(const SyncError&) const = default;

  private:
    SyncError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

template <class T>
using SyncResult = std::expected<T, SyncError>;

// What the checked-out branch follows.
struct SyncTarget {
    std::string remote;    // e.g. "origin"
    std::string branch;    // short name of the checked-out branch
    std::string upstream;  // short name of the followed branch on the remote

    bool operator==(const SyncTarget&) const = default;
};

// The kind of a failed git command's error text, decided by the first of
// these substrings found, ignoring ASCII letter case: "couldn't find remote
// ref"; "permission denied" or "authentication failed"; "could not resolve
// hostname", "connection timed out", "connection refused" or "could not read
// from remote repository"; "unrelated histories"; "non-fast-forward" or
// "[rejected]". Otherwise Other with the text trimmed (its case kept).
SyncError classify(std::string_view text);

// The remote, branch and upstream of the checked-out HEAD of the repository
// at `repo`. Errors: GitMissing; DetachedHead; NoRemote when the remote (the
// branch's configured remote, else "origin") has no URL or its name begins
// with "-"; NoUpstream when the configured merge target is not "refs/heads/"
// and a valid branch name, or the name begins with "-". An
// unset merge target means the branch of the same name. Only reads.
SyncResult<SyncTarget> resolve_target(const std::filesystem::path& repo);

// What a sync step must know before it fetches. `target` and
// `has_merge_target` are filled only when no operation is unfinished.
struct StepStart {
    bool merge_in_progress = false;  // as store::merge_in_progress
    SyncResult<SyncTarget> target;   // as resolve_target
    bool has_merge_target = false;   // "branch.{branch}.merge" is set and not blank
};

// store::merge_in_progress, then resolve_target, with the same answers, in
// as few git commands as the repository allows: one "config --list" for the
// branch and remote settings, with HEAD and the operation files read from a
// plain ".git" folder; a linked worktree, a branch name that other refs
// shadow or any other unusual layout adds one "rev-parse" (and, where even
// that cannot tell, the single queries of resolve_target).
StepStart inspect_for_step(const std::filesystem::path& repo);

// (ahead, behind): commits reachable from `revision` and not from FETCH_HEAD,
// and the reverse. A git failure is classified; a missing or unreadable count
// is 0. Only reads.
SyncResult<std::pair<std::uint64_t, std::uint64_t>> ahead_behind(const std::filesystem::path& repo,
                                                                 std::string_view revision);

}  // namespace tw::server::revisions::sync
