/*
 * Loads four script files from a directory into a catalog and checks the URL each one gets, built
 * from the asset's name and the SHA-256 of its content. Lookups by name and by URL return pointers
 * into the catalog's own list. The last two tests use the process-wide url() instead and depend on
 * their order, because the first of them expects that no resources are configured yet.
 */
#include "desktop-services/brisel_assets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "server-common/revision.hpp"
#include "support/resource_tree.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::brisel_assets {
namespace {

// Two of the files are written with an underscore, while the catalog lists those assets with a
// hyphen. The sync status text is a parameter so that a test can vary one file and keep the other
// three the same.
void write_assets(const test::TempDir& dir, const std::string& sync_status) {
    dir.write("semantic-search.js", "export function search() {}");
    dir.write("titlebar.js", "document.title = 'x';");
    dir.write("electron_menus.js", "menus();");
    dir.write("sync_status.js", sync_status);
}

TEST(AssetCatalog, LoadsTheFourAssetsInOrderWithContentHashedUrls) {
    test::TempDir dir;
    write_assets(dir, "");
    auto catalog = AssetCatalog::load(dir.path());
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    const auto& assets = catalog->assets();
    ASSERT_EQ(assets.size(), 4u);
    const std::string names[] = {"semantic-search.js", "titlebar.js", "electron-menus.js",
                                 "sync-status.js"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(assets[i].name, names[i]);
        EXPECT_EQ(assets[i].content_type, "text/javascript; charset=utf-8");
    }
    EXPECT_EQ(assets[2].url,
              "/.brisel/assets/electron-menus." + common::sha256_hex("menus();") + ".js");
    EXPECT_EQ(*assets[2].bytes, "menus();");
    // An empty file loads; its URL carries the hash of empty input.
    EXPECT_EQ(assets[3].url,
              "/.brisel/assets/"
              "sync-status.e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.js");
    // Addresses are compared, not values: the lookup hands out the entry inside assets(), so the
    // result is valid only as long as the catalog.
    EXPECT_EQ(catalog->find_by_name("electron-menus.js"), &assets[2]);
    // The name on disk is not a key, only the hyphenated asset name is.
    EXPECT_EQ(catalog->find_by_name("electron_menus.js"), nullptr);
    EXPECT_EQ(catalog->find_by_url(assets[1].url), &assets[1]);
    // The whole URL has to match, so one without the hash finds nothing.
    EXPECT_EQ(catalog->find_by_url("/.brisel/assets/titlebar.js"), nullptr);
}

TEST(AssetCatalog, OneChangedByteChangesOnlyThatUrl) {
    test::TempDir a;
    test::TempDir b;
    write_assets(a, "status(1);");
    write_assets(b, "status(2);");
    auto first = AssetCatalog::load(a.path());
    auto second = AssetCatalog::load(b.path());
    ASSERT_TRUE(first && second);
    // Only the last asset was written differently, so the first three URLs must agree although the
    // directories differ.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(first->assets()[i].url, second->assets()[i].url);
    EXPECT_NE(first->assets()[3].url, second->assets()[3].url);
}

TEST(AssetCatalog, UnreadableAssetFailsTheWholeLoad) {
    test::TempDir dir;
    write_assets(dir, "");
    std::filesystem::remove(dir.path() / "electron_menus.js");
    auto catalog = AssetCatalog::load(dir.path());
    ASSERT_FALSE(catalog.has_value());
    // One missing file is enough to get no catalog at all. The message names the file on disk,
    // with its underscore, not the asset.
    EXPECT_EQ(catalog.error(),
              "Cannot load asset electron_menus.js: No such file or directory (os error 2)");
}

TEST(BriselAssets, UrlIsNoneBeforeTheResourcesAreConfigured) {
    for (const char* name :
         {"semantic-search.js", "titlebar.js", "electron-menus.js", "sync-status.js"}) {
        EXPECT_EQ(url(name), std::nullopt) << name;
    }
}

// Declared after the test above: configuring is once per process.
TEST(BriselAssets, UrlIsFormedFromTheNameNotTheFileName) {
    const auto& resources = test::configured_resources();
    EXPECT_EQ(url("electron_menus.js"), std::nullopt);
    EXPECT_EQ(url("sync_status.js"), std::nullopt);
    auto menus = url("electron-menus.js");
    ASSERT_TRUE(menus);
    // This tree's file holds menus() without a semicolon, unlike the one from write_assets, so its
    // hash is different from the first test's.
    EXPECT_EQ(*menus, "/.brisel/assets/electron-menus." + common::sha256_hex("menus()") + ".js");
    EXPECT_EQ(resources.assets.find_by_url(*menus)->name, "electron-menus.js");
    EXPECT_EQ(url("missing.js"), std::nullopt);
}

}  // namespace
}  // namespace tw::desktop::brisel_assets
