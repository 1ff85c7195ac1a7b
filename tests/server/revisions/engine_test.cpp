#include "server/revisions/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "server-common/revision.hpp"
#include "server-common/strict_json.hpp"
#include "server/async/runtime.hpp"
#include "server/fs_guard.hpp"
#include "server/revisions/engine_inner.hpp"
#include "server/revisions/store.hpp"
#include "support/git_remote.hpp"
#include "support/git_repo.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tw::server::revisions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Pure functions --------------------------------------------------------

struct StateCase {
    SyncState state;
    std::string json;
};

class SyncStateJsonTest : public testing::TestWithParam<StateCase> {};

TEST_P(SyncStateJsonTest, TaggedByState) {
    EXPECT_EQ(common::json::to_compact(sync_state_to_json(GetParam().state)), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    States, SyncStateJsonTest,
    testing::Values(
        StateCase{SyncIdle{}, R"({"state":"idle"})"},
        StateCase{SyncRunning{}, R"({"state":"syncing"})"},
        StateCase{SyncConflicted{{"a.md", "b/c.md"}},
                  R"({"state":"conflicted","paths":["a.md","b/c.md"]})"},
        StateCase{SyncPaused{"Sync is paused"}, R"({"state":"paused","reason":"Sync is paused"})"},
        StateCase{SyncFailed{"Other", "denied"},
                  R"({"state":"error","kind":"Other","message":"denied"})"},
        StateCase{SyncFailed{"AuthFailed", ""}, R"({"state":"error","kind":"AuthFailed"})"}));

EventOrigin user_origin(std::optional<std::string> name, std::optional<std::string> email) {
    EventOrigin origin;
    origin.kind = EventOriginKind::User;
    origin.displayName = std::move(name);
    origin.email = std::move(email);
    return origin;
}

TEST(AttributionFor, NamesTheAuthorOfAnOrigin) {
    EventOrigin external;
    external.displayName = "Ann";
    struct Case {
        std::string name;
        std::optional<EventOrigin> origin;
        Attribution expected;
    };
    const std::vector<Case> cases = {
        {"no origin", std::nullopt, Attribution::external()},
        {"external origin with a name", external, Attribution::external()},
        {"display name", user_origin("Ann", std::nullopt), Attribution::user("Ann", std::nullopt)},
        {"display name and e-mail", user_origin("Ann", "a@x.org"),
         Attribution::user("Ann", "a@x.org")},
        {"e-mail local part trimmed", user_origin(std::nullopt, "  ann.lee @x.org"),
         Attribution::user("ann.lee", "  ann.lee @x.org")},
        {"e-mail without @", user_origin(std::nullopt, "ann"), Attribution::user("ann", "ann")},
        {"e-mail starting with @", user_origin(std::nullopt, "@x.org"),
         Attribution::unnamed_user()},
        {"nothing", user_origin(std::nullopt, std::nullopt), Attribution::unnamed_user()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine::attribution_for(c.origin), c.expected);
    }
}

TEST(IdentityFor, SynthesisesAddressesFromLowerCasedNames) {
    test::TempDir dir;
    auto engine =
        RevisionEngine::start(std::make_shared<RevisionStore>(dir.path(), std::nullopt, false,
                                                              common::RevisionsMode::Managed),
                              std::nullopt, 30s, 300s, 3600s, 60s, std::nullopt);
    struct Case {
        Attribution who;
        AuthorIdentity expected;
    };
    const std::vector<Case> cases = {
        {Attribution::user("Ann", "ann@x.org"), {"Ann", "ann@x.org"}},
        {Attribution::user("Page Writer", std::nullopt),
         {"Page Writer", "page-writer@tarnwick.invalid"}},
        {Attribution::user("A  B", std::nullopt), {"A  B", "a--b@tarnwick.invalid"}},
        {Attribution::user("ÉMILE\u00a0Zoë\tX", std::nullopt),
         {"ÉMILE\u00a0Zoë\tX", "émile-zoë-x@tarnwick.invalid"}},
        {Attribution::external(), {"External", "external@tarnwick.invalid"}},
        {Attribution::app(), {"Tarnwick", "tarnwick@tarnwick.invalid"}},
        {Attribution::unnamed_user(), {"Tarnwick", "tarnwick@tarnwick.invalid"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine->inner()->identity_for(c.who), c.expected) << c.expected.name;
    }
}

TEST(SyncErrorTexts, RedactSampleAndDescribe) {
    struct Redact {
        std::string in;
        std::string out;
    };
    const std::vector<Redact> redactions = {
        {"fatal: https://ann:s3cret@host.org/r.git failed",
         "fatal: https://[redacted]@host.org/r.git failed"},
        {"ssh://ann@host:22/r and http://b@c",
         "ssh://[redacted]@host:22/r and http://[redacted]@c"},
        {"https://host.org/a@b", "https://host.org/a@b"},
        {"no url here @all", "no url here @all"},
        {"x://u:p@h\u00a0tail@y", "x://[redacted]@h\u00a0tail@y"},
    };
    for (const auto& r : redactions) EXPECT_EQ(engine::redact_credentials(r.in), r.out);

    EXPECT_EQ(engine::sample({"a", "b", "c"}), "a, b, c");
    EXPECT_EQ(engine::sample({"a", "b", "c", "d", "e"}), "a, b, c, +2 more");

    using Kind = sync::SyncError::Kind;
    EXPECT_EQ(engine::describe_sync_error(sync::SyncError::other("https://u:p@h/x")),
              std::make_pair(std::string("Other"), std::string("https://[redacted]@h/x")));
    EXPECT_EQ(engine::describe_sync_error(Kind::PushRejected),
              std::make_pair(std::string("PushRejected"), std::string()));

    const std::vector<std::pair<std::uint32_t, std::int64_t>> backoffs = {
        {1, 120}, {2, 240}, {3, 480}, {5, 1920}, {6, 3600}, {40, 3600}};
    for (auto [n, s] : backoffs) EXPECT_EQ(engine::backoff(n).count(), s) << n;
}

TEST(NextDeadline, EarliestDueTimeAndNeverBelowOneMillisecond) {
    const auto now = std::chrono::steady_clock::now();
    EngineState state;
    state.last_sweep = now - 10s;
    EXPECT_EQ(engine::next_deadline(state, 30s, 300s, 3600s, std::nullopt, now), 3590s);
    EXPECT_EQ(engine::next_deadline(state, 30s, 300s, 3600s, 5s, now), 5s);
    state.first_change = now - 290s;
    state.last_change = now - 5s;
    EXPECT_EQ(engine::next_deadline(state, 30s, 300s, 3600s, std::nullopt, now), 10s);
    state.first_change = now - 400s;
    EXPECT_EQ(engine::next_deadline(state, 30s, 300s, 3600s, std::nullopt, now), 1ms);
}

// ---- The engine on a managed repository -------------------------------------

// A monotonic clock that a test moves forward.
struct TestClock {
    std::shared_ptr<std::atomic<std::int64_t>> offset =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::function<FsGuard::TimePoint()> function() const {
        return [offset = offset] {
            return FsGuard::Clock::now() + std::chrono::nanoseconds(offset->load());
        };
    }
    void advance(std::chrono::nanoseconds d) { offset->fetch_add(d.count()); }
};

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

class EngineTest : public testing::Test {
  protected:
    test::GitIsolation isolation;
    test::TempDir dir;
    fs::path space = dir.path() / "space";
    TestClock clock;
    std::shared_ptr<FsGuard> guard = std::make_shared<FsGuard>(clock.function());
    std::shared_ptr<FsEventChannel> events = std::make_shared<FsEventChannel>(256);
    std::shared_ptr<RevisionEngine> engine;

    void SetUp() override { fs::create_directories(space); }

    void start(std::optional<SyncSettings> settings = std::nullopt,
               common::RevisionsMode mode = common::RevisionsMode::Managed) {
        auto store = RevisionStore::open(space, mode);
        ASSERT_TRUE(store);
        engine = RevisionEngine::start_internal(store, events->subscribe(), 30s, 300s, 3600s, 60s,
                                                std::move(settings), guard);
    }

    void write(const std::string& name, std::string_view content) {
        fs::create_directories((space / name).parent_path());
        std::ofstream(space / name, std::ios::binary) << content;
    }

    // Sends one event and waits until the event thread has recorded it.
    void send(FsEvent event) {
        const auto before = engine->status_version();
        events->send(std::move(event));
        ASSERT_TRUE(eventually([&] { return engine->status_version() > before; }));
    }
    void save(const std::string& name, std::optional<EventOrigin> origin) {
        write(name, "text of " + name + " " + std::to_string(++saves_) + "\n");
        FsEvent event;
        event.name = name;
        event.origin = std::move(origin);
        send(std::move(event));
    }
    void advance(std::chrono::nanoseconds d) {
        clock.advance(d);
        engine->inner()->wake();
    }

    std::string git(std::vector<std::string> args) const {
        args.insert(args.begin(), {"git", "-C", space.string()});
        return test::run_process(args).out;
    }
    int commits() const {
        auto out = test::run_process({"git", "-C", space.string(), "rev-list", "--count", "HEAD"});
        return out.exit_code == 0 ? std::stoi(out.out) : 0;
    }
    bool wait_for_commits(int n) {
        return eventually([&] { return commits() >= n; });
    }
    // The commits as "author <email>|committer|subject" followed by their
    // files, one block per commit, sorted, so that groups committed in any
    // order compare equal.
    std::vector<std::string> log(int last) const {
        std::string text = git(
            {"log", "-n", std::to_string(last), "--format=%x01%an <%ae>|%cn|%s", "--name-only"});
        std::vector<std::string> blocks;
        std::stringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with('\x01')) {
                blocks.push_back(line.substr(1));
            } else if (!line.empty() && !blocks.empty()) {
                blocks.back() += " " + line;
            }
        }
        std::ranges::sort(blocks);
        return blocks;
    }

  private:
    int saves_ = 0;
};

const EventOrigin kAnn = user_origin("Ann", "ann@x.org");
const EventOrigin kBob = user_origin("Bob", std::nullopt);

// One scripted session: what happens, then the commits it must leave.
struct Step {
    enum Kind { Save, Delete, Rescan, WriteOnly, Advance, AwaitCommits, Drop } kind;
    std::string name;
    std::optional<EventOrigin> origin;
    std::chrono::seconds by{0};
    int commits = 0;  // AwaitCommits
};
Step save_step(std::string name, std::optional<EventOrigin> origin) {
    return {Step::Save, std::move(name), std::move(origin), 0s, 0};
}
Step delete_step(std::string name, std::optional<EventOrigin> origin) {
    return {Step::Delete, std::move(name), std::move(origin), 0s, 0};
}
Step write_only_step(std::string name) { return {Step::WriteOnly, std::move(name), {}, 0s, 0}; }
Step advance_step(std::chrono::seconds by) { return {Step::Advance, "", {}, by, 0}; }
Step await_step(int commits) { return {Step::AwaitCommits, "", {}, 0s, commits}; }
Step rescan_step() { return {Step::Rescan, "", {}, 0s, 0}; }
Step drop_step() { return {Step::Drop, "", {}, 0s, 0}; }
struct SessionCase {
    std::string name;
    std::vector<Step> steps;
    int commits_before_end;  // none of the expected commits may exist before the last step
    std::vector<std::string> log;
};

class EngineSessionTest : public EngineTest, public testing::WithParamInterface<SessionCase> {};

TEST_P(EngineSessionTest, CommitsPerAuthorAfterTheDebounce) {
    const auto& c = GetParam();
    start();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        if (i + 1 == c.steps.size()) {
            ASSERT_EQ(commits(), c.commits_before_end) << "too early";
        }
        switch (step.kind) {
            case Step::Save:
                save(step.name, step.origin);
                break;
            case Step::Delete: {
                fs::remove(space / step.name);
                FsEvent event;
                event.name = step.name;
                event.action = FsAction::Delete;
                event.origin = step.origin;
                send(std::move(event));
                break;
            }
            case Step::Rescan:
                events->send(FsEvent::resync());
                // A rescan raises no version; the save after it proves it ran.
                save("zz-marker.txt", kAnn);
                break;
            case Step::AwaitCommits:
                ASSERT_TRUE(wait_for_commits(step.commits));
                break;
            case Step::WriteOnly:
                write(step.name, "written outside\n");
                break;
            case Step::Advance:
                advance(step.by);
                break;
            case Step::Drop:
                engine.reset();
                break;
        }
    }
    const int expected = c.commits_before_end + static_cast<int>(c.log.size());
    ASSERT_TRUE(wait_for_commits(expected));
    EXPECT_EQ(log(static_cast<int>(c.log.size())), c.log);
    EXPECT_EQ(commits(), expected);
}

std::vector<Step> saves_every_ten_seconds() {
    std::vector<Step> steps = {save_step("a.md", kAnn)};
    for (int i = 0; i < 29; ++i) {
        steps.push_back(advance_step(10s));
        steps.push_back(save_step("a.md", kAnn));
    }
    steps.push_back(advance_step(10s));
    return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineSessionTest,
    testing::Values(
        SessionCase{"two users on one file",
                    {save_step("a.md", kAnn), save_step("a.md", kBob), advance_step(30s)},
                    0,
                    {"Bob <bob@tarnwick.invalid>|Tarnwick|Create a.md a.md"}},
        SessionCase{
            "a rescan keeps the user",
            {save_step("a.md", kAnn), write_only_step("b.md"), rescan_step(), advance_step(30s)},
            0,
            {"Ann <ann@x.org>|Tarnwick|Create 2 files a.md zz-marker.txt",
             "External <external@tarnwick.invalid>|Tarnwick|Create b.md b.md"}},
        SessionCase{"a single save waits for the quiet time",
                    {save_step("a.md", kAnn), advance_step(29s), advance_step(1s)},
                    0,
                    {"Ann <ann@x.org>|Tarnwick|Create a.md a.md"}},
        SessionCase{"saves without pause wait for the maximum age",
                    saves_every_ten_seconds(),
                    0,
                    {"Ann <ann@x.org>|Tarnwick|Create a.md a.md"}},
        SessionCase{"two authors give two commits",
                    {save_step("b.md", kAnn), save_step("B.md", kAnn), save_step("c.md", kBob),
                     save_step("d/e.md", kAnn), advance_step(30s)},
                    0,
                    {"Ann <ann@x.org>|Tarnwick|Create 3 pages B.md b.md d/e.md",
                     "Bob <bob@tarnwick.invalid>|Tarnwick|Create c.md c.md"}},
        SessionCase{"an unnamed user commits as the application",
                    {save_step("a.md", user_origin(std::nullopt, "@x.org")),
                     save_step("b.md", std::nullopt), advance_step(30s)},
                    0,
                    {"External <external@tarnwick.invalid>|Tarnwick|Create b.md b.md",
                     "Tarnwick <tarnwick@tarnwick.invalid>|Tarnwick|Create a.md a.md"}},
        SessionCase{"a deletion is committed like a change",
                    {save_step("a.md", kAnn), advance_step(30s), await_step(1),
                     delete_step("a.md", kBob), advance_step(30s)},
                    1,
                    {"Bob <bob@tarnwick.invalid>|Tarnwick|Delete a.md a.md"}},
        SessionCase{"dropping the engine commits what is pending",
                    {save_step("a.md", kAnn), drop_step()},
                    0,
                    {"Ann <ann@x.org>|Tarnwick|Create a.md a.md"}}),
    [](const testing::TestParamInfo<SessionCase>& info) {
        std::string name;
        for (char ch : info.param.name)
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST_F(EngineTest, LastHandleDroppedOnAnIoWorkerIsReleasedOnTheBlockingPool) {
    start();
    save("a.md", kAnn);
    async::Runtime runtime({.workers = 1, .name = "tw-test", .blocking_threads = 1});
    // The pool's only thread waits until the test lets it go.
    std::promise<void> go;
    boost::asio::post(runtime.blocking().executor(),
                      [ready = go.get_future()]() mutable { ready.wait(); });
    std::promise<int> seen;
    boost::asio::post(runtime.at(0), [&, handle = std::move(engine)]() mutable {
        handle.reset();
        seen.set_value(commits());
    });
    EXPECT_EQ(seen.get_future().get(), 0) << "the release ran on the I/O worker";
    go.set_value();
    runtime.stop();
    EXPECT_EQ(log(1), std::vector<std::string>{"Ann <ann@x.org>|Tarnwick|Create a.md a.md"});
}

TEST_F(EngineTest, InitialSnapshotCommitsTheFilesOfARepositoryWithoutHead) {
    write("a.md", "a\n");
    write("sub/b.md", "b\n");
    start();
    ASSERT_TRUE(wait_for_commits(1));
    EXPECT_EQ(log(1), std::vector<std::string>{
                          "Tarnwick <tarnwick@tarnwick.invalid>|Tarnwick|Initial space snapshot "
                          "a.md sub/b.md"});
}

TEST_F(EngineTest, FailedGroupIsReportedOnceAndStaysPending) {
    start();
    save("a.md", kAnn);
    ASSERT_TRUE(engine->inner()->commit_now());
    const fs::path merge_head = space / ".git" / "MERGE_HEAD";
    std::ofstream(merge_head) << git({"rev-parse", "HEAD"});

    test::LogCapture capture;
    save("b.md", kBob);
    EXPECT_FALSE(engine->inner()->commit_now());
    save("c.md", kBob);
    EXPECT_FALSE(engine->inner()->commit_now());
    fs::remove(merge_head);
    EXPECT_TRUE(engine->inner()->commit_now());

    const std::string warning =
        "History auto-commit skipped: merge in progress; auto-commit paused";
    EXPECT_EQ(std::ranges::count(capture.lines(), warning), 1) << capture.text();
    EXPECT_EQ(log(1), std::vector<std::string>{
                          "Bob <bob@tarnwick.invalid>|Tarnwick|Create 2 pages b.md c.md"});
    // A later failure is reported again once a group has succeeded.
    std::ofstream(merge_head) << git({"rev-parse", "HEAD"});
    save("d.md", kBob);
    EXPECT_FALSE(engine->inner()->commit_now());
    EXPECT_EQ(std::ranges::count(capture.lines(), warning), 2);
    fs::remove(merge_head);
}

TEST_F(EngineTest, SweepCommitsWhatTheWatcherMissedUnlessChangesArePending) {
    start();
    save("a.md", kAnn);
    ASSERT_TRUE(engine->inner()->commit_now());
    write("missed.md", "never reported\n");
    save("pending.md", kAnn);

    test::LogCapture capture;
    EXPECT_FALSE(engine->inner()->sweep());
    EXPECT_EQ(capture.text(), "");
    ASSERT_TRUE(engine->inner()->commit_now());
    write("missed.md", "changed again\n");
    EXPECT_TRUE(engine->inner()->sweep());
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"History sweep found 1 uncommitted change(s) the watcher "
                                       "never reported (missed.md); committing"});
    EXPECT_EQ(log(1), std::vector<std::string>{"External <external@tarnwick.invalid>|Tarnwick|"
                                               "Periodic sweep missed.md"});
}

// A process killed between "git add" and "git commit" leaves its lock, its
// staged entries and files it never committed (its pending list died with
// it). The next engine commits those files at once, and the next user's
// commit holds only that user's file.
TEST_F(EngineTest, RestartAfterACrashDuringACommit) {
    test::RepoBuilder repo(space);
    repo.write("a.md", "a\n");
    repo.commit_all("start");
    write("saved-before.md", "saved before the kill\n");
    write("staged.md", "staged for a commit that never came\n");
    git({"add", "staged.md", "saved-before.md"});
    write(".git/index.lock", "");

    test::LogCapture capture;
    start();
    EXPECT_FALSE(fs::exists(space / ".git/index.lock"));
    EXPECT_EQ(log(1), std::vector<std::string>{"External <external@tarnwick.invalid>|Tarnwick|"
                                               "Periodic sweep saved-before.md staged.md"});
    save("after.md", kAnn);
    ASSERT_TRUE(engine->inner()->commit_now());
    EXPECT_EQ(log(1),
              std::vector<std::string>{"Ann <ann@x.org>|Tarnwick|Create after.md after.md"});
}

TEST_F(EngineTest, ManualSnapshotCommitsPendingByAuthorThenTheRest) {
    start();
    save("a.md", kAnn);
    write("other.md", "other\n");
    auto made = engine->snapshot_now();
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(*made);
    EXPECT_EQ(log(2),
              (std::vector<std::string>{
                  "Ann <ann@x.org>|Tarnwick|Create a.md a.md",
                  "Tarnwick <tarnwick@tarnwick.invalid>|Tarnwick|Manual snapshot other.md"}));
    auto again = engine->snapshot_now();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

TEST_F(EngineTest, StoreOutsideAutoCommitModeOnlyAnswers) {
    test::RepoBuilder repo(space);
    repo.write("a.md", "a\n");
    repo.commit_all("base");
    start(std::nullopt, common::RevisionsMode::Unmanaged);
    events->send(FsEvent{});
    repo.write("a.md", "changed\n");
    engine->inner()->record("a.md", Attribution::external(), true);
    EXPECT_FALSE(engine->inner()->commit_now());
    EXPECT_EQ(engine->snapshot_now(),
              std::unexpected(std::string("revisions are not managed for this space")));
    engine.reset();
    EXPECT_EQ(repo.commit_count(), 1);
}

TEST_F(EngineTest, StatusWithoutSettingsIsDisabledWithoutCounts) {
    start();
    save("a.md", kAnn);
    ASSERT_TRUE(engine->inner()->commit_now());
    save("b.md", kAnn);
    engine->request_sync();
    EXPECT_EQ(engine->inner()->sync_now(false), sync::TickOutcome(sync::Idle{}));
    const std::string json = common::json::to_compact(engine::to_json(engine->sync_snapshot()));
    const auto version = engine->status_version();
    EXPECT_EQ(
        json,
        R"({"sync":{"state":"idle"},"lastAttempt":null,"lastSuccess":null,"version":)" +
            std::to_string(version) +
            R"(,"enabled":false,"paused":false,"pending":null,"incoming":null,"dirty":true})");
}

// ---- Sync with a git remote --------------------------------------------------

class EngineSyncTest : public EngineTest {
  protected:
    test::GitRemote remote{dir.path() / "net"};
    SyncSettings settings{dir.path() / "settings", "space", std::nullopt, false, false};

    void SetUp() override {
        fs::remove_all(space);
        auto repo = remote.clone("space");
        fs::rename(repo.dir(), space);
        test::RepoBuilder ours(space, false);
        ours.write("base.md", "base\n");
        ours.commit_all("base");
        ours.git({"push", "-q", "-u", "origin", "HEAD:main"});
        ours.git({"config", "tarnwick.managed", "true"});
    }

    std::string remote_log() const {
        return test::run_process(
                   {"git", "-C", remote.bare().string(), "log", "-1", "--format=%an|%s", "main"})
            .out;
    }
};

TEST_F(EngineSyncTest, RequestedRunCommitsPushesAndAnnouncesIdleOnce) {
    start(settings);
    auto states = engine->subscribe_sync_states();
    save("a.md", kAnn);
    engine->request_sync();
    ASSERT_TRUE(eventually([&] { return engine->sync_snapshot().last_success.has_value(); }));
    EXPECT_EQ(remote_log(), "Ann|Create a.md\n");
    EXPECT_EQ(states.try_recv(), SyncState(SyncIdle{}));
    EXPECT_EQ(states.try_recv().error().kind, async::RecvError::Kind::Empty);

    const auto snapshot = engine->sync_snapshot();
    EXPECT_TRUE(snapshot.enabled);
    EXPECT_EQ(snapshot.pending, 0u);
    EXPECT_EQ(snapshot.incoming, 0u);
    EXPECT_FALSE(snapshot.dirty);
    const auto keys = engine::to_json(snapshot);
    std::vector<std::string> names;
    for (const auto& [key, value] : keys.items()) names.push_back(key);
    EXPECT_EQ(names,
              (std::vector<std::string>{"sync", "lastAttempt", "lastSuccess", "version", "enabled",
                                        "paused", "pending", "incoming", "dirty"}));
    // A save makes the pending count unknown: the next query raises the
    // version although the counts are the same.
    const auto quiet = engine->sync_snapshot().version;
    EXPECT_EQ(engine->sync_snapshot().version, quiet);
    engine->notify_file_saved();
    EXPECT_EQ(engine->sync_snapshot().version, quiet + 2);
}

TEST_F(EngineSyncTest, RepeatedAnnouncementsAreSentOnce) {
    // Paused: an announced conflict would otherwise start timed runs, whose
    // own state changes could come between the announcements and the checks.
    settings.paused = true;
    start(settings);
    auto states = engine->subscribe_sync_states();
    const auto before = engine->status_version();
    engine->inner()->set_sync_state(SyncConflicted{{"a.md"}});
    engine->inner()->set_sync_state(SyncConflicted{{"a.md"}});
    engine->inner()->set_sync_state_silent(SyncRunning{});
    EXPECT_EQ(engine->status_version(), before + 3);
    EXPECT_EQ(states.try_recv(), SyncState(SyncConflicted{{"a.md"}}));
    EXPECT_EQ(states.try_recv().error().kind, async::RecvError::Kind::Empty);
    EXPECT_EQ(engine->sync_state(), SyncState(SyncRunning{}));
    EXPECT_EQ(engine->last_broadcast_sync_state(), SyncState(SyncConflicted{{"a.md"}}));
}

TEST_F(EngineSyncTest, ThreeFailuresHoldTimedRunsBackForAtLeast480Seconds) {
    test::RepoBuilder(space, false).git({"remote", "set-url", "origin", "file:///nonexistent/r"});
    settings.interval = 1s;
    start(settings);
    // The first timed run is due at once; two more runs make three failures
    // (a run started while the first still ends answers Idle and is repeated).
    ASSERT_TRUE(eventually([&] { return engine->inner()->failure_count() == 1; }));
    while (engine->inner()->failure_count() < 3) engine->inner()->sync_now(false);
    EXPECT_TRUE(std::holds_alternative<SyncFailed>(engine->sync_state()));
    EXPECT_EQ(engine->inner()->sync_interval(60s), std::optional<std::chrono::nanoseconds>(480s));
    EXPECT_TRUE(engine->inner()->sync_should_wait_out_backoff());

    // Real time runs on beside the test's offset; 10 s of margin keep the
    // check free of races.
    advance(470s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(engine->inner()->failure_count(), 3u) << "ran before the back-off ended";
    EXPECT_TRUE(engine->inner()->sync_should_wait_out_backoff());
    advance(12s);
    EXPECT_FALSE(engine->inner()->sync_should_wait_out_backoff());
    EXPECT_TRUE(eventually([&] { return engine->inner()->failure_count() == 4; }));
}

TEST_F(EngineSyncTest, PausedEngineNeverRuns) {
    settings.paused = true;
    settings.interval = 1s;
    start(settings);
    auto states = engine->subscribe_sync_states();
    EXPECT_EQ(engine->sync_state(), SyncState(SyncPaused{"Sync is paused"}));
    save("a.md", kAnn);
    engine->request_sync();
    EXPECT_EQ(engine->inner()->sync_now(false), sync::TickOutcome(sync::Idle{}));
    EXPECT_EQ(engine->inner()->sync_interval(60s), std::nullopt);
    const auto snapshot = engine->sync_snapshot();
    EXPECT_TRUE(snapshot.paused);
    EXPECT_TRUE(snapshot.enabled);
    EXPECT_EQ(snapshot.last_attempt, std::nullopt);
    EXPECT_EQ(snapshot.sync, SyncState(SyncPaused{"Sync is paused"}));
    EXPECT_EQ(states.try_recv().error().kind, async::RecvError::Kind::Empty);
    EXPECT_EQ(remote_log(), "Builder|base\n");
}

// ---- Conflict resolution on the server's guard -------------------------------

// A repository whose merge stopped with conflicts in notes/page.md (inside
// the space folder "notes") and top.md (outside it).
class EngineConflictTest : public testing::Test {
  protected:
    test::GitIsolation isolation;
    test::TempDir dir;
    test::RepoBuilder repo{dir.path() / "repo"};
    fs::path space = dir.path() / "repo" / "notes";
    std::shared_ptr<FsGuard> guard = std::make_shared<FsGuard>();
    std::shared_ptr<RevisionEngine> engine;
    auth::Actor actor{"ann", std::nullopt, "Ann", "ann@x.org", auth::kWriteAccess};

    void SetUp() override {
        auto side = [&](std::string_view text) {
            repo.write("notes/page.md", std::string("one\n") + std::string(text) + "\nthree\n");
            repo.write("top.md", std::string("top ") + std::string(text) + "\n");
            repo.commit_all(text);
        };
        side("base");
        repo.git({"checkout", "-q", "-b", "theirs"});
        side("theirs");
        repo.git({"checkout", "-q", "-"});
        side("ours");
        ASSERT_NE(repo.git_status({"merge", "-q", "theirs"}), 0);
        auto store = RevisionStore::open(space, common::RevisionsMode::Unmanaged);
        ASSERT_TRUE(store);
        engine = RevisionEngine::start_internal(store, std::nullopt, 30s, 300s, 3600s, 60s,
                                                std::nullopt, guard);
    }

    conflicts::Conflict listed(std::string_view path) {
        auto list = engine->conflicts();
        EXPECT_TRUE(list);
        for (const auto& c : list->conflicts)
            if (c.path == path) return c;
        ADD_FAILURE() << "not listed: " << path;
        return {};
    }
    conflicts::ResolveRequest local_side(const conflicts::Conflict& c) {
        return {engine->conflicts()->generation, conflicts::Resolution::Local, c.content_revision};
    }
};

// In a repository the application commits to, the last resolution makes
// the merge commit; automatic commits go on after it.
TEST(EngineMergeCompletionTest, LastResolutionCompletesTheMerge) {
    test::GitIsolation isolation;
    test::TempDir dir;
    const fs::path space = dir.path() / "space";
    test::RepoBuilder repo(space);
    for (std::string_view side : {"base", "theirs", "ours"}) {
        if (side == "theirs") repo.git({"checkout", "-q", "-b", "theirs"});
        if (side == "ours") repo.git({"checkout", "-q", "-"});
        repo.write("a.md", "one\n" + std::string(side) + "\n");
        repo.write("b.md", "b " + std::string(side) + "\n");
        repo.commit_all(side);
    }
    ASSERT_NE(repo.git_status({"merge", "-q", "theirs"}), 0);
    auto store = RevisionStore::open(space, common::RevisionsMode::Managed);
    ASSERT_TRUE(store && store->managed());
    auto engine = RevisionEngine::start(store, std::nullopt, 30s, 300s, 3600s, 60s, std::nullopt);
    const auth::Actor ann{"ann", std::nullopt, "Ann", "ann@x.org", auth::kWriteAccess};

    for (int left = 2; left > 0; --left) {
        ASSERT_TRUE(fs::exists(space / ".git/MERGE_HEAD"));
        auto list = engine->conflicts();
        ASSERT_TRUE(list && list->conflicts.size() == static_cast<std::size_t>(left));
        const auto& first = list->conflicts.front();
        auto resolved = engine->resolve_conflict(
            first.id, {list->generation, conflicts::Resolution::Local, first.content_revision},
            ann);
        ASSERT_TRUE(resolved);
    }
    EXPECT_FALSE(fs::exists(space / ".git/MERGE_HEAD"));
    // A merge commit (two parents) by the resolver, who is named in it.
    const auto head = repo.git({"log", "-1", "--format=%an|%P|%(trailers:only,unfold)"});
    EXPECT_TRUE(head.starts_with("Ann|")) << head;
    EXPECT_NE(head.find(' '), std::string::npos) << head;
    EXPECT_NE(head.find("Resolved-by: Ann <ann@x.org>"), std::string::npos) << head;

    repo.write("c.md", "after the merge\n");
    engine->inner()->record("c.md", Attribution::user("Ann", "ann@x.org"), true);
    EXPECT_TRUE(engine->inner()->commit_now());
}

TEST_F(EngineConflictTest, ResolutionIsExpectedUnderTheSpacePath) {
    const auto page = listed("notes/page.md");
    auto resolved = engine->resolve_conflict(page.id, local_side(page), actor);
    ASSERT_TRUE(resolved);
    const std::string hash = common::sha256_hex("one\nours\nthree\n");
    auto expected = guard->lookup_expected_write("page.md", hash);
    ASSERT_TRUE(expected);
    EXPECT_EQ(expected->actor, actor);
    EXPECT_EQ(expected->source, "git-conflict-resolution");
    EXPECT_FALSE(guard->latest_expected_write_for_path("notes/page.md"));

    // A conflict outside the space folder records nothing.
    const auto top = listed("top.md");
    ASSERT_TRUE(engine->resolve_conflict(top.id, local_side(top), actor));
    EXPECT_FALSE(guard->latest_expected_write_for_path("top.md"));
    EXPECT_FALSE(guard->latest_expected_write_for_path("../top.md"));
}

TEST_F(EngineConflictTest, FileApiWriterWaitsForTheResolution) {
    const auto page = listed("notes/page.md");
    const auto request = local_side(page);
    // git stops inside the resolution, after its revision check, until told
    // to go on.
    const fs::path mark = dir.path() / "inside";
    const fs::path release = dir.path() / "release";
    test::FakeGit fake(
        "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = update-index ]; then\n"
        "    touch '" +
        mark.string() + "'\n    while [ ! -e '" + release.string() +
        "' ]; do sleep 0.02; done\n  fi\ndone\nexec /usr/bin/git \"$@\"\n");
    std::thread resolver([&] { EXPECT_TRUE(engine->resolve_conflict(page.id, request, actor)); });
    ASSERT_TRUE(eventually([&] { return fs::exists(mark); }));

    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        auto lock = guard->lock_for_write("page.md");
        std::ofstream(space / "page.md") << "the user's edit\n";
        wrote = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(wrote.load()) << "a file-API write ran inside the resolution";
    std::ofstream(release) << "";
    resolver.join();
    writer.join();
    std::ifstream in(space / "page.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "the user's edit\n");
}

}  // namespace
}  // namespace tw::server::revisions
