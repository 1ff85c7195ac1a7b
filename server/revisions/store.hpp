// The git repository that holds the history of one space folder: which
// repository belongs to the space and whether the application may commit to
// it (decided once, when the space is opened), the mapping of space names to
// repository paths, and every commit of the history: staging of named paths,
// classification of what was staged, the derived message and the commit under
// the application's committer identity.
//
// Every operation runs git (server/revisions/git.hpp) and blocks: call it from
// a worker thread, never from an asynchronous task. Errors are plain texts;
// the revision endpoints choose HTTP statuses from them by substring, so the
// texts documented here are part of the interface. The store does not order
// git commands itself: callers that stage and commit hold the history
// engine's commit mutex.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server-common/boot_config.hpp"
#include "server/revisions/git.hpp"

namespace tw::server::revisions {

// The domain of every address the revision history makes up: synthesised
// author addresses and the committer address end in "@" and this domain.
inline constexpr std::string_view kAuthorEmailDomain = "tarnwick.invalid";
// The committer of every commit the application makes.
inline constexpr std::string_view kCommitterName = "Tarnwick";
// "tarnwick@" followed by the author e-mail domain.
std::string committer_email();

// One staged change, as `git diff --cached --name-status` reports it.
struct StagedChange {
    std::string path;                     // repository-relative; a rename's or copy's destination
    std::optional<std::string> old_path;  // a rename's or copy's source
    char status = 'M';                    // 'A', 'D', 'R', 'C', 'M' or any other letter git reports

    bool operator==(const StagedChange&) const = default;
};

namespace store {

// The value of the repository's `tarnwick.managed` key: True when it is
// exactly "true" (white space trimmed), False for any other value, Unset when
// absent or when git failed.
enum class MarkerState { True, False, Unset };

// The nearest folder at or above `path` (canonicalised) holding an entry
// named ".git" (folder or file, symbolic links followed); nullopt when none
// or when `path` cannot be canonicalised.
std::optional<std::filesystem::path> discover_repo_root(const std::filesystem::path& path);

MarkerState marker_state(const std::filesystem::path& repo);

// True when the repository's git directory holds MERGE_HEAD, REBASE_HEAD,
// CHERRY_PICK_HEAD or REVERT_HEAD; false also when git fails.
bool merge_in_progress(const std::filesystem::path& repo);

// Removes `lock`, a lock file that a git of the repository `repo` left behind
// when it died, and logs it; true when it was removed. Only a regular file
// ending in ".lock" inside the repository's git directory is touched. The
// caller knows that no git of this process holds it: in a managed repository
// every writer runs under the history engine's commit mutex.
bool remove_stale_lock(const std::filesystem::path& repo, const std::filesystem::path& lock);

// Undoes what a process killed during a commit leaves (call it at start, with
// the commit mutex held): the index and HEAD locks are removed, and the index
// is reset to HEAD (the working tree is untouched) so that entries staged for
// a commit that never came are not committed later under another author.
// During an unfinished merge the index, which holds its conflicts, is kept.
void recover_interrupted_write(const std::filesystem::path& repo);

// merge_in_progress for a git directory already known (the answer of
// "rev-parse --absolute-git-dir"): looks at the files only, runs no git.
bool merge_in_progress_in(const std::filesystem::path& git_dir);

// The commit message for a staged list; nullopt for an empty list. One change:
// "Create p", "Delete p", "Rename old → new" or "Update p". More: counts of the
// groups update, create, delete, rename in that order, e.g. "Update 3 pages,
// create 1"; "page(s)" when every path ends in ".md", else "file(s)", singular
// when the first group counts 1.
std::optional<std::string> derive_message(const std::vector<StagedChange>& changes);

// Why git would refuse the repository path `path` (a folder on its way is a
// symbolic link, or holds a repository of its own), or nullopt. Such paths
// are left out of what the history stages.
std::optional<std::string> outside_history(const std::filesystem::path& repo,
                                           std::string_view path);

}  // namespace store

// The repository handle of one opened space, shared (std::shared_ptr) by the
// history engine and the request handlers. Safe for concurrent use; only
// `repo_root` changes after opening, and only from absent to present.
class RevisionStore {
  public:
    // The store of a space folder in the given mode; nullptr for Disabled, and
    // in Managed mode when no repository exists and none can be created (git
    // missing, init failed). Managed mode uses the repository whose root is
    // the folder, creating and marking one when there is none; commits are
    // allowed only there and only with the marker "true" (a marker holding
    // another value is left as it is). A space nested in a larger repository
    // reads that repository and may not commit. Unmanaged mode only reads the
    // repository at or above the folder, looking again on every repo_root()
    // while none exists. Never fails otherwise; problems are logged as
    // warnings.
    static std::shared_ptr<RevisionStore> open(const std::filesystem::path& folder,
                                               common::RevisionsMode mode);

    RevisionStore(std::filesystem::path root, std::optional<std::filesystem::path> repo,
                  bool managed, common::RevisionsMode mode);
    RevisionStore(const RevisionStore&) = delete;
    RevisionStore& operator=(const RevisionStore&) = delete;

    // The space folder, canonicalised when possible.
    const std::filesystem::path& root() const { return root_; }
    // True in auto-commit mode: the application may commit.
    bool managed() const { return managed_; }
    common::RevisionsMode mode() const { return mode_; }

    // The root of the repository holding the space, if any.
    std::optional<std::filesystem::path> repo_root() const;

    // The repository path of a space name ('/'-separated): the space's folder
    // inside the repository, "/", then the name. Unchanged when the space is
    // the repository root or no repository holds it.
    std::string rel(std::string_view name) const;

    // Whether the repository has a commit; false without a repository or on
    // any git error.
    bool head_exists() const;

    // The repository root once auto-commit may proceed. Errors, in order of
    // the checks: "no repository", "auto-commit not allowed for this repo",
    // "HEAD is detached; auto-commit paused" (skipped before the first commit),
    // "merge in progress; auto-commit paused".
    git::Result<std::filesystem::path> prepare_commit() const;

    // Stages the named files (space names): existing ones, and missing ones
    // that git tracks (deletions); a missing untracked name is skipped, and so
    // is a name that store::outside_history refuses (logged once). Names
    // reach git as literal pathspecs, so "*", "?", "[" and a leading ":" mean
    // themselves, and ignore rules do not stop a named file. Error: "failed to
    // inspect revision path {p}: {error}" when a path cannot be examined
    // (nothing is staged then), or git's error.
    git::Result<void> stage_paths(const std::filesystem::path& repo,
                                  const std::vector<std::string>& names) const;

    // The staged changes among the named files.
    git::Result<std::vector<StagedChange>> classify_staged(
        const std::filesystem::path& repo, const std::vector<std::string>& names) const;

    // Commits the index with the given author, committer "Tarnwick" with
    // committer_email(), signing off and no hook run. nullopt when nothing is
    // staged; otherwise the new commit's id.
    git::Result<std::optional<std::string>> commit_staged(const std::filesystem::path& repo,
                                                          std::string_view author_name,
                                                          std::string_view author_email,
                                                          std::string_view message) const;

    // Commits the named files with the given message; nullopt for no names or
    // nothing to commit.
    git::Result<std::optional<std::string>> commit_batch(
        std::string_view author_name, std::string_view author_email, std::string_view message,
        const std::vector<std::string>& names) const;

    // Commits the named files with a message derived from what was staged (or,
    // when that cannot be read, "Update a, b (+n more)" from the names).
    git::Result<std::optional<std::string>> commit_batch_auto(
        std::string_view author_name, std::string_view author_email,
        const std::vector<std::string>& names) const;

    // Commits everything inside the space folder, deletions included, except
    // embedded repositories (logged once).
    git::Result<std::optional<std::string>> commit_all(std::string_view author_name,
                                                       std::string_view author_email,
                                                       std::string_view message) const;

  private:
    // Logs, once per path for the store's life, that a path is left out.
    void warn_left_out(std::string_view path, std::string_view why) const;

    std::filesystem::path root_;
    mutable std::mutex warned_mutex_;
    mutable std::set<std::string, std::less<>> warned_;
    mutable std::mutex repo_mutex_;
    mutable std::optional<std::filesystem::path> repo_;
    bool managed_;
    common::RevisionsMode mode_;
};

}  // namespace tw::server::revisions
