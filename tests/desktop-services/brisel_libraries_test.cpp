/*
 * Covers a read-only space of four built-in Markdown pages that appears and vanishes with one
 * switch. Most tests build the object directly with a fixed module URL and check listing, reads,
 * ranges and refused writes. Other spaces register an event channel through watch(), and each real
 * change of the switch sends them a resync. The last test takes the shared instance, which gets
 * its switch from the stored settings and its URL from the configured assets, so both are set up
 * before shared() is called.
 */
#include "desktop-services/brisel_libraries.hpp"

#include <gtest/gtest.h>

#include "desktop-services/app_settings.hpp"
#include "desktop-services/brisel_assets.hpp"
#include "support/resource_tree.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop {
namespace {

constexpr std::string_view kUrl = "/.brisel/assets/semantic-search.0123.js";

TEST(BriselLibrariesTest, FeatureOffListsNothing) {
    BriselLibraries libraries(false, std::string(kUrl));
    // Off gives an empty list, not an error, while a read by name answers not found. paths() still
    // names the four pages because it does not depend on the switch.
    EXPECT_TRUE(libraries.fetch_file_list()->empty());
    EXPECT_EQ(libraries.read_file("Library/Brisel.md").error(), common::SpaceError::not_found());
    EXPECT_EQ(brisel_libraries::paths().size(), 4u);
}

TEST(BriselLibrariesTest, FeatureOnListsFourReadOnlyPagesInOrder) {
    BriselLibraries libraries(false, std::string(kUrl));
    libraries.set_enabled(true);
    auto list = libraries.fetch_file_list();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& meta = (*list)[i];
        EXPECT_EQ(meta.name, brisel_libraries::paths()[i]);
        EXPECT_EQ(meta.perm, "ro");
        EXPECT_EQ(meta.contentType, "text/markdown");
        EXPECT_EQ(meta.created, 0);
        // Turning the feature on moved the time past its initial value. An object built with the
        // feature already on still reports the initial one.
        EXPECT_GT(meta.lastModified, brisel_libraries::kInitialLastModified);
        // A single lookup must agree with the listing in every field.
        EXPECT_EQ(libraries.get_file_meta(meta.name), meta);
    }
    EXPECT_EQ((*list)[0].name, "Library/Brisel.md");
}

TEST(BriselLibrariesTest, ModuleUrlReplacesThePlaceholder) {
    BriselLibraries libraries(true, std::string(kUrl));
    auto api = libraries.read_file("Library/Brisel/Semantic Search/API.md");
    ASSERT_TRUE(api);
    EXPECT_NE(api->data.find(kUrl), std::string::npos);
    EXPECT_EQ(api->data.find(brisel_libraries::kModuleUrlPlaceholder), std::string::npos);
    // The size counts the text after the URL has been filled in, not the template with its
    // placeholder.
    EXPECT_EQ(api->meta.size, static_cast<std::int64_t>(api->data.size()));
    EXPECT_TRUE(api->data.starts_with("---\ntags: meta\n---\n\n"));
}

TEST(BriselLibrariesTest, NamesMatchExactly) {
    BriselLibraries libraries(true, std::string(kUrl));
    EXPECT_TRUE(libraries.read_file("Library/Brisel.md"));
    // Matching is case-sensitive, and the .md ending is part of the name.
    EXPECT_FALSE(libraries.read_file("library/brisel.md"));
    EXPECT_FALSE(libraries.read_file("Library/Brisel"));
}

TEST(BriselLibrariesTest, EverySwitchMovesTheTimeForward) {
    BriselLibraries libraries(true, std::string(kUrl));
    // The lookup is dereferenced without a check, so the switch is turned back on before each
    // later call.
    auto time = [&] { return libraries.get_file_meta("Library/Brisel.md")->lastModified; };
    std::int64_t start = time();
    EXPECT_EQ(start, brisel_libraries::kInitialLastModified);
    libraries.set_enabled(true);  // no change
    EXPECT_EQ(time(), start);
    // Off and on again ends in the same state, yet the time must grow, or a reader that compares
    // times would miss the change.
    libraries.set_enabled(false);
    libraries.set_enabled(true);
    std::int64_t after_two = time();
    EXPECT_GT(after_two, start);
    // This pair follows at once, so the time has to grow even if the clock has not visibly moved.
    libraries.set_enabled(false);
    libraries.set_enabled(true);
    EXPECT_GT(time(), after_two);
}

TEST(BriselLibrariesTest, RangesWithinThePage) {
    BriselLibraries libraries(true, std::string(kUrl));
    auto whole = libraries.read_file("Library/Brisel.md");
    ASSERT_TRUE(whole);
    std::uint64_t size = whole->data.size();
    EXPECT_EQ(libraries.read_file_range("Library/Brisel.md", 0, size)->data, whole->data);
    // Reading zero bytes from the very end is allowed. The data is empty, but meta still reports
    // the size of the whole page.
    auto tail = libraries.read_file_range("Library/Brisel.md", size, 0);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->data, "");
    EXPECT_EQ(tail->meta.size, static_cast<std::int64_t>(size));
    // One byte past the end is an error, not a shortened read.
    EXPECT_EQ(libraries.read_file_range("Library/Brisel.md", size, 1).error(),
              common::range_read_error("Library/Brisel.md"));
    // 1 + UINT64_MAX wraps round to 0, so a bounds check that simply adds offset and length would
    // let this through.
    EXPECT_EQ(libraries.read_file_range("Library/Brisel.md", 1, UINT64_MAX).error(),
              common::range_read_error("Library/Brisel.md"));
}

TEST(BriselLibrariesTest, WritesAndDeletesAreRefused) {
    BriselLibraries libraries(true, std::string(kUrl));
    EXPECT_EQ(libraries.write_file("Library/Brisel.md", "x", std::nullopt).error(),
              common::SpaceError::read_only("Library/Brisel.md"));
    // The refusal does not depend on the name: other.md is not one of the pages, yet the answer is
    // read-only rather than not found.
    EXPECT_EQ(libraries.write_file("other.md", "x", std::nullopt).error(),
              common::SpaceError::read_only("other.md"));
    EXPECT_EQ(libraries.delete_file("other.md").error(), common::SpaceError::read_only("other.md"));
    EXPECT_TRUE(libraries.read_file("Library/Brisel.md"));
}

// A space's file-event channel with one subscriber, as an open space has.
struct SpaceChannel {
    // Declared before receiver, whose initialiser subscribes through it. This is also the strong
    // handle that keeps the channel alive.
    server::FsEventSender sender = std::make_shared<server::FsEventChannel>(256);
    server::async::BroadcastReceiver<server::FsEvent> receiver = sender->subscribe();

    // How many events are waiting; every one must be a resync.
    int resyncs() {
        // Empties the queue, so each call counts only the events since the one before.
        int count = 0;
        while (auto event = receiver.try_recv()) {
            EXPECT_EQ(*event, server::FsEvent::resync());
            ++count;
        }
        return count;
    }
};

TEST(BriselLibrariesTest, EveryRealSwitchSendsOneResyncToEachRegisteredSpace) {
    BriselLibraries libraries(false, std::string(kUrl));
    SpaceChannel first;
    SpaceChannel second;
    libraries.watch(first.sender);
    libraries.watch(second.sender);

    libraries.set_enabled(true);
    EXPECT_EQ(first.resyncs(), 1);
    EXPECT_EQ(second.resyncs(), 1);
    libraries.set_enabled(true);  // no change: no event
    EXPECT_EQ(first.resyncs(), 0);

    // Registered twice, it hears each switch twice, since watch() does not filter duplicates. It
    // also joins late and gets nothing for the earlier switches.
    SpaceChannel twice;
    libraries.watch(twice.sender);
    libraries.watch(twice.sender);
    libraries.set_enabled(false);
    EXPECT_EQ(twice.resyncs(), 2);
    // The queue was emptied above, so only the latest switch is left to count.
    EXPECT_EQ(first.resyncs(), 1);
}

TEST(BriselLibrariesTest, AClosedSpaceIsDroppedAndOthersStillHear) {
    BriselLibraries libraries(true, std::string(kUrl));
    SpaceChannel open;
    // Held by pointer so that this space can end while the other one stays open.
    auto closed = std::make_unique<SpaceChannel>();
    libraries.watch(closed->sender);
    libraries.watch(open.sender);
    // The registration holds no strong handle: the channel closes with its space.
    std::weak_ptr<server::FsEventChannel> weak = closed->sender;
    closed.reset();
    EXPECT_TRUE(weak.expired());
    // The closed space was registered first, so a walk in that order has to get past the dead
    // entry to reach the open one.
    libraries.set_enabled(false);
    EXPECT_EQ(open.resyncs(), 1);
    // A channel whose space still holds its sender but nobody listens is fine.
    auto unheard = std::make_shared<server::FsEventChannel>(256);
    libraries.watch(unheard);
    libraries.set_enabled(true);
    EXPECT_EQ(open.resyncs(), 1);
}

TEST(BriselLibrariesShared, FollowsTheStoredSwitchAndTheAssetUrl) {
    test::TempDir data;
    test::ScopedEnv env("TW_APP_DATA", data.path().c_str());
    ASSERT_TRUE(app_settings::set_semantic_search_enabled(true));
    test::configured_resources();
    auto libraries = brisel_libraries::shared();
    // Both calls must give the same object, so that a switch made through one caller shows up for
    // another.
    EXPECT_EQ(libraries, brisel_libraries::shared());
    auto list = libraries->fetch_file_list();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 4u);
    auto api = libraries->read_file("Library/Brisel/Semantic Search/API.md");
    ASSERT_TRUE(api);
    const auto url = brisel_assets::url("semantic-search.js");
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->starts_with("/.brisel/assets/semantic-search."));
    // Ties the page to the assets: its import call must carry the same hashed URL that url() hands
    // out.
    EXPECT_NE(api->data.find("js.import(\"" + *url + "\")"), std::string::npos);
    libraries->set_enabled(false);
    EXPECT_TRUE(libraries->fetch_file_list()->empty());
}

}  // namespace
}  // namespace tw::desktop
