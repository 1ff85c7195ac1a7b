#include "desktop-services/brisel_libraries.hpp"

#include <gtest/gtest.h>

namespace tw::desktop {
namespace {

constexpr std::string_view kUrl = "/.brisel/assets/semantic-search.0123.js";

TEST(BriselLibrariesTest, FeatureOffListsNothing) {
    BriselLibraries libraries(false, std::string(kUrl));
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
        EXPECT_GT(meta.lastModified, brisel_libraries::kInitialLastModified);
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
    EXPECT_EQ(api->meta.size, static_cast<std::int64_t>(api->data.size()));
    EXPECT_TRUE(api->data.starts_with("---\ntags: meta\n---\n\n"));
}

TEST(BriselLibrariesTest, NamesMatchExactly) {
    BriselLibraries libraries(true, std::string(kUrl));
    EXPECT_TRUE(libraries.read_file("Library/Brisel.md"));
    EXPECT_FALSE(libraries.read_file("library/brisel.md"));
    EXPECT_FALSE(libraries.read_file("Library/Brisel"));
}

TEST(BriselLibrariesTest, EverySwitchMovesTheTimeForward) {
    BriselLibraries libraries(true, std::string(kUrl));
    auto time = [&] { return libraries.get_file_meta("Library/Brisel.md")->lastModified; };
    std::int64_t start = time();
    EXPECT_EQ(start, brisel_libraries::kInitialLastModified);
    libraries.set_enabled(true);  // no change
    EXPECT_EQ(time(), start);
    libraries.set_enabled(false);
    libraries.set_enabled(true);
    std::int64_t after_two = time();
    EXPECT_GT(after_two, start);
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
    auto tail = libraries.read_file_range("Library/Brisel.md", size, 0);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->data, "");
    EXPECT_EQ(tail->meta.size, static_cast<std::int64_t>(size));
    EXPECT_EQ(libraries.read_file_range("Library/Brisel.md", size, 1).error(),
              common::range_read_error("Library/Brisel.md"));
    EXPECT_EQ(libraries.read_file_range("Library/Brisel.md", 1, UINT64_MAX).error(),
              common::range_read_error("Library/Brisel.md"));
}

TEST(BriselLibrariesTest, WritesAndDeletesAreRefused) {
    BriselLibraries libraries(true, std::string(kUrl));
    EXPECT_EQ(libraries.write_file("Library/Brisel.md", "x", std::nullopt).error(),
              common::SpaceError::read_only("Library/Brisel.md"));
    EXPECT_EQ(libraries.write_file("other.md", "x", std::nullopt).error(),
              common::SpaceError::read_only("other.md"));
    EXPECT_EQ(libraries.delete_file("other.md").error(), common::SpaceError::read_only("other.md"));
    EXPECT_TRUE(libraries.read_file("Library/Brisel.md"));
}

}  // namespace
}  // namespace tw::desktop
