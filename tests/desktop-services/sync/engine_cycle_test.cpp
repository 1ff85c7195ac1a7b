// The full cycle and the single-path sync of the engine, over in-memory sides
// (and a folder that ignores letter case).
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "desktop-services/sync/engine.hpp"
#include "server-common/space/disk.hpp"
#include "support/log_capture.hpp"
#include "support/memory_space.hpp"
#include "support/sync_spaces.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::sync {
namespace {

using common::FileMeta;
using common::SpaceError;
using test::SpaceOp;

// Shared by files and baseline entries alike: a file put with this time and recorded as {kTime,
// kTime} counts as in step, so a test makes a change by using another time, such as kTime + 5.
constexpr std::int64_t kTime = 1000;

// Holds both sides, the stop flag and the baseline next to the engine built over them. The engine
// gets shared pointers, so a test can fill, hook and read the sides while a sync is running. The
// baseline goes by reference into each call and carries what one cycle learned into the next.
struct Engine {
    std::shared_ptr<test::MemorySpace> local = std::make_shared<test::MemorySpace>();
    std::shared_ptr<test::FakeSyncRemote> remote = std::make_shared<test::FakeSyncRemote>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    Baseline baseline;
    // Declared last and so destroyed first, while the baseline and the handles above still exist.
    std::unique_ptr<SpaceSync> engine;

    // The two predicates have the same type, so swapping them compiles without a word: a false
    // from may_sync leaves a path remote but recorded, a true from excluded drops it from the sync
    // and the baseline.
    explicit Engine(SpaceSync::PathPredicate may_sync = nullptr,
                    SpaceSync::PathPredicate excluded = nullptr,
                    common::SpaceHandle primary = nullptr, bool ignores_case = false) {
        // Initialised by position, so the order must match the members of Parts. With a primary
        // given, the engine works on that folder and `local` stays an unused, empty side; checks
        // on `local` would then say nothing about the sync.
        SpaceSync::Parts parts{primary ? primary : local,
                               remote,
                               std::move(may_sync),
                               std::move(excluded),
                               nullptr,
                               nullptr,
                               std::nullopt,
                               stop};
        parts.conflict_resolver = engine::resolver_with_base(nullptr);
        parts.primary_ignores_case = ignores_case;
        engine = std::make_unique<SpaceSync>(std::move(parts));
    }

    SyncCount cycle(const SpaceSync::ProgressCallback& progress = nullptr) {
        return engine->sync_files(baseline, progress, false);
    }
    bool recorded(const std::string& path) { return baseline.snapshot.files.contains(path); }
};

std::string page(int i) { return "page-" + std::to_string(i) + ".md"; }

TEST(FullCycle, VisitsTheUnionOfBothListingsAndTheBaselineButNoExcludedPath) {
    // BASE.md is unwanted and skip/ is excluded. The two differ in outcome: the unwanted file is
    // still visited and noted in the baseline, while excluded paths are left out of the visit
    // altogether.
    Engine e([](std::string_view path) { return path != "BASE.md"; },
             [](std::string_view path) { return path.starts_with("skip/"); });
    e.remote->put("remote-only.md", "r", kTime);
    e.local->put("local-only.md", "l", kTime);
    e.remote->put("BASE.md", "base file", kTime);
    e.remote->put("skip/remote.md", "ignored", kTime);
    e.local->put("skip/local.md", "ignored", kTime);
    auto& snapshot = e.baseline.snapshot;
    // In neither listing, so the cycle can reach it only through the baseline. Forgetting it
    // counts as one operation.
    snapshot.files["gone.md"] = {kTime, kTime};  // deleted on both sides
    const std::string ignored = "skip/old.md";
    snapshot.files[ignored] = {kTime, kTime};
    snapshot.nonSyncedFiles[ignored] = FileMeta{ignored};
    snapshot.deletedPaths.insert(ignored);
    snapshot.readOnlyPaths[ignored] = kTime;
    snapshot.remoteHashes[ignored] = "h";
    snapshot.baseHashes[ignored] = "h";
    // Pages are synced on worker threads, so the lock keeps the vector whole whichever thread
    // reports progress.
    std::mutex seen_mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

    auto result = e.cycle([&](std::uint64_t processed, std::uint64_t total) {
        std::lock_guard lock(seen_mutex);
        progress.emplace_back(processed, total);
    });

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, 3);  // a pull, an upload, a forgotten path
    EXPECT_EQ(e.local->content("remote-only.md"), "r");
    EXPECT_EQ(e.remote->content("local-only.md"), "l");
    EXPECT_FALSE(e.recorded("gone.md"));
    // The base file is recorded as kept only remotely, never copied.
    EXPECT_FALSE(e.local->content("BASE.md"));
    EXPECT_TRUE(snapshot.nonSyncedFiles.contains("BASE.md"));
    // Nothing below skip/ moved, and the baseline forgot it in every map.
    EXPECT_FALSE(e.local->content("skip/remote.md"));
    EXPECT_FALSE(e.remote->content("skip/local.md"));
    EXPECT_FALSE(e.recorded(ignored));
    EXPECT_FALSE(snapshot.remoteHashes.contains(ignored));
    EXPECT_FALSE(snapshot.baseHashes.contains(ignored));
    EXPECT_FALSE(snapshot.nonSyncedFiles.contains(ignored));
    EXPECT_FALSE(snapshot.readOnlyPaths.contains(ignored));
    EXPECT_FALSE(snapshot.deletedPaths.contains(ignored));
    // Four paths visited, three of them with an operation.
    ASSERT_EQ(progress.size(), 3u);
    for (const auto& [processed, total] : progress) {
        // The four are remote-only.md, local-only.md, BASE.md and gone.md; the three skip/ paths
        // are not part of the total. Paths may finish in any order, so the processed number only
        // has an upper bound here.
        EXPECT_EQ(total, 4u);
        EXPECT_LE(processed, 4u);
    }
    // Answers false because the cycle has already pruned the excluded entries and a second pass
    // finds nothing to drop.
    EXPECT_FALSE(e.engine->prune_excluded_snapshot(e.baseline));
}

TEST(FullCycle, StopLetsTakenPathsFinishAndLeavesTheRestUnrecorded) {
    // Plug-ins come first: with the stop requested as soon as any path is
    // started, each worker finishes the one path it took, all plug-ins.
    Engine e;
    const std::vector<std::string> plugs = {"z.plug.js", "m.plug.js", "a.plug.js"};
    for (const auto& name : plugs) e.remote->put(name, "plug", kTime);
    for (int i = 0; i < 20; ++i) e.remote->put(page(i), "text", kTime);
    // The flag is set during the content read of a path, when its worker has already taken it.
    // That path must still be written and recorded, or the folder would hold a half-done sync.
    e.remote->set_hook([&](SpaceOp op, std::string_view) {
        if (op == SpaceOp::ReadWithHash) e.stop->store(true);
    });

    auto result = e.cycle();

    ASSERT_TRUE(result) << result.error().message();
    // At least one, because the path whose read set the flag still completes; at most three,
    // because no page may start before the plug-ins are taken.
    EXPECT_GE(*result, 1);
    EXPECT_LE(*result, 3);
    for (const auto& name : e.local->names()) {
        EXPECT_TRUE(name.ends_with(".plug.js")) << name;
        EXPECT_TRUE(e.recorded(name)) << name;
    }
    EXPECT_EQ(e.local->names().size(), static_cast<std::size_t>(*result));
    // An entry without a local file would be harmful: the next cycle would read it as a local
    // deletion and delete the remote page.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(e.recorded(page(i))) << page(i);

    // The next cycle picks up where this one stopped.
    e.remote->set_hook(nullptr);
    // The hook has to be gone as well, or the first content read of the next cycle would set the
    // flag again.
    e.stop->store(false);
    auto again = e.cycle();
    ASSERT_TRUE(again);
    // There are 3 plug-ins and 20 pages. If the stopped cycle pulled 2, this one has 21 left, so
    // nothing is pulled twice and nothing is lost.
    EXPECT_EQ(*again, 23 - *result);
    EXPECT_EQ(e.local->names(), e.remote->names());
}

TEST(FullCycle, ABusyEngineAnswersMinusOneAtOnce) {
    Engine e([](std::string_view) { return true; },
             [](std::string_view path) { return path == "ignored.md"; });
    e.remote->put("slow.md", "text", kTime);
    e.baseline.snapshot.files["ignored.md"] = {kTime, kTime};
    test::LogCapture log;
    // `entered` tells the test that a worker is inside the read and the engine is taken; `release`
    // holds the worker there until the other calls have been answered.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Sixteen bytes is the limit for a thread name on Linux, terminator included. The prefix
    // "sync-worker-" takes 12, which leaves three for the number.
    char worker_name[16] = {};
    e.remote->set_hook([&](SpaceOp op, std::string_view name) {
        // The filter must match once in the whole test, since setting a promise twice throws. The
        // last cycle keeps to that because slow.md is in step by then and is not read again.
        if (op == SpaceOp::ReadWithHash && name == "slow.md") {
            pthread_getname_np(pthread_self(), worker_name, sizeof worker_name);
            entered.set_value();
            released.wait();
        }
    });
    // It needs a thread of its own: a deferred task would not start before get(), and the wait
    // below would never end.
    auto first = std::async(std::launch::async, [&] { return e.cycle(); });
    entered.get_future().wait();

    // These calls must answer while the worker is still held. If one of them waited for the engine
    // instead, the release further down would not be reached and the test would hang.
    const auto second = e.cycle();
    const auto single = e.engine->sync_single_file("slow.md", e.baseline, SyncOrigin::Local);
    // An excluded path is forgotten without taking the engine.
    const auto excluded = e.engine->sync_single_file("ignored.md", e.baseline, SyncOrigin::Local);
    release.set_value();

    // Busy comes back as a value and not as an error, so a caller that checks just for success
    // would take it for a count.
    EXPECT_EQ(second, SyncCount(SpaceSync::kBusy));
    EXPECT_EQ(single, SyncCount(SpaceSync::kBusy));
    EXPECT_EQ(excluded, SyncCount(0));
    EXPECT_NE(log.text().find("[sync] Sync already in progress..."), std::string::npos);
    EXPECT_EQ(first.get(), SyncCount(1));
    EXPECT_TRUE(std::string(worker_name).starts_with("sync-worker-")) << worker_name;
    EXPECT_FALSE(e.recorded("ignored.md"));
    // Given back: the next sync runs.
    EXPECT_EQ(e.cycle(), SyncCount(0));
}

TEST(FullCycle, AnswersTheFirstUnauthorizedErrorAfterTheOtherPathsAreDone) {
    const SpaceError server_error =
        SpaceError::write_error("read failed: 500 Internal Server Error");
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, SpaceError>> failing;  // remote reads that fail
        SpaceError expected;
    };
    const Case cases[] = {
        {"one remote file answers 500", {{page(3), server_error}}, server_error},
        {"unauthorized wins over an earlier error",
         {{page(2), server_error}, {page(7), SpaceError::unauthorized()}},
         SpaceError::unauthorized()},
        {"unauthorized wins over a later error",
         {{page(2), SpaceError::unauthorized()}, {page(7), server_error}},
         SpaceError::unauthorized()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Engine e;
        for (int i = 0; i < 12; ++i) e.remote->put(page(i), "text " + std::to_string(i), kTime);
        for (const auto& [name, error] : c.failing)
            e.remote->inject(SpaceOp::ReadWithHash, name, error);

        auto result = e.cycle();

        // The cycle fails as a whole although the other pages were synced, so an error does not
        // mean that nothing was written.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
        // Each failing path ended one worker; the others took every other path.
        for (int i = 0; i < 12; ++i) {
            const bool failed = std::any_of(c.failing.begin(), c.failing.end(),
                                            [&](const auto& f) { return f.first == page(i); });
            // A failed page has neither an entry nor a local file. The two must go together: an
            // entry alone would later pass for a local deletion.
            EXPECT_EQ(e.recorded(page(i)), !failed) << page(i);
            EXPECT_EQ(e.local->content(page(i)).has_value(), !failed) << page(i);
        }
        // Nothing was forgotten: once the remote answers, the next cycle syncs them.
        for (const auto& [name, error] : c.failing)
            e.remote->inject(SpaceOp::ReadWithHash, name, std::nullopt);
        // The pages synced before are in step and add nothing, so the count is the number of
        // failed pages: 1 in the first case, 2 in the others.
        EXPECT_EQ(e.cycle(), SyncCount(static_cast<std::int32_t>(c.failing.size())));
        EXPECT_EQ(e.local->names(), e.remote->names());
    }
}

TEST(FullCycle, AListingErrorEndsTheCycleBeforeAnyPath) {
    // Each side in turn fails to list. Going on with one listing absent would make that side's
    // recorded files look deleted, so the cycle has to end before it decides on a path.
    for (const bool remote_fails : {false, true}) {
        Engine e;
        e.remote->put("a.md", "remote", kTime);
        e.local->put("b.md", "local", kTime);
        test::SpaceProbe& failing = remote_fails ? static_cast<test::SpaceProbe&>(*e.remote)
                                                 : static_cast<test::SpaceProbe&>(*e.local);
        // The empty name stands for the listing as a whole, which belongs to no single path.
        failing.inject(SpaceOp::List, "", SpaceError::unauthorized());

        EXPECT_EQ(e.cycle(), SyncCount(std::unexpected(SpaceError::unauthorized())));
        EXPECT_FALSE(e.local->content("a.md"));
        EXPECT_FALSE(e.remote->content("b.md"));
        EXPECT_TRUE(e.baseline.snapshot.files.empty());
    }
}

TEST(FullCycle, AnExceptionInAWorkerSurfacesAfterEveryWorkerEnded) {
    Engine e;
    for (int i = 0; i < 30; ++i) e.remote->put(page(i), "text", kTime);
    // Unlike an injected SpaceError, a thrown exception leaves the worker outside the normal
    // result, so the engine has to carry it over to the thread that called the cycle.
    e.remote->set_hook([&](SpaceOp op, std::string_view name) {
        if (op != SpaceOp::ReadWithHash) return;
        if (name == page(4)) throw std::runtime_error("boom");
        // The short sleep keeps other pages in progress while page 4 throws.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });

    EXPECT_THROW(e.cycle(), std::runtime_error);

    // The other workers went on to the end of the list before it surfaced.
    for (int i = 0; i < 30; ++i) {
        if (i != 4) {
            EXPECT_TRUE(e.local->content(page(i))) << page(i);
        }
    }
    // The engine must be given back on this way out too; a flag left set would make later syncs
    // answer busy.
    EXPECT_FALSE(e.engine->running.load());
    e.remote->set_hook(nullptr);
    // Page 4 is the only one left, as it was not recorded when its read threw.
    EXPECT_EQ(e.cycle(), SyncCount(1));
}

TEST(FullCycle, ANameListedTwiceIsDecidedOnWhatTheSideAnswersForItAlone) {
    struct Case {
        const char* label;
        bool local_copy;    // the page was synced before
        bool lookup_fails;  // asking for the name alone fails
        bool local_after;   // the local copy exists afterwards
        bool recorded_after;
    };
    const Case cases[] = {
        {"new remote page is pulled once", false, false, true, true},
        {"synced page stays when the lookup works", true, false, true, true},
        {"synced page stays when the lookup fails", true, true, true, true},
        {"new remote page waits when the lookup fails", false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Engine e;
        e.remote->put("twice.md", "remote text", kTime);
        // Puts the page in step on both sides. A decision on the stale entry, with its time of
        // kTime + 5, would see a remote change and pull the page again.
        if (c.local_copy) {
            e.local->put("twice.md", "remote text", kTime);
            e.baseline.snapshot.files["twice.md"] = {kTime, kTime};
        }
        e.remote->put("other.md", "other", kTime);
        // A stale second entry: deciding on it would look like a remote change.
        e.remote->listed_also.push_back(
            FileMeta{"twice.md", 0, kTime + 5, "text/markdown", 3, "rw"});
        if (c.lookup_fails) {
            e.remote->inject(SpaceOp::Meta, "twice.md",
                             SpaceError::write_error("meta failed: 500 Internal Server Error"));
        }

        auto result = e.cycle();

        // The doubled name is reported in each case, even where the lookup settled what to do with
        // the page, and other.md is synced all the same.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), SpaceError::Kind::Io);
        EXPECT_NE(result.error().message().find("twice.md"), std::string::npos);
        EXPECT_EQ(e.local->content("twice.md").has_value(), c.local_after);
        EXPECT_EQ(e.recorded("twice.md"), c.recorded_after);
        EXPECT_EQ(e.local->content("other.md"), "other");
        EXPECT_EQ(e.remote->content("twice.md"), "remote text");
        // other.md, and the page only when it was new: one in step is not pulled again.
        EXPECT_EQ(e.local->calls(SpaceOp::Write), !c.local_copy && c.local_after ? 2 : 1);
        if (c.recorded_after) {
            // The recorded remote time is that of the real file, 1000, and not the 1005 of the
            // stale entry.
            EXPECT_EQ(e.baseline.snapshot.files["twice.md"].second, kTime);
        }
    }
}

TEST(FullCycle, RemoteNamesDifferingOnlyInCaseNeverShareOneLocalFile) {
    test::TempDir dir;
    auto folder = common::space::DiskSpacePrimitives::create(
        dir.path(), "", common::space::DiskSpaceOptions{.case_insensitive = true});
    ASSERT_TRUE(folder);
    // The engine runs on the folder here, not on `local`, and is told that the folder ignores
    // case.
    Engine e(nullptr, nullptr, *folder, true);
    e.remote->put("Note.md", "upper", kTime);
    e.remote->put("note.md", "lower", kTime);
    e.remote->put("plain.md", "plain", kTime);

    // The second round shows that the outcome holds: with Note.md already recorded, note.md is
    // still refused and neither remote file is taken for deleted.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto result = e.cycle();

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), SpaceError::Kind::Io);
        auto listed = (*folder)->fetch_file_list();
        ASSERT_TRUE(listed);
        std::set<std::string> names;
        for (const auto& meta : *listed) names.insert(meta.name);
        // One of the two names gets the local file and keeps it. Asking such a folder for note.md
        // would find Note.md, so a pull of the other name would overwrite it.
        EXPECT_EQ(names, (std::set<std::string>{"Note.md", "plain.md"}));
        EXPECT_EQ((*folder)->read_file("Note.md")->data, "upper");
        // Both remote files stay, and the one never synced has no entry.
        EXPECT_EQ(e.remote->content("Note.md"), "upper");
        EXPECT_EQ(e.remote->content("note.md"), "lower");
        EXPECT_TRUE(e.recorded("Note.md"));
        EXPECT_FALSE(e.recorded("note.md"));
    }
}

TEST(WithAttribution, TakesTheEngineOverWithTheDrainsItHasNotGivenOut) {
    Engine e;
    e.remote->put("p.md", "remote", kTime);
    // The local copy is not where the caller expected it: nothing is written
    // and the path waits for a re-sync.
    auto pulled = e.engine->pull_from_secondary("p.md", e.baseline, kTime);
    ASSERT_TRUE(pulled);
    // The outer result says that no error occurred, the inner false that the pull was put off.
    ASSERT_FALSE(*pulled);
    auto origins = std::make_shared<OriginTracker>();
    auto guard = std::make_shared<server::FsGuard>();

    // Consumes the engine it is called on, so from here on the test uses `attributed` alone and
    // leaves e.engine be.
    SpaceSync attributed = std::move(*e.engine).with_attribution(origins, guard);

    ASSERT_TRUE(attributed.attribution);
    EXPECT_EQ(attributed.attribution->origins, origins);
    EXPECT_EQ(attributed.attribution->guard, guard);
    // The path was put off before the move, and would go without its re-sync if the new engine
    // started with empty lists.
    EXPECT_EQ(attributed.take_resync_paths(), std::vector<std::string>{"p.md"});
    // It is the same shared flag, so a stop requested through the old handle still reaches the new
    // engine.
    EXPECT_EQ(attributed.stop_flag, e.stop);
}

TEST(SingleFileSync, DecidesOnTheCurrentMetadataOfBothSides) {
    const SpaceError io = SpaceError::write_error("meta failed: 502 Bad Gateway");
    struct Case {
        const char* label;
        bool excluded = false;
        bool recorded = false;
        // Here the single-path sync skips the page even though it is wanted; sync_file itself,
        // given the same state, would pull it.
        bool non_synced = false;
        std::optional<SpaceError> meta_error = std::nullopt;
        SyncCount expected;
        bool pulled = false;
        bool recorded_after = false;
    };
    const Case cases[] = {
        {.label = "new remote page is pulled",
         .expected = 1,
         .pulled = true,
         .recorded_after = true},
        {.label = "excluded page is forgotten", .excluded = true, .recorded = true, .expected = 0},
        {.label = "non-synced page is skipped",
         .recorded = true,
         .non_synced = true,
         .expected = 0,
         .recorded_after = true},
        {.label = "metadata error is answered",
         .recorded = true,
         .meta_error = io,
         .expected = std::unexpected(io),
         .recorded_after = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The predicate ignores the path and answers the same for each one, which is enough with a
        // single page.
        Engine e(nullptr, [&](std::string_view) { return c.excluded; });
        e.remote->put("p.md", "remote", kTime);
        if (c.recorded) e.baseline.snapshot.files["p.md"] = {kTime, kTime};
        if (c.non_synced) e.baseline.snapshot.nonSyncedFiles["p.md"] = FileMeta{"p.md"};
        if (c.meta_error) e.remote->inject(SpaceOp::Meta, "p.md", c.meta_error);

        EXPECT_EQ(e.engine->sync_single_file("p.md", e.baseline, SyncOrigin::Local), c.expected);
        EXPECT_EQ(e.local->content("p.md").has_value(), c.pulled);
        EXPECT_EQ(e.recorded("p.md"), c.recorded_after);
        EXPECT_EQ(e.remote->content("p.md"), "remote");
        // Checked for each outcome, the error and the excluded page included, since an early
        // return that kept the engine would block later syncs.
        EXPECT_FALSE(e.engine->running.load());
    }
}

}  // namespace
}  // namespace tw::desktop::sync
