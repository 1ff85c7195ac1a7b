/*
 * Checks how the folders given to configure are validated and recorded, which environment
 * variables decide the data and configuration directories, and when ensure_index writes a welcome
 * page into a space. A successful configure sets a record that lasts for the whole process, and
 * resolved and brisel_assets::url read it, so the failure cases compare that record before and
 * after instead of expecting it to be empty. The ensure_index tests use a space in memory, where
 * writes are counted and errors injected, and once a real folder.
 */
#include "desktop-services/resources.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop-services/brisel_assets.hpp"
#include "server-common/revision.hpp"
#include "server-common/space/disk.hpp"
#include "support/memory_space.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::resources {
namespace {

using test::SpaceOp;
using tw::test::ScopedEnv;

// A complete set of resource folders below a temporary folder.
struct ResourceTree {
    test::TempDir dir;
    ResourceTree() {
        dir.write("bundle/client/index.html", "<html></html>");
        dir.write("bundle/base_fs/Library/Base.md", "# Base");
        dir.write("docs/index.md", "# Help");
        dir.write("assets/semantic-search.js", "export {}");
        dir.write("assets/titlebar.js", "title()");
        dir.write("assets/electron_menus.js", "menus()");
        // An asset may be empty: this one still counts among the four that the success test finds.
        dir.write("assets/sync_status.js", "");
    }
    // Only the bundle itself is given; configure looks for client and base_fs below it, which is
    // why each of them has a failure message of its own.
    ResourcePaths paths() const {
        return {(dir.path() / "bundle").string(), (dir.path() / "docs").string(),
                (dir.path() / "assets").string()};
    }
};

// One way to spoil a complete tree. The damage is a plain function pointer, so its lambda can
// capture nothing and gets the folder as an argument.
struct ConfigureCase {
    const char* name;
    void (*damage)(const test::TempDir&);
    std::string error;  // {root} stands for the temporary folder
};

// GoogleTest finds this overload through the namespace of its argument and shows the name on
// failure instead of the raw bytes of the struct.
void PrintTo(const ConfigureCase& c, std::ostream* os) { *os << c.name; }

class ConfigureFailure : public testing::TestWithParam<ConfigureCase> {};

TEST_P(ConfigureFailure, StopsAtTheFirstBadFolderWithItsMessage) {
    ResourceTree tree;
    GetParam().damage(tree.dir);
    // This is null or a record, depending on which tests ran earlier in the process, so only a
    // change of it can be checked.
    const auto* before = resolved();
    auto configured = configure(tree.paths());
    ASSERT_FALSE(configured.has_value());
    std::string expected = GetParam().error;
    const std::string root = tree.dir.path().string();
    // Each search starts again from the front, so every placeholder is replaced; the loop ends
    // because the root path itself does not contain one. The 6 is the length of {root}.
    for (auto at = expected.find("{root}"); at != std::string::npos; at = expected.find("{root}")) {
        expected.replace(at, 6, root);
    }
    EXPECT_EQ(configured.error(), expected);
    EXPECT_EQ(resolved(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ConfigureFailure,
    testing::Values(
        ConfigureCase{
            "missing_bundle",
            [](const test::TempDir& d) { std::filesystem::remove_all(d.path() / "bundle"); },
            "Cannot resolve client bundle at {root}/bundle: No such file or directory (os error "
            "2)"},
        ConfigureCase{"bundle_is_a_file",
                      [](const test::TempDir& d) {
                          std::filesystem::remove_all(d.path() / "bundle");
                          d.write("bundle", "x");
                      },
                      "client bundle is not a directory: {root}/bundle"},
        ConfigureCase{
            "missing_client",
            [](const test::TempDir& d) { std::filesystem::remove_all(d.path() / "bundle/client"); },
            "Cannot resolve client UI at {root}/bundle/client: No such file or directory (os error "
            "2)"},
        ConfigureCase{"missing_base_fs",
                      [](const test::TempDir& d) {
                          std::filesystem::remove_all(d.path() / "bundle/base_fs");
                      },
                      "Cannot resolve base filesystem at {root}/bundle/base_fs: No such file or "
                      "directory (os error 2)"},
        ConfigureCase{"docs_is_a_file",
                      [](const test::TempDir& d) {
                          std::filesystem::remove_all(d.path() / "docs");
                          d.write("docs", "x");
                      },
                      "Help docs is not a directory: {root}/docs"},
        ConfigureCase{
            "missing_assets",
            [](const test::TempDir& d) { std::filesystem::remove_all(d.path() / "assets"); },
            "Cannot resolve Brisel assets at {root}/assets: No such file or directory (os error "
            "2)"},
        ConfigureCase{"missing_asset_file",
                      [](const test::TempDir& d) {
                          std::filesystem::remove(d.path() / "assets/sync_status.js");
                      },
                      "Cannot load asset sync_status.js: No such file or directory (os error 2)"},
        ConfigureCase{"asset_is_a_folder",
                      [](const test::TempDir& d) {
                          std::filesystem::remove(d.path() / "assets/titlebar.js");
                          // The name still exists, so the error is 21 for a directory and not 2
                          // for a missing file.
                          std::filesystem::create_directory(d.path() / "assets/titlebar.js");
                      },
                      "Cannot load asset titlebar.js: Is a directory (os error 21)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The process-wide record is set once per process, so every step that depends
// on it is in this one test.
TEST(Configure, StoresCanonicalFoldersOnceAndKeepsTheFirst) {
    // This holds only while no configure has succeeded in the process; the failed ones leave the
    // record alone.
    EXPECT_EQ(brisel_assets::url("titlebar.js"), std::nullopt);

    ResourceTree tree;
    // Docs are given through a link, and the stored path must be the folder behind it: docs, not
    // docs-link.
    std::filesystem::create_directory_symlink(tree.dir.path() / "docs",
                                              tree.dir.path() / "docs-link");
    auto paths = tree.paths();
    paths.docs = (tree.dir.path() / "docs-link").string();
    ASSERT_TRUE(configure(paths).has_value());

    const auto* stored = resolved();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->client_ui, tree.dir.path() / "bundle/client");
    EXPECT_EQ(stored->base_fs, tree.dir.path() / "bundle/base_fs");
    EXPECT_EQ(stored->docs, tree.dir.path() / "docs");
    EXPECT_EQ(stored->assets.assets().size(), 4u);
    // The URL carries the hash of the file's text between stem and extension, so changed text
    // gives a changed URL.
    EXPECT_EQ(brisel_assets::url("titlebar.js"),
              "/.brisel/assets/titlebar." + common::sha256_hex("title()") + ".js");

    // This tree is complete, so the refusal can come only from the earlier success.
    ResourceTree other;
    auto again = configure(other.paths());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Resource paths are already configured");
    EXPECT_EQ(resolved(), stored);
    // An equal pointer alone would not show a record that was overwritten in place.
    EXPECT_EQ(resolved()->docs, tree.dir.path() / "docs");
}

TEST(DataDirectories, FollowTheEnvironment) {
    {
        ScopedEnv data("TW_APP_DATA", "/tw/data");
        ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(app_data_dir(), "/tw/data");
        EXPECT_EQ(shared_config_dir(), std::filesystem::path("/tw/data"));
    }
    {
        ScopedEnv data("TW_APP_DATA", "");  // empty counts as unset
        ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
        ScopedEnv home("HOME", "/home/ann");
        // The data directory passes over XDG_CONFIG_HOME and is built from HOME, while the shared
        // configuration takes XDG_CONFIG_HOME.
        EXPECT_EQ(app_data_dir(), "/home/ann/Library/Application Support/com.tarnwick.desktop");
        EXPECT_EQ(shared_config_dir(), std::filesystem::path("/xdg"));
    }
    {
        ScopedEnv data("TW_APP_DATA", nullptr);
        // Empty counts as unset here too, which leaves .config below HOME.
        ScopedEnv xdg("XDG_CONFIG_HOME", "");
        ScopedEnv home("HOME", "/home/ann");
        EXPECT_EQ(shared_config_dir(), std::filesystem::path("/home/ann/.config"));
    }
    {
        ScopedEnv data("TW_APP_DATA", nullptr);
        // The byte 0xff never occurs in UTF-8; such a value is passed over like an unset one.
        ScopedEnv xdg("XDG_CONFIG_HOME", "/bad\xff");
        ScopedEnv home("HOME", "/home/ann");
        EXPECT_EQ(shared_config_dir(), std::filesystem::path("/home/ann/.config"));
    }
}

struct IndexCase {
    const char* name;
    std::vector<std::string> files;
    bool written;
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class EnsureIndex : public testing::TestWithParam<IndexCase> {};

TEST_P(EnsureIndex, WritesTheWelcomePageOnlyWithoutMarkdown) {
    test::MemorySpace space;
    for (const auto& name : GetParam().files) space.put(name, "existing");
    ensure_index(space);
    EXPECT_EQ(space.calls(SpaceOp::Write), GetParam().written ? 1 : 0);
    if (GetParam().written) {
        EXPECT_EQ(space.content("index.md"), welcome_page());
    }
}

// Only names ending in lower-case .md count as pages, at any depth: Notes.MD does not stop the
// write, sub/page.md does. The bare .md counts too, although std::filesystem gives that name an
// empty extension, so the rule is about the end of the name.
INSTANTIATE_TEST_SUITE_P(Spaces, EnsureIndex,
                         testing::Values(IndexCase{"empty", {}, true},
                                         IndexCase{"only_attachments", {"a.png", "b.MD.txt"}, true},
                                         IndexCase{"upper_case_extension", {"Notes.MD"}, true},
                                         IndexCase{"markdown_in_subfolder", {"sub/page.md"}, false},
                                         IndexCase{"bare_dot_md", {".md"}, false},
                                         IndexCase{"existing_index", {"index.md"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EnsureIndex, FailedListingWritesNothingAndFailedWriteIsIgnored) {
    test::MemorySpace listing_fails;
    listing_fails.put("index.md", "mine");
    // A failed listing must not be taken for an empty space, or the welcome page would replace the
    // user's own index.md.
    listing_fails.fail_listing(common::SpaceError::io(common::IoError::from_errno(EIO)));
    ensure_index(listing_fails);
    EXPECT_EQ(listing_fails.calls(SpaceOp::Write), 0);
    EXPECT_EQ(listing_fails.content("index.md"), "mine");

    test::MemorySpace write_fails;
    write_fails.fail_changes(common::SpaceError::read_only("index.md"));
    ensure_index(write_fails);  // must not throw or crash
    EXPECT_FALSE(write_fails.contains("index.md"));
}

// A folder holding only a link to "/" and a FIFO named like a page has no
// page of its own: the look stays inside it (it would otherwise walk the
// whole machine through the link) and the welcome page is written.
TEST(EnsureIndex, LooksOnlyInsideTheSpaceFolder) {
    test::TempDir dir;
    std::filesystem::create_directory_symlink("/", dir.path() / "root");
    // Opening a FIFO for reading waits for a writer, so a look that opened this one would hang the
    // test.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.md").c_str(), 0600), 0);
    auto disk = common::space::DiskSpacePrimitives::create(dir.path(), "");
    ASSERT_TRUE(disk.has_value());
    ensure_index(**disk);
    EXPECT_EQ(dir.read("index.md"), welcome_page());
}

TEST(WelcomePage, HasTheFourSections) {
    const std::string page(welcome_page());
    // The list holds button and template texts besides the headings; each is searched on its own,
    // so their order on the page is not checked.
    for (const char* heading :
         {"## Recent quick notes", "## Recent journal entries", "## Recent incomplete tasks",
          "## Recently modified pages", "Create quick note", "Quick Note", "Today's entry",
          "Journal: Today", "journal.tag"}) {
        EXPECT_NE(page.find(heading), std::string::npos) << heading;
    }
}

}  // namespace
}  // namespace tw::desktop::resources
