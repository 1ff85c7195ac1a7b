/*
 * Runs one fetch, merge and push cycle on a repository and turns the result into an outcome or a
 * SyncError. tick_once inspects the checkout, fetches, counts how far the branch and FETCH_HEAD
 * are apart, and from that stops, pushes, or merges and then pushes if needed. FETCH_HEAD carries
 * the state from one stage to the next: the fetch sets it, the counts, the consent check and the
 * merge read it, and push rewrites it. tick_guarded adds a second run after a rejected push.
 */
#include "server/revisions/sync_step.hpp"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>

#include "server-common/ascii.hpp"
#include "server-common/strict_json.hpp"
#include "server/fs_guard.hpp"
#include "server/revisions/conflicts.hpp"
#include "server/revisions/keys.hpp"
#include "server/revisions/store.hpp"

namespace tw::server::revisions::sync {

namespace {

using Kind = SyncError::Kind;

// Local commands leave `env` empty; fetch and push pass the caller's, and the merge passes its own
// committer identity.
git::Result<std::string> run(const std::filesystem::path& repo, std::vector<std::string> args,
                             const git::EnvList& env = {}) {
    return git::run_with_timeout(repo, args, env, git::kDefaultTimeout);
}

// The whole trimmed text must be a number: "12\n" gives 12, while "", "12x" and a value too large
// for 64 bits give 0. tick_once therefore treats an unreadable count like a branch without
// commits.
std::uint64_t read_count(std::string_view text) {
    text = common::ascii::trim(text);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// For the connection "main" this is <folder>/git-connections/main.consent.
std::filesystem::path consent_path(const RemoteSettings& settings) {
    return settings.folder / "git-connections" /
           std::filesystem::path(settings.connection + ".consent");
}

// An empty file gives an empty string, not nullopt; nullopt means that opening or reading failed.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return data;
}

// A full commit id (SHA-1 or SHA-256). Anything else is never handed to git,
// where a value starting with "-" would be read as an option.
bool is_commit_id(std::string_view text) {
    // Only full ids pass, so an abbreviation such as "abc123" or a name such as "HEAD" is refused
    // even though git could resolve it.
    if (text.size() != 40 && text.size() != 64) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// True when `head` (a member of the consent) is an ancestor of `revision`.
bool consent_member_holds(const std::filesystem::path& repo, const common::json::Json& consent,
                          std::string_view member, std::string_view revision) {
    // An absent member or one that is not a string counts as not holding, which read_consent
    // reports as ConsentStale.
    auto it = consent.find(member);
    if (it == consent.end() || !it->is_string()) return false;
    const auto& head = it->get_ref<const std::string&>();
    if (!is_commit_id(head)) return false;
    // git merge-base answers "no" with exit status 1, the value given last here. A commit is its
    // own ancestor, so a consent holds while the head is unchanged and also after new commits on
    // top of it; it stops holding once the head is moved to a history without that commit. A
    // failed command counts as "no".
    auto answer = git::check(repo, {"merge-base", "--is-ancestor", head, std::string(revision)}, 1);
    return answer && *answer;
}

// Whether a merge of unrelated histories is allowed: no consent when the
// file cannot be read or is not JSON; ConsentStale when it is JSON but does
// not describe the current local head and fetched commit.
SyncResult<bool> read_consent(const std::filesystem::path& repo, const RemoteSettings& settings) {
    auto text = read_text(consent_path(settings));
    if (!text) return false;
    auto consent = common::json::parse_strict(*text);
    if (!consent) return false;
    // The remote member is compared with FETCH_HEAD, so the fetch of the same step must have run
    // before this.
    if (!consent->is_object() || !consent_member_holds(repo, *consent, "localHead", "HEAD") ||
        !consent_member_holds(repo, *consent, "remoteHead", "FETCH_HEAD")) {
        return std::unexpected(SyncError(Kind::ConsentStale));
    }
    return true;
}

// Pushes HEAD to the upstream and records what was pushed as the
// remote-tracking branch and as FETCH_HEAD; answers `outcome` on success.
// Without a merge target of the branch the push sets the upstream.
SyncResult<TickOutcome> push(const std::filesystem::path& repo, const git::EnvList& env,
                             const std::optional<RemoteSettings>& settings,
                             const SyncTarget& target, bool has_merge_target,
                             const std::string& destination, TickOutcome outcome) {
    std::vector<std::string> args = {"push", "-q"};
    if (!has_merge_target) args.emplace_back("-u");
    args.emplace_back("--");
    args.push_back(destination);
    // Without a leading "+" the push is not forced, so a remote that has moved on refuses it and
    // classify can answer PushRejected. A local branch "work" that follows "main" gives
    // "HEAD:main".
    args.push_back("HEAD:" + target.upstream);
    if (settings) {
        // The credential check is repeated right before the push, since a fetch and a merge may
        // have passed since the step began. Only its failure matters here; the push itself runs
        // with the `env` of the caller.
        auto checked = keys::checked_envs_for_mode(settings->folder, settings->managed_key,
                                                   settings->connection, repo);
        if (!checked) return std::unexpected(checked.error());
    }
    auto pushed = run(repo, args, env);
    if (!pushed) return std::unexpected(classify(pushed.error()));

    // With settings, the push names the checked destination rather than the remote, and "-u"
    // stores what it was given. Writing the remote's name afterwards keeps later resolve_target
    // calls on the named remote.
    if (settings) {
        auto recorded = run(repo, {"config", "branch." + target.branch + ".remote", target.remote});
        if (!recorded) return std::unexpected(classify(recorded.error()));
    }
    // One "rev-parse" answers the pushed commit and, on the next line, where
    // FETCH_HEAD lives.
    auto answer = run(repo, {"rev-parse", "HEAD", "--git-path", "FETCH_HEAD"});
    if (!answer) return std::unexpected(classify(answer.error()));
    std::string_view lines = *answer;
    // The answer looks like "<commit>\n.git/FETCH_HEAD\n": the text before the first newline is
    // the commit, the rest is the path.
    auto line_end = lines.find('\n');
    if (line_end == std::string_view::npos) {
        return std::unexpected(SyncError::other("git rev-parse answered no FETCH_HEAD path"));
    }
    std::string commit(common::ascii::trim(lines.substr(0, line_end)));
    std::string fetch_head(common::ascii::trim(lines.substr(line_end + 1)));
    auto tracking =
        run(repo, {"update-ref", "refs/remotes/" + target.remote + "/" + target.upstream, commit});
    if (!tracking) return std::unexpected(classify(tracking.error()));
    // A relative path is taken from the repository, an absolute one replaces `repo` in the join.
    // The line has git's own FETCH_HEAD form: the commit, an empty merge marker and a description,
    // separated by tabs.
    std::ofstream out(repo / fetch_head, std::ios::binary | std::ios::trunc);
    if (out) out << commit << "\t\tTarnwick sync\n";
    out.close();
    // One check covers opening, writing and closing, because a stream that failed earlier stays
    // failed.
    if (!out) return std::unexpected(SyncError::other(std::generic_category().message(errno)));
    return outcome;
}

}  // namespace

// tick_once relies on the empty answer for a failed listing: it then reports the merge's own error
// instead of a conflict.
std::vector<std::string> unmerged_paths(const std::filesystem::path& repo) {
    auto paths = conflicts::unmerged_paths(repo);
    if (!paths) return {};
    return std::move(*paths);
}

SyncResult<TickOutcome> tick_once(const std::filesystem::path& repo, const git::EnvList& env,
                                  bool allow_unrelated, FsGuard* guard,
                                  const std::optional<RemoteSettings>& settings) {
    auto start = inspect_for_step(repo);
    if (start.merge_in_progress) return std::unexpected(SyncError(Kind::MergeInProgress));
    auto& target = start.target;
    if (!target) return std::unexpected(target.error());

    std::string destination = target->remote;
    if (settings) {
        auto checked = keys::checked_destination(repo, settings->managed_key);
        if (!checked) return std::unexpected(checked.error());
        destination = std::move(*checked);
    }

    auto fetched = run(repo, {"fetch", "-q", "--", destination, target->upstream}, env);
    // A missing remote branch is the normal state before the first push. If HEAD has commits they
    // are pushed to create it; if HEAD has none, or they cannot be counted, there is nothing to
    // do.
    if (!fetched) {
        auto error = classify(fetched.error());
        if (error.kind() != Kind::RemoteBranchMissing) return std::unexpected(error);
        auto count = run(repo, {"rev-list", "--count", "HEAD"});
        if (!count || read_count(*count) == 0) return Idle{};
        return push(repo, env, settings, *target, start.has_merge_target, destination, Pushed{});
    }

    auto distance = ahead_behind(repo, target->branch);
    if (!distance) return std::unexpected(distance.error());
    auto [ahead, behind] = *distance;
    // With nothing to merge, (0, 0) is Idle and (2, 0) pushes two commits. Any `behind` above 0
    // goes on to the merge, whether or not there are local commits.
    if (behind == 0) {
        if (ahead == 0) return Idle{};
        return push(repo, env, settings, *target, start.has_merge_target, destination, Pushed{});
    }

    {
        // Without a guard the lock stays empty and nothing is held. The scope ends before the
        // final push, so the gate is not kept closed during that network transfer.
        std::unique_lock<WriteGate> gate;
        if (guard != nullptr) gate = std::unique_lock<WriteGate>(guard->write_gate());

        std::vector<std::string> args = {"merge", "--no-edit", "-q"};
        bool allow = allow_unrelated && !settings;
        if (settings) {
            auto consent = read_consent(repo, *settings);
            if (!consent) return std::unexpected(consent.error());
            allow = *consent;
        }
        if (allow) args.emplace_back("--allow-unrelated-histories");
        // A stale consent has already returned above and keeps its file. From here on the consent
        // is used up, even if begin_merge or the merge fails.
        if (settings) {
            // A consent serves one merge attempt.
            std::error_code ignored;
            std::filesystem::remove(consent_path(*settings), ignored);
        }
        auto begun = conflicts::begin_merge(repo);
        if (!begun) return std::unexpected(begun.error());
        args.emplace_back("FETCH_HEAD");
        std::string email = committer_email();
        // The identity comes from the environment, so a merge commit does not depend on a user
        // name or email in the git configuration.
        git::EnvList merge_env = {{"GIT_AUTHOR_NAME", std::string(kCommitterName)},
                                  {"GIT_AUTHOR_EMAIL", email},
                                  {"GIT_COMMITTER_NAME", std::string(kCommitterName)},
                                  {"GIT_COMMITTER_EMAIL", email}};
        auto merged = run(repo, args, merge_env);
        // git merge fails both for conflicts and for other reasons; unmerged entries tell them
        // apart. A conflict is a successful answer of the step, captured while the gate is still
        // held.
        if (!merged) {
            auto paths = unmerged_paths(repo);
            if (paths.empty()) return std::unexpected(classify(merged.error()));
            auto captured = conflicts::capture(repo);
            if (!captured) return std::unexpected(captured.error());
            return Conflicted{std::move(paths)};
        }
    }

    auto after = ahead_behind(repo, target->branch);
    if (!after) return std::unexpected(after.error());
    // From (0, 3) the merge can fast-forward, leaving nothing to push. From (2, 3) it adds a merge
    // commit, so the branch is now 3 ahead and is pushed.
    if (after->first == 0) return Merged{};
    return push(repo, env, settings, *target, start.has_merge_target, destination,
                MergedAndPushed{});
}

// A rejected push usually means the remote moved after the fetch, so the second run fetches and
// merges again. A merge made by the first run stays in the branch. The second answer is final,
// even if it is PushRejected again.
SyncResult<TickOutcome> tick_guarded(const std::filesystem::path& repo, const git::EnvList& env,
                                     bool allow_unrelated, FsGuard* guard,
                                     const std::optional<RemoteSettings>& settings) {
    auto first = tick_once(repo, env, allow_unrelated, guard, settings);
    if (first || first.error().kind() != SyncError::Kind::PushRejected) return first;
    return tick_once(repo, env, allow_unrelated, guard, settings);
}

}  // namespace tw::server::revisions::sync
