#include "server/revisions/sync_step.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "server/fs_guard.hpp"
#include "server/revisions/store.hpp"
#include "support/git_remote.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tw::server::revisions::sync {
namespace {

using Kind = SyncError::Kind;

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A bare remote holding one commit on "main", and two clones of it.
class SyncStepTest : public testing::Test {
  protected:
    test::GitIsolation isolation;
    test::TempDir dir;
    test::GitRemote remote{dir.path() / "net"};
    test::RepoBuilder ours = seeded_clone();
    test::RepoBuilder theirs = remote.clone("theirs");
    FsGuard guard;

    test::RepoBuilder seeded_clone() {
        auto repo = remote.clone("ours");
        repo.write("page.md", "base\n");
        repo.commit_all("base");
        repo.git({"push", "-q", "-u", "origin", "HEAD:main"});
        return repo;
    }

    // Commits a change in `repo` and pushes it; answers the commit id.
    std::string push_change(const test::RepoBuilder& repo, std::string_view file,
                            std::string_view text) {
        repo.git({"pull", "-q", "--no-rebase", "origin", "main"});
        repo.write(file, text);
        repo.commit_all("change");
        repo.git({"push", "-q", "origin", "HEAD:main"});
        return trimmed(repo.git({"rev-parse", "HEAD"}));
    }

    std::string head(const test::RepoBuilder& repo, std::string rev = "HEAD") const {
        return trimmed(repo.git({"rev-parse", rev}));
    }
    std::string remote_head() const {
        return trimmed(
            test::run_process({"git", "-C", remote.bare().string(), "rev-parse", "main"}).out);
    }

    SyncResult<TickOutcome> tick(const test::RepoBuilder& repo,
                                 const std::optional<RemoteSettings>& settings = std::nullopt,
                                 bool allow = false) {
        auto result = tick_guarded(repo.dir(), {}, allow, &guard, settings);
        // The gate is never held past the step.
        std::unique_lock<WriteGate> gate(guard.write_gate(), std::try_to_lock);
        EXPECT_TRUE(gate.owns_lock());
        return result;
    }

    // After a push the remote-tracking branch and FETCH_HEAD name the commit.
    void expect_push_recorded(const test::RepoBuilder& repo) {
        auto commit = head(repo);
        EXPECT_EQ(remote_head(), commit);
        EXPECT_EQ(head(repo, "refs/remotes/origin/main"), commit);
        EXPECT_EQ(read(repo.dir() / ".git/FETCH_HEAD"), commit + "\t\tTarnwick sync\n");
    }
};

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

TEST_F(SyncStepTest, PushWithoutMergeTargetSetsTheUpstream) {
    test::RepoBuilder fresh(dir.path() / "fresh");
    fresh.git({"symbolic-ref", "HEAD", "refs/heads/main"});
    fresh.git({"remote", "add", "origin", remote.url()});
    fresh.git({"fetch", "-q", "origin"});
    fresh.git({"reset", "-q", "--hard", "origin/main"});
    fresh.write("new.md", "new\n");
    fresh.commit_all("new");
    ASSERT_NE(fresh.git_status({"config", "--get", "branch.main.merge"}), 0);

    EXPECT_EQ(tick(fresh), TickOutcome(Pushed{}));
    expect_push_recorded(fresh);
    EXPECT_EQ(fresh.git({"config", "--get", "branch.main.merge"}), "refs/heads/main\n");
}

TEST_F(SyncStepTest, MissingRemoteBranchIsCreatedOrIdle) {
    test::GitRemote empty(dir.path() / "empty");
    auto blank = empty.clone("blank");
    EXPECT_EQ(tick(blank), TickOutcome(Idle{}));

    blank.write("a.md", "a\n");
    blank.commit_all("first");
    EXPECT_EQ(tick(blank), TickOutcome(Pushed{}));
    EXPECT_EQ(
        trimmed(test::run_process({"git", "-C", empty.bare().string(), "rev-parse", "main"}).out),
        head(blank));
}

TEST_F(SyncStepTest, FastForwardIsMergedWithoutPush) {
    auto pushed = push_change(theirs, "other.md", "theirs\n");
    EXPECT_EQ(tick(ours), TickOutcome(Merged{}));
    EXPECT_EQ(head(ours), pushed);
    EXPECT_EQ(remote_head(), pushed);
}

TEST_F(SyncStepTest, DivergedHistoriesAreMergedAndPushed) {
    push_change(theirs, "other.md", "theirs\n");
    ours.write("mine.md", "ours\n");
    ours.commit_all("ours");

    EXPECT_EQ(tick(ours), TickOutcome(MergedAndPushed{}));
    expect_push_recorded(ours);
    EXPECT_EQ(ours.git({"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
              "Tarnwick <" + committer_email() + ">|Tarnwick <" + committer_email() + ">\n");
    EXPECT_EQ(ours.git({"rev-list", "--count", "--merges", "HEAD"}), "1\n");
    EXPECT_EQ(ours.head_files(), (std::vector<std::string>{"mine.md", "other.md", "page.md"}));
}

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

// A post-merge hook that moves the remote right after the step's merge, so
// the push that follows is rejected; `times` limits how often it does so.
void move_remote_after_merges(const test::RepoBuilder& repo, const test::RepoBuilder& mover,
                              const std::filesystem::path& counter, int times) {
    repo.hook("post-merge",
              "#!/bin/sh\n"
              "unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_PREFIX\n"
              "echo x >> '" +
                  counter.string() +
                  "'\n"
                  "[ $(wc -l < '" +
                  counter.string() + "') -gt " + std::to_string(times) +
                  " ] && exit 0\n"
                  "cd '" +
                  mover.dir().string() +
                  "' || exit 1\n"
                  "git pull -q --no-rebase origin main >&2\n"
                  "date +%N >> moved.md && git add moved.md >&2\n"
                  "git -c user.name=M -c user.email=m@example.invalid commit -qm move "
                  ">&2\n"
                  "git push -q origin HEAD:main >&2\n");
}

TEST_F(SyncStepTest, RejectedPushIsRetriedOnce) {
    auto counter = dir.path() / "merges";
    move_remote_after_merges(ours, theirs, counter, 1);
    push_change(theirs, "other.md", "theirs\n");
    ours.write("mine.md", "ours\n");
    ours.commit_all("ours");
    auto retried = tick(ours);
    EXPECT_EQ(retried, TickOutcome(MergedAndPushed{})) << (retried ? "" : retried.error().debug());
    EXPECT_EQ(remote_head(), head(ours));
    EXPECT_EQ(trimmed(read(counter)), "x\nx");

    // A second rejection is the answer.
    std::filesystem::remove(counter);
    move_remote_after_merges(ours, theirs, counter, 2);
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
    test::RepoBuilder stranger = make_stranger();
    RemoteSettings settings{dir.path() / "settings", "conn", false};
    std::filesystem::path consent = settings.folder / "git-connections" / "conn.consent";

    test::RepoBuilder make_stranger() {
        test::RepoBuilder repo(dir.path() / "stranger");
        repo.git({"symbolic-ref", "HEAD", "refs/heads/main"});
        repo.write("own.md", "own\n");
        repo.commit_all("own");
        repo.git({"remote", "add", "origin", remote.url()});
        return repo;
    }
    std::string consent_for(std::string_view local, std::string_view remote_id) {
        return R"({"localHead":")" + std::string(local) + R"(","remoteHead":")" +
               std::string(remote_id) + R"("})";
    }
};

TEST_F(UnrelatedTest, RefusedWithoutConsent) {
    EXPECT_EQ(tick(stranger, settings),
              SyncResult<TickOutcome>(std::unexpected(SyncError(Kind::UnrelatedHistories))));
    // Without settings only the allow flag counts.
    EXPECT_EQ(tick(stranger),
              SyncResult<TickOutcome>(std::unexpected(SyncError(Kind::UnrelatedHistories))));
    EXPECT_EQ(tick(stranger, std::nullopt, true), TickOutcome(MergedAndPushed{}));
}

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

TEST_F(UnrelatedTest, InvalidConsentIsNoConsentAndIsDeleted) {
    write_file(consent, "{not json");
    EXPECT_EQ(tick(stranger, settings),
              SyncResult<TickOutcome>(std::unexpected(SyncError(Kind::UnrelatedHistories))));
    EXPECT_FALSE(std::filesystem::exists(consent));
}

}  // namespace
}  // namespace tw::server::revisions::sync
