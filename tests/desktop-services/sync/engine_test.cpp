/*
 * Drives the sync engine over two in-memory sides and checks which writes, deletions and baseline
 * entries follow from each starting state. Sides::sync looks up both files, clears the call
 * counters and hands the path to sync_file, so the counts a test reads belong to that one
 * decision. A table of rows covers the decisions; further tests go through conflict names, hostile
 * paths, transfers, server merges and the resolver. The last test slips edits in before one
 * storage call after another and requires both sides to settle on equal folders. The baseline
 * outlives a sync, so a second call builds on the first.
 */
#include "desktop-services/sync/engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "server-common/revision.hpp"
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

// A baseline entry is a pair of local time and remote time, usually {1000, 2000} here. Keeping the
// two apart shows that each is compared with its own side; kLater matches neither and so marks a
// change.
constexpr std::int64_t kLocalTime = 1000;
constexpr std::int64_t kRemoteTime = 2000;
constexpr std::int64_t kLater = 3000;

// The engine names conflict copies, stored bases and safety copies after this hash, so tests can
// work out the expected names and entries from the text alone.
std::string sha(std::string_view text) { return common::sha256_hex(text); }

// Both sides in memory, the baseline, and an engine over them.
struct Sides {
    std::shared_ptr<test::MemorySpace> local = std::make_shared<test::MemorySpace>();
    std::shared_ptr<test::FakeSyncRemote> remote = std::make_shared<test::FakeSyncRemote>();
    Baseline baseline;
    // Counted through the captured `this`, so a Sides must stay where it was built for as long as
    // its engine is used.
    int resolver_calls = 0;
    std::unique_ptr<SpaceSync> engine;

    // A stand-in resolver that only counts, or the real one over `store`.
    explicit Sides(std::shared_ptr<BaseStore> store = nullptr, bool real_resolver = false) {
        // The answer 3 is a marker: a row that expects the count 3 thereby shows that the engine
        // hands on the resolver's own count. This resolver writes nothing and records nothing.
        SpaceSync::ConflictResolver resolver =
            [this](std::string_view, Baseline&, common::SpacePrimitives&,
                   common::space::ConditionalSpacePrimitives&) -> SyncCount {
            ++resolver_calls;
            return 3;
        };
        // Must come before the next statement, which moves `store` away; the resolver would
        // otherwise get a null pointer.
        if (real_resolver) resolver = engine::resolver_with_base(store);
        engine = std::make_unique<SpaceSync>(SpaceSync::Parts{local, remote, nullptr, nullptr,
                                                              std::move(resolver), std::move(store),
                                                              std::nullopt, nullptr});
    }

    // A failed lookup and an absent file both become nullopt, so tests about metadata errors have
    // to call the engine directly.
    std::optional<FileMeta> local_meta(std::string_view path) {
        auto meta = local->get_file_meta(path);
        return meta ? std::optional(*meta) : std::nullopt;
    }
    std::optional<FileMeta> remote_meta(std::string_view path) {
        auto meta = remote->get_file_meta(path);
        return meta ? std::optional(*meta) : std::nullopt;
    }
    SyncCount sync(std::string_view path, bool wanted = true, bool initial = false,
                   const SyncOrigin& origin = SyncOrigin::Local) {
        // The lookups come before the reset, so they are not in the counts. Hooks and injected
        // errors survive the reset, which is why tests can set them up before calling sync.
        auto local_before = local_meta(path);
        auto remote_before = remote_meta(path);
        local->reset_calls();
        remote->reset_calls();
        return engine->sync_file(path, local_before, remote_before, wanted, baseline, initial,
                                 origin);
    }
};

// --- the decision table ---

struct DecisionRow {
    // One starting state and its expected outcome. The defaults describe a wanted path in a normal
    // cycle that ends recorded with no operation, so each row states just what differs.
    const char* label;
    std::optional<std::string> local_text;
    std::optional<std::string> remote_text;
    std::int64_t local_time = kLocalTime;
    std::int64_t remote_time = kRemoteTime;
    // Puts the fixed pair {1000, 2000} into the baseline whatever the row's own times are. A row
    // therefore changes a side by moving local_time or remote_time to kLater.
    bool recorded = false;
    bool non_synced = false;
    bool tombstoned = false;
    bool wanted = true;
    bool initial = false;
    SyncOrigin origin = SyncOrigin::Local;
    std::optional<std::string> recorded_hash;  // remoteHashes entry
    bool read_only = false;                    // readOnlyPaths holds the local time
    // Expected.
    std::int32_t count = 0;
    int remote_writes = 0;
    int remote_deletes = 0;
    int local_writes = 0;
    int local_deletes = 0;
    int resolves = 0;
    // Needed because 0 is a real expectation: it says that the file must not be read at all.
    int local_reads = -1;  // -1: not checked
    bool tombstone_after = false;
    bool non_synced_after = false;
    bool recorded_after = true;
};

class DecisionTable : public ::testing::TestWithParam<DecisionRow> {};

TEST_P(DecisionTable, DecidesAndRecords) {
    const DecisionRow& row = GetParam();
    const std::string path = "notes/page.md";
    Sides sides;
    if (row.local_text) sides.local->put(path, *row.local_text, row.local_time);
    if (row.remote_text) sides.remote->put(path, *row.remote_text, row.remote_time);
    auto& snapshot = sides.baseline.snapshot;
    // Kept apart from row.local_time and row.remote_time on purpose: filling in the row's times
    // would make each file look unchanged.
    if (row.recorded) snapshot.files[path] = {kLocalTime, kRemoteTime};
    if (row.non_synced) snapshot.nonSyncedFiles[path] = FileMeta{path};
    if (row.tombstoned) snapshot.deletedPaths.insert(path);
    if (row.recorded_hash) snapshot.remoteHashes[path] = *row.recorded_hash;
    // The parked time equals the file's current one, so the path counts as not edited since the
    // remote refused it.
    if (row.read_only) snapshot.readOnlyPaths[path] = row.local_time;

    auto result = sides.sync(path, row.wanted, row.initial, row.origin);

    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, row.count);
    // Changes to the remote are counted as conditional calls and changes to the local side as
    // plain ones, because only the remote can check a precondition.
    EXPECT_EQ(sides.remote->calls(SpaceOp::WriteConditional), row.remote_writes);
    EXPECT_EQ(sides.remote->calls(SpaceOp::DeleteConditional), row.remote_deletes);
    EXPECT_EQ(sides.local->calls(SpaceOp::Write), row.local_writes);
    EXPECT_EQ(sides.local->calls(SpaceOp::Delete), row.local_deletes);
    EXPECT_EQ(sides.resolver_calls, row.resolves);
    if (row.local_reads >= 0) EXPECT_EQ(sides.local->calls(SpaceOp::Read), row.local_reads);
    EXPECT_EQ(snapshot.deletedPaths.contains(path), row.tombstone_after);
    EXPECT_EQ(snapshot.nonSyncedFiles.contains(path), row.non_synced_after);
    EXPECT_EQ(snapshot.files.contains(path), row.recorded_after);
}

// Starts a row with the file absent on both sides; a row that needs a file sets its text.
DecisionRow row(const char* label) { return DecisionRow{label, {}, {}}; }

std::vector<DecisionRow> decision_rows() {
    std::vector<DecisionRow> rows;
    auto add = [&](DecisionRow r) { rows.push_back(std::move(r)); };
    const std::string text = "same text";
    {  // unknown everywhere: nothing, and a stale tombstone is released
        auto r = row("A1_absent_everywhere_releases_tombstone");
        r.tombstoned = true;
        r.recorded_after = false;
        add(r);
    }
    {
        // No file is touched, yet the count is 1: dropping the baseline entry is an operation too.
        auto r = row("A2_deleted_on_both_ends");
        r.recorded = true;
        r.count = 1;
        r.recorded_after = false;
        add(r);
    }
    {
        auto r = row("A3_new_remote_file_is_pulled");
        r.remote_text = text;
        r.count = r.local_writes = 1;
        add(r);
    }
    {
        // Records the file without its content. The count stays 0, and the nonSyncedFiles entry
        // keeps the missing local copy from being read as a deletion later.
        auto r = row("A4_new_unwanted_remote_file_only_recorded");
        r.remote_text = text;
        r.wanted = false;
        r.non_synced_after = true;
        add(r);
    }
    {
        // The absent local file is no deletion here, because the entry says it was never copied.
        // Without non_synced, the same state is row A10 and deletes the remote file.
        auto r = row("A5_non_synced_file_now_wanted_is_pulled");
        r.remote_text = text;
        r.recorded = r.non_synced = true;
        r.count = r.local_writes = 1;
        add(r);
    }
    {
        auto r = row("A6_non_synced_unwanted_stays");
        r.remote_text = text;
        r.recorded = r.non_synced = true;
        r.wanted = false;
        r.non_synced_after = true;
        add(r);
    }
    {
        // The row differs from A10 just in `wanted`. An unwanted file that is absent locally must
        // not cost the remote its copy.
        auto r = row("A7_recorded_unwanted_stays");
        r.remote_text = text;
        r.recorded = true;
        r.wanted = false;
        add(r);
    }
    {  // the tombstone wins over the initial-sync safety; it is kept until the deletion
        auto r = row("A8_tombstoned_deletes_remote");
        r.remote_text = text;
        r.recorded = r.tombstoned = r.initial = true;
        r.count = r.remote_deletes = 1;
        r.recorded_after = false;
        add(r);
    }
    {
        // The same state as A10 but for `initial`: during an initial sync an absent local file is
        // no proof that the user deleted it, so it is fetched again.
        auto r = row("A9_initial_sync_repulls_instead_of_deleting");
        r.remote_text = text;
        r.recorded = r.initial = true;
        r.count = r.local_writes = 1;
        add(r);
    }
    {
        auto r = row("A10_local_deletion_deletes_remote");
        r.remote_text = text;
        r.recorded = true;
        r.count = r.remote_deletes = 1;
        r.recorded_after = false;
        add(r);
    }
    {  // parked read-only path: nothing, even with the remote changed
        auto r = row("B0_read_only_parked");
        r.local_text = text;
        r.remote_text = "remote edit";
        r.remote_time = kLater;
        r.recorded = r.read_only = true;
        add(r);
    }
    {
        auto r = row("B1_new_local_file_is_uploaded");
        r.local_text = text;
        r.count = r.remote_writes = 1;
        add(r);
    }
    {  // a local file appearing releases its tombstone
        auto r = row("B1_local_file_back_releases_tombstone");
        r.local_text = text;
        r.tombstoned = true;
        r.count = r.remote_writes = 1;
        add(r);
    }
    {
        // The local file stays and only the entries go, which counts as 1. The next sync meets an
        // unrecorded local file and uploads it, as in row B1.
        auto r = row("B2_non_synced_gone_remotely_is_forgotten");
        r.local_text = text;
        r.recorded = r.non_synced = true;
        r.count = 1;
        r.recorded_after = false;
        add(r);
    }
    {
        // The local time 3000 differs from the recorded 1000, so the file holds an edit the remote
        // has not seen; the edit outweighs the remote deletion.
        auto r = row("B3_locally_edited_file_deleted_remotely_is_recreated");
        r.local_text = "edited";
        r.local_time = kLater;
        r.recorded = true;
        r.count = r.remote_writes = 1;
        add(r);
    }
    {  // same timestamp, but the bytes are not what was last synced
        auto r = row("B3_unsynced_edit_with_old_timestamp_is_recreated");
        r.local_text = "edited";
        r.recorded = true;
        r.recorded_hash = sha(text);
        r.count = r.remote_writes = 1;
        add(r);
    }
    {
        // Time and hash both match the last sync, so the local copy holds nothing unsynced and can
        // follow the deletion. The row above has the same times but other bytes, and there the
        // file is kept.
        auto r = row("B4_remote_deletion_removes_local_copy");
        r.local_text = text;
        r.recorded = true;
        r.recorded_hash = sha(text);
        r.count = r.local_deletes = 1;
        r.recorded_after = false;
        add(r);
    }
    {
        // With no entry there is no telling which side changed, so the resolver decides. The path
        // stays unrecorded because the counting resolver leaves the baseline alone.
        auto r = row("B5_unrecorded_on_both_sides_is_resolved");
        r.local_text = "local";
        r.remote_text = "remote";
        r.count = 3;
        r.resolves = 1;
        r.recorded_after = false;
        add(r);
    }
    {
        auto r = row("B6_changed_on_both_sides_is_resolved");
        r.local_text = "local";
        r.remote_text = "remote";
        r.local_time = r.remote_time = kLater;
        r.recorded = true;
        r.count = 3;
        r.resolves = 1;
        add(r);
    }
    {
        // The local time moved from 1000 to 3000 while the remote is still at 2000, so this is a
        // one-sided change and needs no resolver.
        auto r = row("B7_local_change_is_pushed");
        r.local_text = "local edit";
        r.remote_text = text;
        r.local_time = kLater;
        r.recorded = true;
        r.count = r.remote_writes = 1;
        add(r);
    }
    {
        auto r = row("B8_remote_change_is_pulled");
        r.local_text = text;
        r.remote_text = "remote edit";
        r.remote_time = kLater;
        r.recorded = true;
        r.count = r.local_writes = 1;
        add(r);
    }
    {
        // The change is not pulled, because the file is no longer wanted; the local copy goes and
        // the path is noted as kept remotely. The remote itself is not touched.
        auto r = row("B9_remote_change_of_unwanted_file_removes_local_copy");
        r.local_text = text;
        r.remote_text = "remote edit";
        r.remote_time = kLater;
        r.recorded = true;
        r.wanted = false;
        r.count = r.local_deletes = 1;
        r.non_synced_after = true;
        add(r);
    }
    {
        auto r = row("B10_unchanged_unwanted_file_is_removed_locally");
        r.local_text = r.remote_text = text;
        r.recorded = true;
        r.wanted = false;
        r.count = r.local_deletes = 1;
        r.non_synced_after = true;
        add(r);
    }
    {  // equal times, different sizes: resolved whatever the origin
        auto r = row("B11_equal_times_different_size_is_resolved");
        r.local_text = "abc";
        r.remote_text = "abcd";
        r.recorded = true;
        r.count = 3;
        r.resolves = 1;
        add(r);
    }
    {  // a full cycle never reads an unchanged file
        auto r = row("B12_unchanged_full_cycle_reads_nothing");
        r.local_text = r.remote_text = text;
        r.recorded = true;
        r.local_reads = 0;
        add(r);
    }
    {
        // Both texts are 4 bytes long and both times match the baseline, so size and time show
        // nothing. The Observed origin makes the engine compare the local bytes with the recorded
        // hash, which differs, and push.
        auto r = row("B12_signalled_local_difference_is_pushed");
        r.local_text = "abce";
        r.remote_text = "abcd";
        r.recorded = true;
        r.recorded_hash = sha("abcd");
        r.origin = SyncOrigin::Observed;
        r.count = r.remote_writes = 1;
        add(r);
    }
    {
        // The listed remote time is still the recorded one, so the announced hash alone gives the
        // change away. The same state with no announcement is left as it is.
        auto r = row("B12_announced_remote_revision_is_pulled");
        r.local_text = r.remote_text = text;
        r.recorded = true;
        r.recorded_hash = sha(text);
        r.origin = SyncOrigin::remote(sha("newer"), kLater);
        r.count = r.local_writes = 1;
        add(r);
    }
    {
        // The local bytes differ from the recorded hash and so does the announced revision. Taking
        // either side alone would drop the other's change.
        auto r = row("B12_both_differ_is_resolved");
        r.local_text = "abce";
        r.remote_text = "abcd";
        r.recorded = true;
        r.recorded_hash = sha("abcd");
        r.origin = SyncOrigin::remote(sha("newer"), kLater);
        r.count = 3;
        r.resolves = 1;
        add(r);
    }
    {  // an announced hash that is not a hash is no announcement
        auto r = row("B12_malformed_announced_hash_counts_as_none");
        r.local_text = r.remote_text = text;
        r.recorded = true;
        r.recorded_hash = sha(text);
        r.origin = SyncOrigin::remote("not-a-hash", kLater);
        add(r);
    }
    return rows;
}

// The labels become test names, for which GoogleTest takes letters, digits and underscores, and
// each must be unique; a new row has to keep to both.
INSTANTIATE_TEST_SUITE_P(Engine, DecisionTable, ::testing::ValuesIn(decision_rows()),
                         [](const auto& info) { return std::string(info.param.label); });

// --- names ---

TEST(ConflictName, SplitsOnlyTheFileName) {
    const std::string content = "remote text";
    // The tag is the first 8 hex digits of the content's hash. The same remote text thus gives the
    // same copy name again, and no second copy piles up.
    const std::string p = sha(content).substr(0, 8);
    // The tag goes before the last dot of the file name, and at the end if there is none. A
    // leading dot counts as the start of the extension, so .env gets its tag in front; dots in
    // folder names such as notes.old must not be split.
    const std::pair<const char*, std::string> cases[] = {
        {"notes/plan.md", "notes/plan.conflicted-" + p + ".md"},
        {"Makefile", "Makefile.conflicted-" + p},
        {"a.b.c", "a.b.conflicted-" + p + ".c"},
        {".env", ".conflicted-" + p + ".env"},
        {"notes.old/README", "notes.old/README.conflicted-" + p},
        {"notes.old/.env", "notes.old/.conflicted-" + p + ".env"},
        {"v1.2/x/plan.md", "v1.2/x/plan.conflicted-" + p + ".md"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(engine::make_conflict_name(path, content), expected) << path;
    }
}

TEST(HostileNames, AreSkippedWithAWarningAndTouchNoSide) {
    using namespace std::string_literals;
    // The s suffix keeps the text behind the embedded zero byte; a plain literal would be cut to
    // "a" and test an ordinary name. The \xff byte makes its name invalid UTF-8.
    const std::string names[] = {
        "../escape.md", "notes/../../x.md", "/etc/passwd",  "notes\\..\\x.md",
        "a\0b.md"s,     "bad\xff.md",       "notes/./x.md", ".."};
    for (const auto& name : names) {
        Sides sides;
        // The file exists remotely, is wanted and is not recorded, which would normally lead to a
        // pull. The name alone has to stop it.
        sides.remote->put(name, "payload", kRemoteTime);
        test::LogCapture log;
        auto result = sides.sync(name);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, 0);
        EXPECT_EQ(sides.local->calls(SpaceOp::Write), 0);
        // The refusal comes before any content is fetched, and as a count of 0 rather than an
        // error, so one bad name does not fail the sync.
        EXPECT_EQ(sides.remote->calls(SpaceOp::ReadWithHash), 0);
        EXPECT_TRUE(sides.baseline.snapshot.files.empty());
        EXPECT_NE(log.text().find("[sync] Skipping"), std::string::npos);
    }
}

// Behind the engine's own check, the local folder storage refuses the same
// names: nothing lands outside the folder.
TEST(HostileNames, FolderStorageRefusesThemToo) {
    using namespace std::string_literals;
    test::TempDir dir;
    // The folder lies one level below the temporary directory, so a name that climbed out with ../
    // would land where the checks can find it.
    std::filesystem::create_directories(dir.path() / "space");
    auto space = common::space::DiskSpacePrimitives::create(dir.path() / "space", "");
    ASSERT_TRUE(space.has_value());
    const std::string names[] = {"../escape.md", "notes/../../escape.md", "/escape.md",
                                 "a\0/../../escape.md"s, "..\\escape.md"};
    for (const auto& name : names) {
        // Either answer passes in the loop, since a name like ..\\escape.md can be an ordinary
        // file name on some platforms. What counts is that no file appears outside the folder.
        auto written = (*space)->write_file(name, "payload", std::nullopt);
        if (written) {
            // Accepted only as a name inside the folder.
            EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.md")) << name;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.md"));
    EXPECT_FALSE(std::filesystem::exists("/escape.md"));
    // The plain climbing name has to be refused outright, not merely kept inside.
    EXPECT_FALSE((*space)->write_file("../escape.md", "payload", std::nullopt).has_value());
}

TEST(RemoteHashes, MalformedHashesAreNotRecorded) {
    // Too short and in capitals, empty, and not hexadecimal. A recorded hash is later sent as a
    // precondition, where a malformed one could match no content.
    for (const char* bad : {"ABCDEF", "", "zz"}) {
        Sides sides;
        sides.remote->put("a.md", "remote", kRemoteTime);
        sides.remote->answer_hash(std::optional<std::string>(bad));
        auto result = sides.sync("a.md");
        // The pull itself succeeds and counts as 1; just the hash is left out of the baseline.
        ASSERT_EQ(result, 1);
        EXPECT_FALSE(sides.baseline.snapshot.remoteHashes.contains("a.md")) << bad;
    }
}

// --- transfers ---

TEST(Pull, LocalEditDuringThePullIsKeptWithASafetyCopy) {
    test::TempDir dir;
    auto store = std::make_shared<BaseStore>(dir.path() / "bases", dir.path() / "safety");
    Sides sides(store);
    const std::string path = "page.md";
    // With the remote at 3000 against the recorded 2000, the sync starts out as a plain pull. The
    // hook then changes the local file between the decision and the write.
    sides.local->put(path, "mine", kLocalTime);
    sides.remote->put(path, "theirs", kLater);
    sides.baseline.snapshot.files[path] = {kLocalTime, kRemoteTime};
    // The user saves while the remote copy is being fetched.
    sides.remote->set_hook([&](SpaceOp op, std::string_view) {
        if (op == SpaceOp::ReadWithHash) sides.local->put(path, "mine, edited", kLater);
    });

    auto result = sides.sync(path);

    // Nothing was written over the edit, so the count is 0, and the path is handed out for another
    // sync instead of being reported as an error.
    ASSERT_EQ(result, 0);
    EXPECT_EQ(sides.local->content(path), "mine, edited");
    EXPECT_EQ(sides.engine->take_resync_paths(), std::vector<std::string>{path});
    // The safety copy is filed under the hash of its own content, here the text that was in place
    // before the edit.
    EXPECT_TRUE(std::filesystem::exists(store->safety_dir() / sha("mine")));
    // The old entry must stay. Against {1000, 2000} both sides now read 3000, so the next sync
    // sees a change on each and resolves it; new times would hide one of them.
    EXPECT_EQ(sides.baseline.snapshot.files.at(path), std::pair(kLocalTime, kRemoteTime));
}

// A download announces its local write to the file guard as made by the user
// the remote event feed named, so the watcher does not report it as an
// outside change.
TEST(Pull, AnnouncesTheWriteAsMadeByTheNotedUser) {
    using namespace std::chrono_literals;
    // Has the form of a SHA-256 hash, 64 lowercase hex digits, but does not belong to the content.
    // That shows whether the announcement follows the remote's answer or the bytes.
    const std::string other_hash(64, 'a');
    struct Case {
        const char* label;
        bool attributed;
        std::optional<std::chrono::milliseconds> noted_ago;     // none: no name noted
        // Two levels are needed to tell three cases apart: outer empty leaves the remote's own
        // answer, inner empty makes it give no hash, and a text is answered as it stands.
        std::optional<std::optional<std::string>> remote_hash;  // none: the content's own
        std::optional<std::string> announced_hash;              // none: nothing announced
    };
    // The limit for a noted name lies at 30 seconds and excludes it: after 29,999 ms the name is
    // still used, after exactly 30 s it is not. Without a usable name nothing is announced.
    const Case cases[] = {
        {"noted name, remote hash", true, 29'999ms, std::nullopt, sha("theirs")},
        {"remote names another hash", true, 0ms, other_hash, other_hash},
        {"remote gives no hash: computed", true, 0ms, std::optional<std::string>(), sha("theirs")},
        {"malformed remote hash: computed", true, 0ms, std::optional<std::string>("xyz"),
         sha("theirs")},
        {"name noted 30 s ago", true, 30s, std::nullopt, std::nullopt},
        {"no name noted", true, std::nullopt, std::nullopt, std::nullopt},
        {"no attribution", false, 0ms, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Tracker and guard read the same movable time, so a name can age by 30 seconds without
        // waiting, and the time in the announcement can be checked exactly.
        auto now = std::make_shared<OriginTracker::TimePoint>(OriginTracker::Clock::now());
        auto clock = [now] { return *now; };
        auto origins = std::make_shared<OriginTracker>(clock);
        auto guard = std::make_shared<server::FsGuard>(clock);
        Sides sides;
        // Replaces the engine that Sides built, which has no attribution. The noted name must then
        // remain in the tracker, because nobody took it.
        if (c.attributed) {
            sides.engine = std::make_unique<SpaceSync>(
                SpaceSync::Parts{sides.local, sides.remote, nullptr, nullptr, nullptr, nullptr,
                                 Attribution{origins, guard}, nullptr});
        }
        const std::string path = "page.md";
        sides.remote->put(path, "theirs", kRemoteTime);
        if (c.remote_hash) sides.remote->answer_hash(*c.remote_hash);
        if (c.noted_ago) {
            origins->note(path, "Ada Lovelace");
            *now += *c.noted_ago;
        }

        auto pulled = sides.engine->pull_from_secondary(path, sides.baseline, std::nullopt);

        ASSERT_TRUE(pulled && *pulled) << c.label;
        EXPECT_EQ(sides.local->content(path), "theirs") << c.label;
        auto announced = guard->latest_expected_write_for_path(path);
        ASSERT_EQ(announced.has_value(), c.announced_hash.has_value()) << c.label;
        // A name is used once, and an expired one is dropped; without an
        // attribution the engine never asks.
        EXPECT_EQ(origins->take(path).has_value(), c.noted_ago && !c.attributed) << c.label;
        if (!announced) continue;
        EXPECT_EQ(announced->first, *c.announced_hash) << c.label;
        const auto remote_meta = *sides.remote_meta(path);
        // Size and time are those of the remote file, which the local copy takes over, and `at` is
        // the moved clock, not the moment the name was noted.
        const server::ExpectedWrite expected{
            .size = remote_meta.size,
            .last_modified = remote_meta.lastModified,
            .actor = {.full_name = "Ada Lovelace", .level = 0},
            .client_id = std::nullopt,
            .source = std::nullopt,
            .at = *now,
        };
        EXPECT_EQ(announced->second, expected) << c.label;
    }
}

TEST(Upload, RemoteChangedSinceRecordedHashKeepsBothVersions) {
    test::TempDir dir;
    auto store = std::make_shared<BaseStore>(dir.path() / "bases", dir.path() / "safety");
    Sides sides(store, true);
    const std::string path = "notes.old/README";
    sides.local->put(path, "local edit", kLater);
    // Same timestamp as recorded, but the remote content moved on.
    sides.remote->put(path, "remote edit", kRemoteTime);
    sides.baseline.snapshot.files[path] = {kLocalTime, kRemoteTime};
    // The recorded hash is what reveals the remote edit. By the times alone only the local file
    // changed, 3000 against 1000, and a plain push would overwrite the remote text.
    sides.baseline.snapshot.remoteHashes[path] = sha("base");

    auto result = sides.sync(path);

    // Copies on both sides plus the upload.
    ASSERT_EQ(result, 3);
    // The copy carries the remote's text and is named after it, while the local edit keeps the
    // original path on both sides.
    const std::string copy = "notes.old/README.conflicted-" + sha("remote edit").substr(0, 8);
    EXPECT_EQ(sides.local->content(copy), "remote edit");
    EXPECT_EQ(sides.remote->content(copy), "remote edit");
    EXPECT_EQ(sides.remote->content(path), "local edit");
    EXPECT_EQ(sides.local->content(path), "local edit");
    EXPECT_EQ(sides.baseline.snapshot.remoteHashes.at(path), sha("local edit"));
    // Splitting the whole path at its last dot would cut inside the folder name notes.old and put
    // the copy beside the folder.
    for (const auto& name : sides.remote->names()) {
        EXPECT_FALSE(name.starts_with("notes.conflicted-")) << name;
    }
}

TEST(Upload, ReadOnlyRemoteParksThePathUntilItsNextEdit) {
    Sides sides;
    sides.local->put("a.md", "text", kLocalTime);
    // The refusal is answered as a count of 0, not as an error, so one read-only page does not
    // fail the sync around it.
    sides.remote->inject(SpaceOp::WriteConditional, "a.md", SpaceError::read_only("a.md"));
    ASSERT_EQ(sides.sync("a.md"), 0);
    // The entry keeps the local time of the refused version. Another edit changes that time, the
    // comparison no longer matches, and the path is tried again.
    EXPECT_EQ(sides.baseline.snapshot.readOnlyPaths.at("a.md"), kLocalTime);
    // Sides::sync resets the counters, so the 0 below covers this second call alone; the refused
    // first attempt is not in it.
    ASSERT_EQ(sides.sync("a.md"), 0);
    EXPECT_EQ(sides.remote->calls(SpaceOp::WriteConditional), 0);
}

TEST(RemoteDeletion, RemoteChangedMeanwhileIsPulledBackAndReported) {
    Sides sides;
    const std::string path = "a.md";
    sides.remote->put(path, "changed remotely", kRemoteTime);
    auto& snapshot = sides.baseline.snapshot;
    snapshot.files[path] = {kLocalTime, kRemoteTime};
    // Does not fit the remote's present text, so the conditional delete is turned down. Without
    // this precondition the tombstone would destroy a version nobody here has seen.
    snapshot.remoteHashes[path] = sha("old");
    snapshot.deletedPaths.insert(path);

    // The one operation is the pull that brings the file back. Releasing the tombstone goes with
    // it, or the next local absence would count as this old deletion.
    ASSERT_EQ(sides.sync(path), 1);
    EXPECT_EQ(sides.remote->last_delete_expected, sha("old"));
    EXPECT_EQ(sides.local->content(path), "changed remotely");
    EXPECT_FALSE(snapshot.deletedPaths.contains(path));
    // Handed out so that the caller can tell the user why a deleted file came back.
    EXPECT_EQ(sides.engine->take_suppressed_deletion_paths(), std::vector<std::string>{path});
}

// The precondition an upload sends follows what is known of the remote copy.
TEST(Upload, PreconditionFollowsTheKnownRemoteHash) {
    using Kind = common::space::WritePrecondition::Kind;
    struct Case {
        const char* label;
        std::optional<std::string> remote_text;
        bool other_hash_recorded;
        std::optional<Kind> expected;
    };
    // With no remote hash in the whole baseline the upload goes out unconditionally. Otherwise a
    // remote file has its hash read first and sent as IfMatch, and an absent one is guarded by
    // IfNoneMatch, so a file created meanwhile is not overwritten.
    const Case cases[] = {
        {"no remote hash recorded at all", "r", false, std::nullopt},
        {"remote lacks the file", std::nullopt, true, Kind::IfNoneMatch},
        {"remote hash read first", "r", true, Kind::IfMatch},
    };
    for (const auto& c : cases) {
        Sides sides;
        sides.local->put("a.md", "local", kLater);
        if (c.remote_text) sides.remote->put("a.md", *c.remote_text, kRemoteTime);
        // The hash belongs to another path on purpose: it shows that hashes are in use, while the
        // one for a.md still has to be asked for.
        if (c.other_hash_recorded) sides.baseline.snapshot.remoteHashes["other.md"] = sha("x");
        ASSERT_TRUE(sides.engine->push_local_copy("a.md", sides.baseline).has_value()) << c.label;
        const auto& sent = sides.remote->last_write_precondition;
        EXPECT_EQ(sent ? std::optional(sent->kind) : std::nullopt, c.expected) << c.label;
    }
}

// --- reconcile and the resolver ---

struct ReconcileSides : Sides {
    test::TempDir dir;
    std::shared_ptr<BaseStore> store =
        std::make_shared<BaseStore>(dir.path() / "bases", dir.path() / "safety");
    const std::string path = "page.md";

    // The base class is built before `store` exists, so its engine is a placeholder that is
    // replaced here by one that has the store and the real resolver.
    ReconcileSides() : Sides(nullptr) {
        engine = std::make_unique<SpaceSync>(SpaceSync::Parts{local, remote, nullptr, nullptr,
                                                              engine::resolver_with_base(store),
                                                              store, std::nullopt, nullptr});
        // Each side changed a different line of the base, so a merge can keep both edits. The two
        // times are 3000 and thus differ from the entry, which leads to the both-changed decision.
        local->put(path, "line one\nlocal two\n", kLater);
        remote->put(path, "remote one\nline two\n", kLater);
        baseline.snapshot.files[path] = {kLocalTime, kRemoteTime};
        // put_base answers the hash under which the text was stored; the baseline keeps that hash
        // and not the text.
        baseline.snapshot.baseHashes[path] = *store->put_base("line one\nline two\n");
    }
};

TEST(Reconcile, MergedTextIsWrittenLocallyAndRecorded) {
    ReconcileSides sides;
    // The size fits the merged text: 11 bytes for the first line and 10 for the second, line
    // breaks included, make 21.
    common::ReconcileRevision revision{"sha256", sha("remote one\nlocal two\n"), 21, 7000};
    sides.remote->script_reconcile(
        common::ReconcileResponse::merged(revision, "remote one\nlocal two\n"));

    ASSERT_EQ(sides.sync(sides.path), 1);
    EXPECT_EQ(sides.local->content(sides.path), "remote one\nlocal two\n");
    EXPECT_EQ(sides.baseline.snapshot.remoteHashes.at(sides.path), revision.hash);
    EXPECT_EQ(sides.baseline.snapshot.baseHashes.at(sides.path), revision.hash);
    // Both times are the 7000 of the revision, so the next sync finds the page unchanged on each
    // side. The merged text is also the new base for a later merge.
    EXPECT_EQ(sides.baseline.snapshot.files.at(sides.path),
              (std::pair<std::int64_t, std::int64_t>{7000, 7000}));
    ASSERT_EQ(sides.remote->reconcile_requests.size(), 1u);
    EXPECT_EQ(sides.remote->reconcile_requests[0].source, "sync");
    EXPECT_TRUE(sides.engine->take_conflict_paths().empty());
}

TEST(Reconcile, ConflictedAnswerIsListedAsAConflict) {
    ReconcileSides sides;
    common::ReconcileRevision revision{"sha256", sha("<<< marked"), 10, 7000};
    sides.remote->script_reconcile(common::ReconcileResponse::conflicted(revision, "<<< marked"));
    // The count is the same as for a clean merge, and the marked text is written locally as well.
    // The list of conflict paths is what tells the two apart.
    ASSERT_EQ(sides.sync(sides.path), 1);
    EXPECT_EQ(sides.local->content(sides.path), "<<< marked");
    EXPECT_EQ(sides.engine->take_conflict_paths(), std::vector<std::string>{sides.path});
}

TEST(Reconcile, MalformedRevisionHashIsNotRecorded) {
    ReconcileSides sides;
    common::ReconcileRevision revision{"sha256", "not-a-hash", 6, 7000};
    sides.remote->script_reconcile(common::ReconcileResponse::merged(revision, "merged"));
    ASSERT_EQ(sides.sync(sides.path), 1);
    EXPECT_FALSE(sides.baseline.snapshot.remoteHashes.contains(sides.path));
    // The base hash is computed from the text received, so a bad hash in the answer leaves the
    // merge base intact.
    EXPECT_EQ(sides.baseline.snapshot.baseHashes.at(sides.path), sha("merged"));
}

TEST(Reconcile, ServerWithoutReconcileIsAskedOnceThenResolved) {
    ReconcileSides sides;
    // No scripted reply: the server has no reconcile.
    ASSERT_EQ(sides.sync(sides.path), 3);
    // The engine remembers the refusal for its lifetime, which spares a request for each later
    // conflict.
    EXPECT_FALSE(sides.engine->reconcile_supported.load());
    // New edits with the time 3001 set up a second conflict, since the first resolution left both
    // sides in step.
    sides.local->put(sides.path, "another local edit\n", kLater + 1);
    sides.remote->put(sides.path, "another remote edit\n", kLater + 1);
    // The old entry makes both sides look changed again; with the entry from the first sync just
    // the times above would tell.
    sides.baseline.snapshot.files[sides.path] = {kLocalTime, kRemoteTime};
    ASSERT_TRUE(sides.sync(sides.path).has_value());
    EXPECT_EQ(sides.remote->calls(SpaceOp::Reconcile), 0);
}

TEST(Resolver, CountsOnlyWhatItWrites) {
    struct Case {
        const char* label;
        std::string local_text;
        bool copy_on_primary;
        bool copy_on_secondary;
        std::int32_t expected;
    };
    // A full resolution makes 3 writes: the copy on each side and the upload of the local text. A
    // copy already in place saves one write per side, giving 2 and 1, and identical texts need
    // none.
    const Case cases[] = {
        {"identical content", "remote", false, false, 0},
        {"no copy yet", "local", false, false, 3},
        {"copy only on the primary", "local", true, false, 2},
        {"copy on both sides", "local", true, true, 1},
    };
    for (const auto& c : cases) {
        Sides sides(nullptr, true);
        sides.local->put("a.md", c.local_text, kLater);
        sides.remote->put("a.md", "remote", kLater);
        const std::string copy = engine::make_conflict_name("a.md", "remote");
        if (c.copy_on_primary) sides.local->put(copy, "remote", kLocalTime);
        if (c.copy_on_secondary) sides.remote->put(copy, "remote", kRemoteTime);
        EXPECT_EQ(sides.sync("a.md"), c.expected) << c.label;
        // The local text wins the original path in each case; the remote text lives on in the
        // copy.
        EXPECT_EQ(sides.remote->content("a.md"), c.local_text) << c.label;
    }
}

TEST(Resolver, RemoteChangeDuringResolutionDefers) {
    Sides sides(nullptr, true);
    sides.local->put("a.md", "local", kLater);
    sides.remote->put("a.md", "remote", kLater);
    // A local write to a name other than a.md is the conflict copy, so the remote changes after
    // the resolver read it and before the upload.
    sides.local->set_hook([&](SpaceOp op, std::string_view name) {
        if (op == SpaceOp::Write && name != "a.md") sides.remote->put("a.md", "newer", kLater + 5);
    });
    // The two writes are the copies of the old remote text. The upload is given up, because its
    // precondition no longer fits the newer content.
    ASSERT_EQ(sides.sync("a.md"), 2);
    EXPECT_EQ(sides.remote->content("a.md"), "newer");
    // Left unrecorded, the page is resolved afresh by the next sync. An entry would claim that the
    // sides agree while they hold "local" and "newer".
    EXPECT_FALSE(sides.baseline.snapshot.files.contains("a.md"));
    EXPECT_FALSE(sides.baseline.snapshot.remoteHashes.contains("a.md"));
}

// --- edits on both sides landing in the middle of a sync ---

// Every text a side holds, conflict copies included.
std::multiset<std::string> texts_of(
    const std::vector<std::string>& names,
    const std::function<std::optional<std::string>(std::string_view)>& content) {
    // A multiset, so a text held twice on one side and once on the other still shows as a
    // difference.
    std::multiset<std::string> texts;
    for (const auto& name : names) texts.insert(content(name).value_or(""));
    return texts;
}

// A page both sides agreed on is edited on both sides while a sync of it is
// under way, just before its n-th storage call. Whatever the sync had read
// by then, the sides must not end up recorded as agreeing while they hold
// different texts: once the sync and the full cycles after it have settled,
// both folders are equal and hold both edits.
TEST(ConcurrentEdits, BothSidesEndEqualAndKeepBothEdits) {
    // An empty text leaves the side as the baseline knows it, so the sync may begin with no
    // change, or with one on either side.
    struct Start {
        const char* label;
        std::optional<std::string> local_text;   // edited before the sync; none: the base
        std::optional<std::string> remote_text;  // likewise
        SyncOrigin origin;
    };
    const std::string base = "one line\n";
    const Start starts[] = {
        {"nothing changed yet, local report", std::nullopt, std::nullopt, SyncOrigin::Local},
        {"nothing changed yet, remote report", std::nullopt, std::nullopt,
         SyncOrigin::remote(sha(base), kRemoteTime)},
        {"remote changed first", std::nullopt, "remote first\n",
         SyncOrigin::remote(sha("remote first\n"), kLater)},
        {"local changed first", "local first\n", std::nullopt, SyncOrigin::Local},
    };
    for (const bool with_bases : {false, true}) {
        for (const bool full : {false, true}) {
            for (const auto& start : starts) {
                // Each n is a run of its own with fresh sides, with the edits placed before
                // storage call n. The loop ends at the first n the sync does not reach; 40 is
                // merely an upper bound.
                for (int n = 1; n < 40; ++n) {
                    const std::string label = std::string(with_bases ? "merge base kept, " : "") +
                                              (full ? "full cycle, " : "single path, ") +
                                              start.label + ", edits before call " +
                                              std::to_string(n);
                    test::TempDir dir;
                    auto store = with_bases ? std::make_shared<BaseStore>(dir.path() / "bases",
                                                                          dir.path() / "safety")
                                            : nullptr;
                    Sides sides(store, true);
                    const std::string path = "clash.md";
                    if (store) sides.baseline.snapshot.baseHashes[path] = *store->put_base(base);
                    sides.local->put(path, base, kLocalTime);
                    sides.remote->put(path, base, kRemoteTime);
                    sides.baseline.snapshot.files[path] = {kLocalTime, kRemoteTime};
                    sides.baseline.snapshot.remoteHashes[path] = sha(base);
                    if (start.local_text) sides.local->put(path, *start.local_text, kLater);
                    if (start.remote_text) sides.remote->put(path, *start.remote_text, kLater);

                    // One counter serves the hooks of both sides, so n is a position in the whole
                    // sequence of calls, whichever side each goes to.
                    int calls = 0;
                    bool reached = false;
                    // Kept apart from `reached`, because a run can get to call n and still make no
                    // edit when that call is a local write.
                    bool edited = false;
                    auto hook = [&](SpaceOp op, std::string_view) {
                        if (++calls != n) return;
                        reached = true;
                        // An edit between the last look at the local file and the
                        // write over it is beyond what a plain folder lets anyone see.
                        if (op == SpaceOp::Write) return;
                        edited = true;
                        // Both edits get new times, 3010 and 3020, so they can be noticed by time
                        // as well as by content.
                        sides.local->put(path, "the line as L has it\n", kLater + 10);
                        sides.remote->put(path, "the line as R has it\n", kLater + 20);
                    };
                    // The remote merges as a space server does: the proposal is the
                    // local text the engine read last.
                    std::string proposal;
                    // Moves on with each merge, so no two revisions share a time and a later one
                    // cannot be mistaken for an earlier one.
                    std::int64_t server_clock = kLater + 100;
                    auto remote_hook = [&](SpaceOp op, std::string_view name) {
                        // Runs first, so an edit placed at this very call is already part of what
                        // the merge below sees.
                        hook(op, name);
                        if (op != SpaceOp::Reconcile) return;
                        const std::string current = sides.remote->content(path).value_or("");
                        // A text that already carries conflict markers is turned down, which sends
                        // the engine to its own resolver instead of nesting markers.
                        if (current.starts_with("<<<<<<<")) {
                            sides.remote->script_reconcile(
                                std::unexpected(SpaceError::reconcile_ineligible()));
                            return;
                        }
                        // If the remote still has the base or already has the proposal, the
                        // proposal can be taken as it is. Otherwise both texts go between markers,
                        // so neither is dropped.
                        const std::string text = current == proposal || current == base
                                                     ? proposal
                                                     : "<<<<<<< TW sha256:a\n" + proposal +
                                                           "=======\n" + current +
                                                           ">>>>>>> TW sha256:b\n";
                        common::ReconcileRevision revision{"sha256", sha(text),
                                                           static_cast<std::int64_t>(text.size()),
                                                           ++server_clock};
                        sides.remote->script_reconcile(
                            text == proposal
                                ? common::ReconcileResponse::applied(revision, text)
                                : common::ReconcileResponse::conflicted(revision, text));
                    };
                    auto local_hook = [&](SpaceOp op, std::string_view name) {
                        hook(op, name);
                        // Taken after the edit hook has run, so the proposal is the text this read
                        // will deliver, an edit at this call included.
                        if (op == SpaceOp::Read && name == path) {
                            proposal = sides.local->content(path).value_or("");
                        }
                    };
                    sides.local->set_hook(local_hook);
                    sides.remote->set_hook(remote_hook);
                    auto first =
                        full ? sides.engine->sync_files(sides.baseline, nullptr, false)
                             : sides.engine->sync_single_file(path, sides.baseline, start.origin);
                    // Far below any n, so the hooks stay in place without ever reaching it again,
                    // and the settling cycles run undisturbed.
                    calls = -1000000;     // no more edits; the remote goes on merging
                    if (!reached) break;  // the sync made fewer calls: every point is covered
                    // Call n was a local write, where no edit was made, so there is nothing to
                    // check; later calls still have to be tried.
                    if (!edited) continue;
                    ASSERT_TRUE(first.has_value()) << label << ": " << first.error().message();
                    // One cycle may not be enough: a put-off path, a conflict copy or a merged
                    // text can each leave work for the next. Five is the number allowed for
                    // settling.
                    for (int cycle = 0; cycle < 5; ++cycle) {
                        auto count = sides.engine->sync_files(sides.baseline, nullptr, false);
                        ASSERT_TRUE(count.has_value()) << label;
                        // Drains the paths the engine put off and syncs them as its owner would.
                        // Without this, a page left waiting could keep the sides apart.
                        for (auto& again : sides.engine->take_resync_paths()) {
                            ASSERT_TRUE(sides.engine->sync_single_file(
                                again, sides.baseline, SyncOrigin::mixed(std::nullopt)))
                                << label;
                        }
                    }
                    const auto local_names = sides.local->names();
                    EXPECT_EQ(local_names, sides.remote->names()) << label;
                    auto local_texts = texts_of(
                        local_names, [&](auto name) { return sides.local->content(name); });
                    EXPECT_EQ(local_texts,
                              texts_of(local_names,
                                       [&](auto name) { return sides.remote->content(name); }))
                        << label;
                    // The edits may sit together in one marked page or in a page and its copy.
                    // Searching the joined texts accepts both outcomes and fails only if an edit
                    // is gone.
                    std::string all;
                    for (const auto& text : local_texts) all += text;
                    EXPECT_NE(all.find("the line as L has it\n"), std::string::npos) << label;
                    EXPECT_NE(all.find("the line as R has it\n"), std::string::npos) << label;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tw::desktop::sync
