/*
 * Records the changes of a space folder as git commits and decides whether that is allowed at all.
 * Opening a store finds the repository around the folder, or creates one, and settles through a
 * marker in the repository's local configuration whether the store may commit. A commit passes
 * three steps in order: the preconditions (marker, attached HEAD, no merge under way), staging
 * into the index, and committing whatever the index then holds. The index is the state these steps
 * share, so two commits must not overlap, and an interrupted one is cleaned up by resetting the
 * index. Git failures come back as error texts or are logged, and "nothing to commit" is an empty
 * result, not an error.
 */
#include "server/revisions/store.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "server-common/ascii.hpp"
#include "server-common/types.hpp"
#include "server-common/unicode.hpp"

namespace tw::server::revisions {

namespace fs = std::filesystem;

namespace {

// The permission to commit, kept in the repository's own configuration so that it survives
// restarts. Only the value "true" grants it; another value set by hand keeps the store from
// committing.
constexpr std::string_view kMarkerKey = "tarnwick.managed";

// Every write to the index or a ref runs with hooks switched off: the
// repository's hooks (post-index-change, prepare-commit-msg, post-commit,
// reference-transaction ...) must never run on an automatic commit.
const git::EnvList kNoHooks = {{"TW_GIT_NO_HOOKS", "1"}};

git::Result<std::string> run(const fs::path& cwd, const std::vector<std::string>& args,
                             const git::EnvList& env = {}) {
    return git::run_with_timeout(cwd, args, env, git::kDefaultTimeout);
}

// The lock file git names when it finds one in its way ("Unable to create
// '<path>.lock': File exists."), if the error is that.
std::optional<fs::path> lock_in_the_way(std::string_view error) {
    // Matches git's English wording; any other text gives nullopt and so no retry. The kEnd
    // pattern includes the suffix, so for "Unable to create '/r/.git/index.lock': File exists" the
    // cut yields "/r/.git/index", and ".lock" is put back at the end.
    constexpr std::string_view kStart = "Unable to create '";
    constexpr std::string_view kEnd = ".lock': File exists";
    auto start = error.find(kStart);
    if (start == std::string_view::npos) return std::nullopt;
    start += kStart.size();
    auto end = error.find(kEnd, start);
    if (end == std::string_view::npos) return std::nullopt;
    return fs::path(std::string(error.substr(start, end - start)) + ".lock");
}

// A write to the index or a ref. A lock file in its way is left over from a
// git that died (the writers of a managed repository run one at a time under
// the history engine's commit mutex, so none of this process holds it): it is
// removed and the command runs once more.
git::Result<std::string> run_write(const fs::path& repo, const std::vector<std::string>& args,
                                   const git::EnvList& env) {
    auto result = run(repo, args, env);
    if (result) return result;
    auto lock = lock_in_the_way(result.error());
    // When the lock is not removed, the caller gets the first error, which names the lock. After a
    // removal there is exactly one retry, and its result stands even if it fails on another lock.
    if (!lock || !store::remove_stale_lock(repo, *lock)) return result;
    return run(repo, args, env);
}

// Paths reach git only after "--" and as literal pathspecs, so that no
// character of a file name acts as a wildcard or as pathspec magic.
std::string pathspec(std::string_view path) { return ":(literal)" + std::string(path); }

// `args` must already end in "--". An empty `paths` leaves the command without a limit, and git
// then works on the whole tree, so callers check for an empty list first.
std::vector<std::string> with_pathspecs(std::vector<std::string> args,
                                        const std::vector<std::string>& paths) {
    for (const auto& p : paths) args.push_back(pathspec(p));
    return args;
}

// The parts of `path` below `base`, or nullopt when `path` does not lie
// inside `base` (components compared one by one).
std::optional<fs::path> inside(const fs::path& path, const fs::path& base) {
    // The walk must use up all of `base`: "/a/b" holds "/a/b/c" (rest "c") but not "/a/bc". Equal
    // paths give an empty rest, not nullopt. `base` must not end in a slash, since that adds an
    // empty last component which "c" would not match.
    auto [base_end, path_it] = std::ranges::mismatch(base, path);
    if (base_end != base.end()) return std::nullopt;
    fs::path rest;
    for (; path_it != path.end(); ++path_it) {
        if (!path_it->empty()) rest /= *path_it;
    }
    return rest;
}

git::Result<std::string> write_marker(const fs::path& repo) {
    return run(repo, {"config", "--local", std::string(kMarkerKey), "true"});
}

}  // namespace

std::string committer_email() { return fmt::format("tarnwick@{}", kAuthorEmailDomain); }

namespace store {

// Climbs from the folder to the file system root and returns the nearest folder with a ".git"
// entry. Existence is enough, because in linked worktrees and submodules ".git" is a file. The
// result is canonical, which open relies on when it compares it with the space root; a path that
// cannot be resolved gives nullopt.
std::optional<fs::path> discover_repo_root(const fs::path& path) {
    std::error_code ec;
    fs::path folder = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    for (;;) {
        if (fs::exists(folder / ".git", ec)) return folder;
        fs::path parent = folder.parent_path();
        if (parent == folder || parent.empty()) return std::nullopt;
        folder = std::move(parent);
    }
}

MarkerState marker_state(const fs::path& repo) {
    auto value = run(repo, {"config", "--local", "--get", std::string(kMarkerKey)});
    // Git exits with an error when the key is absent, so a failed run reads as Unset. False
    // therefore means that a value is there and is not "true".
    if (!value) return MarkerState::Unset;
    return common::ascii::trim(*value) == "true" ? MarkerState::True : MarkerState::False;
}

bool merge_in_progress(const fs::path& repo) {
    auto dir = run(repo, {"rev-parse", "--absolute-git-dir"});
    if (!dir) return false;
    return merge_in_progress_in(fs::path(std::string(common::ascii::trim(*dir))));
}

bool remove_stale_lock(const fs::path& repo, const fs::path& lock) {
    auto dir = run(repo, {"rev-parse", "--absolute-git-dir"});
    if (!dir) return false;
    const fs::path git_dir(std::string(common::ascii::trim(*dir)));
    // Only a lock file of this repository's git directory, never a path that
    // an error text could name elsewhere.
    if (lock.extension() != ".lock" || !inside(lock.lexically_normal(), git_dir)) return false;
    // lstat looks at the entry itself, so a symbolic link, even one pointing at a regular file, is
    // left alone.
    struct stat info {};
    if (::lstat(lock.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (::unlink(lock.c_str()) != 0) return false;
    spdlog::warn("Removed the git lock {} left by an interrupted git",
                 common::ascii::debug_quoted(lock.string()));
    return true;
}

// Brings the index back to a known state after a commit was cut short. The locks go first because
// the reset has to take the index lock itself. It must not run beside a commit: it would remove
// that commit's live locks and unstage its changes.
void recover_interrupted_write(const fs::path& repo) {
    auto dir = run(repo, {"rev-parse", "--absolute-git-dir"});
    if (!dir) return;
    const fs::path git_dir(std::string(common::ascii::trim(*dir)));
    for (std::string_view name : {"index.lock", "HEAD.lock"}) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(git_dir / name, ec)))
            remove_stale_lock(repo, git_dir / name);
    }
    if (merge_in_progress_in(git_dir)) return;  // the index holds the merge's conflicts
    // A reset without a mode moves only the index back to HEAD and leaves the working files as
    // they are. Without it, paths staged by the interrupted commit would slip into the next one,
    // since a commit takes the whole index.
    if (auto reset = run_write(repo, {"reset", "-q"}, kNoHooks); !reset)
        spdlog::warn("Could not reset the history index: {}", reset.error());
}

// Git keeps each of these files in its directory while the operation waits to be finished, so one
// of them is enough. An automatic commit at that point would conclude or disturb the user's
// operation.
bool merge_in_progress_in(const fs::path& git_dir) {
    for (std::string_view name : {"MERGE_HEAD", "REBASE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD"}) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(git_dir / name, ec))) return true;
    }
    return false;
}

// Builds a subject line from the staged changes; an empty list gives nullopt, and
// commit_batch_auto then words the message from the names. One change is named by its path,
// several are only counted.
std::optional<std::string> derive_message(const std::vector<StagedChange>& changes) {
    if (changes.empty()) return std::nullopt;
    if (changes.size() == 1) {
        const auto& c = changes.front();
        switch (c.status) {
            case 'R':
                return c.old_path ? fmt::format("Rename {} \u2192 {}", *c.old_path, c.path)
                                  : "Rename " + c.path;
            case 'A':
                return "Create " + c.path;
            case 'D':
                return "Delete " + c.path;
            default:
                return "Update " + c.path;
        }
    }
    struct Group {
        std::string_view name;
        std::size_t count = 0;
    };
    // The order of this array is the order in the message, whatever order the changes came in.
    // Indexes 1 to 3 are picked by status below; index 0 takes every other status, such as a copy
    // or a type change.
    std::array<Group, 4> groups = {{{"update"}, {"create"}, {"delete"}, {"rename"}}};
    for (const auto& c : changes) {
        std::size_t index = c.status == 'A' ? 1 : c.status == 'D' ? 2 : c.status == 'R' ? 3 : 0;
        ++groups[index].count;
    }
    bool pages = std::ranges::all_of(changes, [](const StagedChange& c) {
        return c.path.size() >= 3 && c.path.ends_with(".md");
    });
    std::string message;
    // Only the first group that occurs is capitalised and carries the noun. Two updates and one
    // creation, all ".md", give "Update 2 pages, create 1"; a single other file among them turns
    // "pages" into "files".
    for (const auto& group : groups) {
        if (group.count == 0) continue;
        if (message.empty()) {
            std::string noun = pages ? "page" : "file";
            if (group.count != 1) noun += "s";
            message = fmt::format("{}{} {} {}", static_cast<char>(group.name[0] - 'a' + 'A'),
                                  group.name.substr(1), group.count, noun);
        } else {
            message += fmt::format(", {} {}", group.name, group.count);
        }
    }
    return message;
}

}  // namespace store

RevisionStore::RevisionStore(fs::path root, std::optional<fs::path> repo, bool managed,
                             common::RevisionsMode mode)
    : root_(std::move(root)), repo_(std::move(repo)), managed_(managed), mode_(mode) {}

std::shared_ptr<RevisionStore> RevisionStore::open(const fs::path& folder,
                                                   common::RevisionsMode mode) {
    using common::RevisionsMode;
    // A null store means that the space has no history. Callers of open have to expect it here and
    // also below, when git is missing or "git init" fails.
    if (mode == RevisionsMode::Disabled) return nullptr;
    std::error_code ec;
    fs::path root = fs::canonical(folder, ec);
    if (ec) root = folder;
    auto discovered = store::discover_repo_root(root);

    if (mode == RevisionsMode::Unmanaged)
        return std::make_shared<RevisionStore>(root, discovered, false, mode);

    constexpr std::string_view kNoGit = "Managed revisions configured but git is not installed";
    // Both sides are canonical, so a space reached through a symbolic link still compares equal to
    // its repository root.
    if (discovered && *discovered == root) {
        if (!git::available()) {
            spdlog::warn(kNoGit);
            return std::make_shared<RevisionStore>(root, discovered, false, mode);
        }
        bool managed = false;
        switch (store::marker_state(*discovered)) {
            case store::MarkerState::True:
                managed = true;
                break;
            case store::MarkerState::False:
                break;
            // A repository without the marker is adopted by writing it. If the write fails, the
            // store still opens for reading but does not commit.
            case store::MarkerState::Unset: {
                auto written = write_marker(*discovered);
                if (written) {
                    managed = true;
                } else {
                    spdlog::warn("Cannot mark repo as managed: {}", written.error());
                }
                break;
            }
        }
        return std::make_shared<RevisionStore>(root, discovered, managed, mode);
    }
    // The outer repository holds more than this space, so its marker is neither read nor written
    // and commits stay off.
    if (discovered) {
        spdlog::warn(
            "Managed revisions on a space nested in a larger repo at {}; treating as unmanaged",
            common::ascii::debug_quoted(discovered->string()));
        return std::make_shared<RevisionStore>(root, discovered, false, mode);
    }

    if (!git::available()) {
        spdlog::warn(kNoGit);
        return nullptr;
    }
    auto created = run(root, {"init", "-q"});
    if (!created) {
        spdlog::warn("git init failed for {}: {}", common::ascii::debug_quoted(root.string()),
                     created.error());
        return nullptr;
    }
    if (auto written = write_marker(root); !written) {
        spdlog::warn("Cannot mark fresh repo as managed: {}", written.error());
    }
    // The marker is read back, so a failed write leaves the fresh repository unmanaged instead of
    // letting this run commit where the next start might not.
    bool managed = store::marker_state(root) == store::MarkerState::True;
    return std::make_shared<RevisionStore>(root, root, managed, mode);
}

// An unmanaged space may gain a repository while the server runs, so a missing one is searched for
// again on each call; once found it is kept. The lock guards this late assignment, and the caller
// gets a copy.
std::optional<fs::path> RevisionStore::repo_root() const {
    std::lock_guard lock(repo_mutex_);
    if (!repo_ && mode_ == common::RevisionsMode::Unmanaged)
        repo_ = store::discover_repo_root(root_);
    return repo_;
}

// Turns a space path into a repository path: with the space at "/srv/wiki/docs" and the repository
// at "/srv/wiki", "a.md" becomes "docs/a.md". An empty name gives the folder prefix "docs/", or ""
// when the space is the repository root, which commit_all uses to tell the two cases apart.
std::string RevisionStore::rel(std::string_view name) const {
    auto repo = repo_root();
    if (!repo) return std::string(name);
    auto prefix = inside(root_, *repo);
    if (!prefix || prefix->empty()) return std::string(name);
    std::string text = common::unicode::to_valid_utf8_lossy(prefix->string());
    std::ranges::replace(text, '\\', '/');
    return text + "/" + std::string(name);
}

bool RevisionStore::head_exists() const {
    auto repo = repo_root();
    if (!repo) return false;
    return git::check(*repo, {"rev-parse", "--verify", "--quiet", "HEAD"}, 1).value_or(false);
}

git::Result<fs::path> RevisionStore::prepare_commit() const {
    auto repo = repo_root();
    if (!repo) return std::unexpected(std::string("no repository"));
    if (!managed_) return std::unexpected(std::string("auto-commit not allowed for this repo"));
    // Only a HEAD that resolves to a commit can be detached, so a repository without commits skips
    // this test. On a detached HEAD the new commit would belong to no branch and be easily lost.
    if (head_exists()) {
        auto attached = git::check(*repo, {"symbolic-ref", "--quiet", "HEAD"}, 1);
        if (!attached) return std::unexpected(std::move(attached.error()));
        if (!*attached) return std::unexpected(std::string("HEAD is detached; auto-commit paused"));
    }
    if (store::merge_in_progress(*repo))
        return std::unexpected(std::string("merge in progress; auto-commit paused"));
    return *repo;
}

std::optional<std::string> store::outside_history(const fs::path& repo, std::string_view path) {
    fs::path folder = repo;
    std::string_view rest = path;
    // Tests the folders above the entry, not the entry itself: for "a/b/c.md" these are "a" and
    // "a/b". A symbolic link as the last segment is therefore accepted, as git can record the
    // link. The repository root is not tested, since its own ".git" would match.
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        folder /= std::string(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0) return std::nullopt;  // gone: a deletion
        if (S_ISLNK(info.st_mode)) return "beyond a symbolic link";
        if (::lstat((folder / ".git").c_str(), &info) == 0) return "inside an embedded repository";
    }
    return std::nullopt;
}

void RevisionStore::warn_left_out(std::string_view path, std::string_view why) const {
    {
        std::lock_guard lock(warned_mutex_);
        // Each path is reported once in the life of the store; without this, a file that is saved
        // often would repeat the warning at every commit.
        if (!warned_.emplace(path).second) return;
    }
    spdlog::warn("History leaves out {}: it is {}", common::ascii::debug_quoted(path), why);
}

git::Result<void> RevisionStore::stage_paths(const fs::path& repo,
                                             const std::vector<std::string>& names) const {
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const auto& name : names) {
        auto path = rel(name);
        // Git refuses such a path and would fail the whole commit with it.
        if (auto why = store::outside_history(repo, path)) {
            warn_left_out(path, *why);
            continue;
        }
        paths.push_back(std::move(path));
    }

    std::vector<bool> exists(paths.size());
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        struct stat info {};
        // lstat makes a dangling symbolic link count as present, so it is staged as a link and not
        // taken for a deletion.
        if (::lstat((repo / paths[i]).c_str(), &info) == 0) {
            exists[i] = true;
        } else if (errno == ENOENT || errno == ENOTDIR) {
            // ENOTDIR: a folder on the way became a file, so the path is gone
            // too; its tracked entry must still be recorded as deleted.
            missing.push_back(paths[i]);
        } else {
            return std::unexpected(fmt::format("failed to inspect revision path {}: {}", paths[i],
                                               common::os_error_text(errno)));
        }
    }

    std::set<std::string, std::less<>> tracked;
    if (!missing.empty()) {
        auto listed = git::run_bytes_with_timeout(
            repo, with_pathspecs({"ls-files", "-z", "--cached", "--"}, missing), {},
            git::kDefaultTimeout);
        if (!listed) return std::unexpected(std::move(listed.error()));
        for (auto record : git::nul_records(*listed)) tracked.emplace(record);
    }

    std::vector<std::string> kept;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // A path that is neither on disk nor in the index, such as a file created and deleted
        // between two commits, is dropped: git add fails on a pathspec that matches nothing, and
        // the other paths would fail with it.
        if (exists[i] || tracked.contains(paths[i])) kept.push_back(paths[i]);
    }
    // This return is needed: "add -A" without a pathspec would stage the whole working tree.
    if (kept.empty()) return {};
    // -A records deletions along with new content, and -f takes named files even when an ignore
    // rule covers them.
    auto added = run_write(repo, with_pathspecs({"add", "-A", "-f", "--"}, kept), kNoHooks);
    if (!added) return std::unexpected(std::move(added.error()));
    return {};
}

git::Result<std::vector<StagedChange>> RevisionStore::classify_staged(
    const fs::path& repo, const std::vector<std::string>& names) const {
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const auto& name : names) paths.push_back(rel(name));
    // The pathspecs limit what git compares, so a rename shows up as one only when both its old
    // and new name are in `names`; otherwise it appears as a creation or a deletion.
    auto listed =
        run(repo, with_pathspecs({"diff", "--cached", "--name-status", "-z", "--"}, paths));
    if (!listed) return std::unexpected(std::move(listed.error()));

    const std::vector<std::string_view> tokens = git::nul_records(*listed);
    std::vector<StagedChange> changes;
    for (std::size_t i = 0; i + 1 < tokens.size();) {
        StagedChange change;
        change.status = tokens[i][0];
        change.path = tokens[i + 1];
        i += 2;
        // A rename or copy takes three tokens, the others two. "R100", "old.md", "new.md" first
        // puts "old.md" into path, then moves it to old_path and reads "new.md". The score after
        // the letter is dropped.
        if ((change.status == 'R' || change.status == 'C') && i < tokens.size()) {
            change.old_path = std::move(change.path);
            change.path = tokens[i++];
        }
        changes.push_back(std::move(change));
    }
    return changes;
}

git::Result<std::optional<std::string>> RevisionStore::commit_staged(
    const fs::path& repo, std::string_view author_name, std::string_view author_email,
    std::string_view message) const {
    // "diff --quiet" exits with 0 when there is no difference and 1 when there is, so true means
    // nothing is staged. The test, like the commit below, covers the whole index and not just the
    // paths of the current batch.
    auto nothing_staged = git::check(repo, {"diff", "--cached", "--quiet"}, 1);
    if (!nothing_staged) return std::unexpected(std::move(nothing_staged.error()));
    if (*nothing_staged) return std::nullopt;

    git::EnvList env = {
        {"GIT_AUTHOR_NAME", std::string(author_name)},
        {"GIT_AUTHOR_EMAIL", std::string(author_email)},
        {"GIT_COMMITTER_NAME", std::string(kCommitterName)},
        {"GIT_COMMITTER_EMAIL", committer_email()},
    };
    env.insert(env.end(), kNoHooks.begin(), kNoHooks.end());
    // Signing is switched off because it may need a key or a passphrase that nobody is there to
    // enter.
    auto committed = run_write(
        repo,
        {"-c", "commit.gpgsign=false", "commit", "-q", "--no-verify", "-m", std::string(message)},
        env);
    if (!committed) return std::unexpected(std::move(committed.error()));

    auto id = run(repo, {"rev-parse", "HEAD"});
    if (!id) return std::unexpected(std::move(id.error()));
    return std::string(common::ascii::trim(*id));
}

git::Result<std::optional<std::string>> RevisionStore::commit_batch(
    std::string_view author_name, std::string_view author_email, std::string_view message,
    const std::vector<std::string>& names) const {
    if (names.empty()) return std::nullopt;
    auto repo = prepare_commit();
    if (!repo) return std::unexpected(std::move(repo.error()));
    if (auto staged = stage_paths(*repo, names); !staged)
        return std::unexpected(std::move(staged.error()));
    return commit_staged(*repo, author_name, author_email, message);
}

git::Result<std::optional<std::string>> RevisionStore::commit_batch_auto(
    std::string_view author_name, std::string_view author_email,
    const std::vector<std::string>& names) const {
    if (names.empty()) return std::nullopt;
    auto repo = prepare_commit();
    if (!repo) return std::unexpected(std::move(repo.error()));
    if (auto staged = stage_paths(*repo, names); !staged)
        return std::unexpected(std::move(staged.error()));

    std::optional<std::string> message;
    // A failed classification does not stop the commit, because the changes are already staged;
    // only the wording falls back to the names. Five names give "Update a.md, b.md (+3 more)".
    if (auto changes = classify_staged(*repo, names)) message = store::derive_message(*changes);
    if (!message) {
        if (names.size() == 1) {
            message = "Update " + names[0];
        } else if (names.size() == 2) {
            message = fmt::format("Update {}, {}", names[0], names[1]);
        } else {
            message = fmt::format("Update {}, {} (+{} more)", names[0], names[1], names.size() - 2);
        }
    }
    return commit_staged(*repo, author_name, author_email, *message);
}

// Commits every change in the space, found by git and not from a list of names. Unlike stage_paths
// it adds without -f, so untracked files that an ignore rule covers stay out.
git::Result<std::optional<std::string>> RevisionStore::commit_all(std::string_view author_name,
                                                                  std::string_view author_email,
                                                                  std::string_view message) const {
    auto repo = prepare_commit();
    if (!repo) return std::unexpected(std::move(repo.error()));
    std::vector<std::string> args = {"add", "-A", "--"};
    // At the repository root the prefix is empty and no pathspec is added, so the command covers
    // the whole tree. If only exclusions follow, git still takes everything apart from them.
    if (auto prefix = rel(""); !prefix.empty()) args.push_back(pathspec(prefix));
    // An embedded repository (an untracked folder holding its own ".git")
    // fails "add -A" for everything; git lists it as one entry ending in "/".
    auto untracked = run(*repo, {"ls-files", "-z", "--others", "--exclude-standard"});
    if (!untracked) return std::unexpected(std::move(untracked.error()));
    for (auto entry : git::nul_records(*untracked)) {
        if (!entry.ends_with('/')) continue;
        // The slash is removed so that the ".git" test, the warning and the exclusion all use the
        // plain folder path.
        entry.remove_suffix(1);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(*repo / std::string(entry) / ".git", ec))) continue;
        warn_left_out(entry, "an embedded repository");
        args.push_back(":(exclude,literal)" + std::string(entry));
    }
    if (auto added = run_write(*repo, args, kNoHooks); !added)
        return std::unexpected(std::move(added.error()));
    return commit_staged(*repo, author_name, author_email, message);
}

}  // namespace tw::server::revisions
