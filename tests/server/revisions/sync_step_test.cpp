/*
 * Runs single sync steps against real git repositories in temporary directories and checks the
 * outcome together with the refs, files and commits it leaves behind. The base fixture builds a
 * bare remote and two clones; a test moves the histories apart with plain git commands, then calls
 * tick(), which runs the guarded step and checks that the write gate is free again. One derived
 * fixture adds a repository with its own root commit and a consent file. The other routes one
 * clone through a fake ssh and calls tick_once() itself, because that step needs an environment
 * that was checked beforehand. Fixture members build on one another, so their declaration order
 * matters.
 */
#include "server/revisions/sync_step.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "server/fs_guard.hpp"
#include "server/revisions/keys.hpp"
#include "server/revisions/store.hpp"
#include "support/git_remote.hpp"
#include "support/git_repo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::server::revisions::sync {
namespace {

using Kind = SyncError::Kind;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison instead of an exception.
std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first, since the settings folders used below do not exist until
// something is written to them. An existing file is replaced whole, which the key and consent
// tests rely on when they write the same path again.
void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Removes trailing newlines only and keeps inner ones, so "x\nx\n" becomes "x\nx". Git ends its
// ids with a newline, which would break comparisons and arguments built from them.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A bare remote holding one commit on "main", and two clones of it.
class SyncStepTest : public testing::Test {
  protected:
    // Declared first so that it is in place before the members below run their git commands.
    test::GitIsolation isolation;
    test::TempDir dir;
    test::GitRemote remote{dir.path() / "net"};
    // Must stay above `theirs`: seeding pushes the first commit, and only a clone made after that
    // starts with "main" at that commit.
    test::RepoBuilder ours = seeded_clone();
    test::RepoBuilder theirs = remote.clone("theirs");
    FsGuard guard;

    test::RepoBuilder seeded_clone() {
        auto repo = remote.clone("ours");
        repo.write("page.md", "base\n");
        repo.commit_all("base");
        // HEAD:main fills the remote's "main" whatever the local branch is called. The -u also
        // records the upstream, so steps on this clone start with a merge target configured.
        repo.git({"push", "-q", "-u", "origin", "HEAD:main"});
        return repo;
    }

    // Commits a change in `repo` and pushes it; answers the commit id.
    std::string push_change(const test::RepoBuilder& repo, std::string_view file,
                            std::string_view text) {
        // The clone may be behind the remote, and then the push below would be refused as a
        // non-fast-forward. Pulling first, with a merge if needed, lets a test call this
        // repeatedly and in any state of `repo` that can be merged cleanly.
        repo.git({"pull", "-q", "--no-rebase", "origin", "main"});
        repo.write(file, text);
        repo.commit_all("change");
        repo.git({"push", "-q", "origin", "HEAD:main"});
        return trimmed(repo.git({"rev-parse", "HEAD"}));
    }

    std::string head(const test::RepoBuilder& repo, std::string rev = "HEAD") const {
        return trimmed(repo.git({"rev-parse", rev}));
    }
    // Asks the bare repository directly, so the answer does not depend on what a clone has
    // recorded about the remote.
    std::string remote_head() const {
        return trimmed(
            test::run_process({"git", "-C", remote.bare().string(), "rev-parse", "main"}).out);
    }

    // Runs one guarded step with no extra environment. By default there are no connection settings
    // and unrelated histories are not allowed.
    SyncResult<TickOutcome> tick(const test::RepoBuilder& repo,
                                 const std::optional<RemoteSettings>& settings = std::nullopt,
                                 bool allow = false) {
        auto result = tick_guarded(repo.dir(), {}, allow, &guard, settings);
        // The gate is never held past the step.
        std::unique_lock<WriteGate> gate(guard.write_gate(), std::try_to_lock);
        // With try_to_lock, a gate that is still taken makes owns_lock() false and fails the test
        // here, rather than blocking it.
        EXPECT_TRUE(gate.owns_lock());
        return result;
    }

    // After a push the remote-tracking branch and FETCH_HEAD name the commit.
    void expect_push_recorded(const test::RepoBuilder& repo) {
        // HEAD is the reference value: the remote's branch, the tracking branch and FETCH_HEAD
        // must all equal it. In FETCH_HEAD the field between the two tabs is empty, which is how
        // git marks a commit as meant for merging; otherwise "not-for-merge" would stand there.
        auto commit = head(repo);
        EXPECT_EQ(remote_head(), commit);
        EXPECT_EQ(head(repo, "refs/remotes/origin/main"), commit);
        EXPECT_EQ(read(repo.dir() / ".git/FETCH_HEAD"), commit + "\t\tTarnwick sync\n");
    }
};

// Both clones still sit on the seeded commit, so there is nothing to merge or push on either side.
TEST_F(SyncStepTest, InStepIsIdle) {
    EXPECT_EQ(tick(ours), TickOutcome(Idle{}));
    EXPECT_EQ(tick(theirs), TickOutcome(Idle{}));
}

TEST_F(SyncStepTest, LocalCommitsArePushed) {
    ours.write("page.md", "ours\n");
    ours.commit_all("ours");
    EXPECT_EQ(tick(ours), TickOutcome(Pushed{}));
    expect_push_recorded(ours);
}

// The repository is wired up by hand instead of cloned, because a clone would already have its
// upstream configured.
TEST_F(SyncStepTest, PushWithoutMergeTargetSetsTheUpstream) {
    test::RepoBuilder fresh(dir.path() / "fresh");
    fresh.git({"symbolic-ref", "HEAD", "refs/heads/main"});
    fresh.git({"remote", "add", "origin", remote.url()});
    fresh.git({"fetch", "-q", "origin"});
    // Moves "main" to the fetched commit without writing any branch configuration, which checking
    // out a tracking branch would do.
    fresh.git({"reset", "-q", "--hard", "origin/main"});
    fresh.write("new.md", "new\n");
    fresh.commit_all("new");
    // Guards the premise: git config --get exits non-zero for an absent key, so the value found
    // after the step must have been written by it.
    ASSERT_NE(fresh.git_status({"config", "--get", "branch.main.merge"}), 0);

    EXPECT_EQ(tick(fresh), TickOutcome(Pushed{}));
    expect_push_recorded(fresh);
    EXPECT_EQ(fresh.git({"config", "--get", "branch.main.merge"}), "refs/heads/main\n");
}

TEST_F(SyncStepTest, MissingRemoteBranchIsCreatedOrIdle) {
    test::GitRemote empty(dir.path() / "empty");
    auto blank = empty.clone("blank");
    // Neither side has a commit yet, so a missing remote branch is not an error here. Once a local
    // commit exists, the same situation leads to a push that creates the branch.
    EXPECT_EQ(tick(blank), TickOutcome(Idle{}));

    blank.write("a.md", "a\n");
    blank.commit_all("first");
    EXPECT_EQ(tick(blank), TickOutcome(Pushed{}));
    EXPECT_EQ(
        trimmed(test::run_process({"git", "-C", empty.bare().string(), "rev-parse", "main"}).out),
        head(blank));
}

// Only the remote has moved. HEAD must end on exactly the pushed id, which shows that no merge
// commit was made, and the remote must stay where it was.
TEST_F(SyncStepTest, FastForwardIsMergedWithoutPush) {
    auto pushed = push_change(theirs, "other.md", "theirs\n");
    EXPECT_EQ(tick(ours), TickOutcome(Merged{}));
    EXPECT_EQ(head(ours), pushed);
    EXPECT_EQ(remote_head(), pushed);
}

// Each side has one commit the other lacks, in different files, so the merge succeeds without
// conflict and its result has to be pushed.
TEST_F(SyncStepTest, DivergedHistoriesAreMergedAndPushed) {
    push_change(theirs, "other.md", "theirs\n");
    ours.write("mine.md", "ours\n");
    ours.commit_all("ours");

    EXPECT_EQ(tick(ours), TickOutcome(MergedAndPushed{}));
    expect_push_recorded(ours);
    EXPECT_EQ(ours.git({"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
              "Tarnwick <" + committer_email() + ">|Tarnwick <" + committer_email() + ">\n");
    // Exactly one merge commit is reachable, so the histories were joined by a merge and not by a
    // rebase, which would give 0.
    EXPECT_EQ(ours.git({"rev-list", "--count", "--merges", "HEAD"}), "1\n");
    EXPECT_EQ(ours.head_files(), (std::vector<std::string>{"mine.md", "other.md", "page.md"}));
}

// Both sides change page.md from the same base, so the merge cannot finish. The first step reports
// the path and leaves the merge open, with its conflict record inside .git; the second finds that
// open merge and answers with an error instead of a new outcome.
TEST_F(SyncStepTest, ConflictsAreCapturedAndStopFurtherSteps) {
    push_change(theirs, "page.md", "theirs\n");
    ours.write("page.md", "ours\n");
    ours.commit_all("ours");

    EXPECT_EQ(tick(ours), TickOutcome(Conflicted{{"page.md"}}));
    EXPECT_TRUE(store::merge_in_progress(ours.dir()));
    EXPECT_TRUE(std::filesystem::exists(ours.dir() / ".git/tarnwick-conflicts.json"));
    EXPECT_EQ(tick(ours),
              SyncResult<TickOutcome>(std::unexpected(SyncError(Kind::MergeInProgress))));
}

// A rebase stopped on a conflict (HEAD detached) and a cherry-pick stopped
// in a linked worktree (its state lives in that worktree's own git
// directory) both stop the step before anything else, and only there.
TEST_F(SyncStepTest, UnfinishedOperationsStopTheStep) {
    push_change(theirs, "page.md", "theirs\n");
    ours.write("page.md", "ours\n");
    // The id is kept because the same commit is picked again in the linked worktree further down.
    auto conflicting = trimmed(ours.commit_all("ours"));
    ours.git({"fetch", "-q", "origin"});
    // Replaying the local page.md change onto the remote's version conflicts. The non-zero exit
    // confirms that the rebase really stopped halfway.
    ASSERT_NE(ours.git_status({"rebase", "-q", "origin/main"}), 0);
    EXPECT_EQ(tick(ours),
              SyncResult<TickOutcome>(std::unexpected(SyncError(Kind::MergeInProgress))));
    // Puts the branch back on its own commit, so the last check starts from an ordinary diverged
    // state.
    ours.git({"rebase", "--abort"});

    auto side_dir = dir.path() / "side";
    // The worktree starts at origin/main, which holds the other side's page.md, so picking the
    // local commit there is bound to conflict.
    ours.git({"worktree", "add", "-q", "-b", "side", side_dir.string(), "origin/main"});
    test::RepoBuilder side(side_dir, false);
    ASSERT_NE(side.git_status({"cherry-pick", conflicting}), 0);
    EXPECT_EQ(tick(side),
              SyncResult<TickOutcome>(std::unexpected(SyncError(Kind::MergeInProgress))));
    // The cherry-pick is still unfinished in the other worktree, yet this one gets as far as
    // merging. It reports its own page.md conflict, not MergeInProgress.
    EXPECT_EQ(tick(ours), TickOutcome(Conflicted{{"page.md"}}));
}

// A receive-pack program for `repo`'s pushes that moves the remote first, so
// the push it serves is rejected; `times` limits how often it does so. (The
// history runs no hooks, so the race is staged on the remote's side.)
void move_remote_before_pushes(const test::RepoBuilder& repo, const test::RepoBuilder& mover,
                               const std::filesystem::path& counter, int times) {
    // Placed beside the counter and named after it, so "merges" gives "merges-receive-pack". A
    // later call with the same counter overwrites the script.
    const auto program = counter.parent_path() / (counter.filename().string() + "-receive-pack");
    {
        std::ofstream file(program, std::ios::binary | std::ios::trunc);
        // The script adds a line to the counter and then compares: with `times` 1, the first push
        // counts 1 and moves the remote, the second counts 2 and does not. Inherited GIT_
        // variables are unset, as they could point the mover's commands at another repository. The
        // mover's output goes to stderr and its input comes from /dev/null, because stdin and
        // stdout carry the push protocol. The real receive-pack then announces a branch tip the
        // pusher has not fetched, which gets the push rejected.
        file << "#!/bin/sh\n"
                "unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_PREFIX\n"
                "echo x >> '" +
                    counter.string() +
                    "'\n"
                    "if [ $(wc -l < '" +
                    counter.string() + "') -le " + std::to_string(times) +
                    " ]; then (\n"
                    "cd '" +
                    mover.dir().string() +
                    "' || exit 1\n"
                    "git pull -q --no-rebase origin main\n"
                    "date +%N >> moved.md && git add moved.md\n"
                    "git -c user.name=M -c user.email=m@example.invalid commit -qm move\n"
                    "git push -q origin HEAD:main\n"
                    ") >&2 </dev/null; fi\n"
                    "exec git receive-pack \"$@\"\n";
    }
    // Git starts the program itself, so it has to be executable.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // Set in this repository only, so the mover's own pushes reach the plain receive-pack and do
    // not trigger the script again.
    repo.git({"config", "remote.origin.receivepack", program.string()});
}

// The first push is rejected because the remote moves under it; the step must then take in the new
// commit and push again, all within one call.
TEST_F(SyncStepTest, RejectedPushIsRetriedOnce) {
    auto counter = dir.path() / "merges";
    move_remote_before_pushes(ours, theirs, counter, 1);
    push_change(theirs, "other.md", "theirs\n");
    ours.write("mine.md", "ours\n");
    ours.commit_all("ours");
    auto retried = tick(ours);
    EXPECT_EQ(retried, TickOutcome(MergedAndPushed{})) << (retried ? "" : retried.error().debug());
    EXPECT_EQ(remote_head(), head(ours));
    // One line per push served: the rejected one and its retry.
    EXPECT_EQ(trimmed(read(counter)), "x\nx");

    // A second rejection is the answer.
    std::filesystem::remove(counter);
    // The counter was removed, so counting restarts at zero, and a limit of 2 spoils both the
    // first push and the retry. Two lines at the end show that no third push was tried.
    move_remote_before_pushes(ours, theirs, counter, 2);
    push_change(theirs, "other.md", "again\n");
    ours.write("mine.md", "again\n");
    ours.commit_all("again");
    EXPECT_EQ(tick(ours), SyncResult<TickOutcome>(std::unexpected(SyncError(Kind::PushRejected))));
    EXPECT_EQ(trimmed(read(counter)), "x\nx");
}

// ---------------------------------------------------------------------------
// Unrelated histories: a repository with a history of its own.

class UnrelatedTest : public SyncStepTest {
  protected:
    // Built after the base fixture's members, so the remote already has a "main" that this
    // repository shares no commit with.
    test::RepoBuilder stranger = make_stranger();
    RemoteSettings settings{dir.path() / "settings", "conn", false};
    // Derived from `settings`, so it has to stay below it. The file does not exist until a test
    // writes it.
    std::filesystem::path consent = settings.folder / "git-connections" / "conn.consent";

    // The first commit is made before the remote is added and nothing is fetched, which leaves
    // this history with a root of its own and no upstream configuration.
    test::RepoBuilder make_stranger() {
        test::RepoBuilder repo(dir.path() / "stranger");
        repo.git({"symbolic-ref", "HEAD", "refs/heads/main"});
        repo.write("own.md", "own\n");
        repo.commit_all("own");
        repo.git({"remote", "add", "origin", remote.url()});
        return repo;
    }
    // The values go into the JSON unescaped, so they must not contain quotes or backslashes.
    // Commit ids qualify.
    std::string consent_for(std::string_view local, std::string_view remote_id) {
        return R"({"localHead":")" + std::string(local) + R"(","remoteHead":")" +
               std::string(remote_id) + R"("})";
    }
};

// The order matters: the two refusals must leave the histories apart, or the last call, which
// passes the allow flag, would have nothing left to merge.
TEST_F(UnrelatedTest, RefusedWithoutConsent) {
    EXPECT_EQ(tick(stranger, settings),
              SyncResult<TickOutcome>(std::unexpected(SyncError(Kind::UnrelatedHistories))));
    // Without settings only the allow flag counts.
    EXPECT_EQ(tick(stranger),
              SyncResult<TickOutcome>(std::unexpected(SyncError(Kind::UnrelatedHistories))));
    EXPECT_EQ(tick(stranger, std::nullopt, true), TickOutcome(MergedAndPushed{}));
}

// The consent names the current heads of both sides, which is what makes it valid. The step uses
// it up by deleting the file, and also configures the upstream that this repository lacked.
TEST_F(UnrelatedTest, ValidConsentServesOneMerge) {
    write_file(consent, consent_for(head(stranger), remote_head()));
    EXPECT_EQ(tick(stranger, settings), TickOutcome(MergedAndPushed{}));
    EXPECT_FALSE(std::filesystem::exists(consent));
    expect_push_recorded(stranger);
    EXPECT_EQ(stranger.git({"config", "--get", "branch.main.remote"}), "origin\n");
}

TEST_F(UnrelatedTest, StaleConsentStopsAndStays) {
    struct Case {
        std::string name;
        std::string content;
    };
    auto local = head(stranger);
    auto theirs_id = remote_head();
    // Each case is well-formed JSON that does not name the two current heads in the right members;
    // "swapped" has real ids in the wrong places. The file must survive byte for byte and HEAD
    // must not move, which also lets the cases share one repository.
    for (const auto& c :
         std::vector<Case>{{"swapped", consent_for(theirs_id, local)},
                           {"missing_member", R"({"localHead":")" + local + R"("})"},
                           {"not_a_string", R"({"localHead":1,"remoteHead":2})"},
                           {"option_like", consent_for("--all", theirs_id)},
                           {"array", "[]"}}) {
        write_file(consent, c.content);
        EXPECT_EQ(tick(stranger, settings),
                  SyncResult<TickOutcome>(std::unexpected(SyncError(Kind::ConsentStale))))
            << c.name;
        EXPECT_EQ(read(consent), c.content) << c.name;
        EXPECT_EQ(head(stranger), local) << c.name;
    }
}

// Text that does not parse counts as absent, so the answer is the one given without consent, not
// ConsentStale. The file is also removed, unlike a readable but stale one.
TEST_F(UnrelatedTest, InvalidConsentIsNoConsentAndIsDeleted) {
    write_file(consent, "{not json");
    EXPECT_EQ(tick(stranger, settings),
              SyncResult<TickOutcome>(std::unexpected(SyncError(Kind::UnrelatedHistories))));
    EXPECT_FALSE(std::filesystem::exists(consent));
}

// ---------------------------------------------------------------------------
// Managed-key mode: the remote is reached over ssh (a fake ssh on PATH that
// serves the remote command locally) through the managed transport.

class ManagedStepTest : public SyncStepTest {
  protected:
    // Kept apart from `dir` and used as TMPDIR, so a scan for leftovers sees what was put in the
    // temporary directory and not the fixture's own repositories.
    test::TempDir tmp;
    test::ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
    RemoteSettings settings{dir.path() / "settings", "conn", true};
    // The bare path is absolute, so its leading slash separates host and path in the URL.
    std::string url = "ssh://git@fakehost" + remote.bare().string();

    // Only `ours` is switched to ssh. The other clone keeps its original URL, so push_change() on
    // it works without the fake ssh.
    void SetUp() override {
        write_file(settings.folder / "git-keys" / "conn", "KEY");
        ours.git({"remote", "set-url", "origin", url});
    }

    // The environment the history engine passes: checked before the step.
    git::EnvList checked_env() {
        auto env = keys::checked_envs_for_mode(settings.folder, true, "conn", ours.dir());
        EXPECT_TRUE(env) << env.error().debug();
        // The expectation above does not end the test, so a failed check falls back to an empty
        // list instead of reading a value that is not there.
        return env.value_or(git::EnvList{});
    }

    // No throw-away repository is left in the temporary directory.
    bool temp_is_empty() const {
        for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
            if (entry.path().filename().string().starts_with("tarnwick-git-")) return false;
        }
        return true;
    }
};

TEST_F(ManagedStepTest, FetchesAndPushesOverManagedSsh) {
    // Checked once and used for both steps below; neither the key nor the URL changes between
    // them.
    auto env = checked_env();
    auto pushed = push_change(theirs, "other.md", "theirs\n");
    {
        test::FakeSsh ssh;
        // Called directly because tick() would pass an empty environment.
        EXPECT_EQ(tick_once(ours.dir(), env, false, &guard, settings), TickOutcome(Merged{}));
        EXPECT_EQ(head(ours), pushed);
        // After a fetch the description names the branch and its source, unlike the fixed text
        // that a push by the step leaves in this file.
        EXPECT_TRUE(
            read(ours.dir() / ".git/FETCH_HEAD").starts_with(pushed + "\t\tbranch 'main' of "))
            << read(ours.dir() / ".git/FETCH_HEAD");
        auto log = ssh.logged();
        EXPECT_NE(log.find("git-upload-pack '" + remote.bare().string() + "'\n"), std::string::npos)
            << log;
        // Each option is looked up with a newline on both sides, so it must match a whole logged
        // line and not just part of one. The host keys must come from the settings folder, and the
        // ssh agent must be left out.
        for (const auto& option : std::vector<std::string>{
                 "StrictHostKeyChecking=accept-new",
                 "UserKnownHostsFile=" + (settings.folder / "git-keys/known_hosts").string(),
                 "IdentityAgent=none", "IdentitiesOnly=yes"}) {
            EXPECT_NE(log.find("\n" + option + "\n"), std::string::npos) << option << "\n" << log;
        }
        EXPECT_TRUE(temp_is_empty());
    }

    ours.write("mine.md", "ours\n");
    ours.commit_all("ours");
    test::FakeSsh ssh;
    EXPECT_EQ(tick_once(ours.dir(), env, false, &guard, settings), TickOutcome(Pushed{}));
    expect_push_recorded(ours);
    EXPECT_NE(ssh.logged().find("git-receive-pack '" + remote.bare().string() + "'\n"),
              std::string::npos)
        << ssh.logged();
    EXPECT_TRUE(temp_is_empty());
}

// What changes after the environment was checked stops the step before the
// network command it would affect; nothing reaches the remote.
TEST_F(ManagedStepTest, ChangesAfterTheCheckStopTheStep) {
    struct Case {
        std::string name;
        std::vector<std::vector<std::string>> git;  // run in the repository after the check
        // The key file's content when the step runs; "KEY" means it has not changed since the
        // check.
        std::string key_now;
        bool pin_identity;  // the identity is pinned before the check
        SyncError expected;
        bool fetches;  // the fetch still runs (the push is what gets stopped)
    };
    const std::vector<Case> cases = {
        {"rewrite_rule",
         {{"config", "url.ssh://git@evil/.insteadOf", "ssh://git@fakehost/"}},
         "KEY",
         false,
         SyncError(Kind::UnsafeTransport),
         false},
        {"url_not_ssh",
         {{"remote", "set-url", "origin", "https://host/notes.git"}},
         "KEY",
         false,
         SyncError(Kind::UnsafeTransport),
         false},
        {"key_changed",
         {},
         "NEW KEY",
         false,
         SyncError::other("managed key changed after its credential check"),
         false},
        {"identity_changed",
         {{"config", "branch.main.rebase", "false"}},
         "KEY",
         true,
         SyncError(Kind::UnsafeTransport),
         true},
    };
    // Gives the step something to push. As no case gets through to the remote, this commit stays
    // pending for all of them.
    ours.write("mine.md", "ours\n");
    ours.commit_all("ours");
    auto before = remote_head();
    for (const auto& c : cases) {
        auto pin = settings.folder / "git-connections" / "conn.identity";
        // Clears the pin a previous case may have left, so that only cases asking for one run with
        // it.
        std::filesystem::remove(pin);
        if (c.pin_identity) {
            auto id = keys::identity(ours.dir(), url, "KEY");
            ASSERT_TRUE(id) << c.name;
            write_file(pin, *id);
        }
        // The order is the point of the test: pin, check, then change the configuration and key,
        // then run the step with the environment that was checked earlier.
        auto env = checked_env();
        for (const auto& command : c.git) ours.git(command);
        write_file(settings.folder / "git-keys" / "conn", c.key_now);
        test::FakeSsh ssh;

        EXPECT_EQ(tick_once(ours.dir(), env, false, &guard, settings),
                  SyncResult<TickOutcome>(std::unexpected(c.expected)))
            << c.name;
        // The fake ssh logs the remote command, so git-upload-pack in the log means a fetch was
        // started, and git-receive-pack would mean a push.
        EXPECT_EQ(ssh.logged().find("git-upload-pack") != std::string::npos, c.fetches)
            << c.name << "\n"
            << ssh.logged();
        EXPECT_EQ(ssh.logged().find("git-receive-pack"), std::string::npos) << c.name;
        EXPECT_EQ(remote_head(), before) << c.name;
        EXPECT_TRUE(temp_is_empty()) << c.name;

        // Undoes the case for the next one. Config entries are unset by their key, command[1]; a
        // changed remote URL is no config command here and is put back by the unconditional reset
        // below.
        for (const auto& command : c.git) {
            if (command[0] == "config") ours.git({"config", "--unset", command[1]});
        }
        ours.git({"remote", "set-url", "origin", url});
        write_file(settings.folder / "git-keys" / "conn", "KEY");
    }
}

}  // namespace
}  // namespace tw::server::revisions::sync
