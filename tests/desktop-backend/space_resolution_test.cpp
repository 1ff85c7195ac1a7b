/*
 * Checks how a path on disk becomes a space in the registry. resolve_space() first looks for an
 * entry that leads to the same place and registers a new one only if there is none, while
 * restore_spaces() lists the stored entries that have a folder. The tests use real files, links
 * and a real config.json in temporary directories, and some write that JSON directly to set up
 * entries of their own. The built-in Help entry is part of every listing, so expected counts are
 * one higher than the number of registered spaces.
 */
#include "desktop-backend/space_resolution.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/resource_tree.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::backend::resolution {
namespace {

namespace fs = std::filesystem;
namespace space_registry = desktop::space_registry;

// Every test gets its own data directory, which holds the registry; the
// resource paths (the Help entry) are configured once for the process.
class SpaceResolution : public testing::Test {
  protected:
    void SetUp() override { (void)test::configured_resources(); }

    // The order of these members matters: `env` is initialized from `data.path()`, and members are
    // initialized in the order they are declared.
    test::TempDir data;
    test::ScopedEnv env{"TW_APP_DATA", data.path().c_str()};
    test::TempDir work;

    std::string path(std::string_view relative) const { return (work.path() / relative).string(); }
    // Creates the directory, whereas path() only joins names and so can also describe something
    // that does not exist.
    std::string folder(std::string_view relative) const {
        fs::create_directories(work.path() / relative);
        return path(relative);
    }
    // The raw text, so a test can show that the file was not rewritten, even with equivalent
    // content.
    std::string registry_text() const { return data.read("tarnwick/config.json"); }
    // Depends on SetUp() having configured the resources that the Help entry comes from.
    std::string help_folder() const { return space_registry::builtin_help_entry()->folderPath; }
};

TEST_F(SpaceResolution, FolderIsRegisteredOnceAndFoundAgainWithoutWriting) {
    const auto notes = folder("notes");
    auto first = resolve_space(notes, false);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["folder"], notes);
    EXPECT_EQ((*first)["single_file"], false);
    // Checks the order of the keys, not just their presence. An object that sorted its keys would
    // put "folder" before "id" and fail.
    EXPECT_EQ(std::vector<std::string>({"id", "folder", "single_file"}),
              (std::vector<std::string>{first->begin().key(), std::next(first->begin()).key(),
                                        std::next(first->begin(), 2).key()}));
    auto entry = space_registry::get_space((*first)["id"].get<std::string>());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "notes");
    EXPECT_FALSE(entry->ephemeral);

    // Taken after the first call has registered the folder; the calls that follow must leave it
    // unchanged.
    const auto before = registry_text();
    // The link is created after registration, so the registry has never seen this spelling of the
    // path.
    fs::create_directory_symlink(notes, path("link"));
    // The same text, a trailing slash, a symbolic link and a doubled slash all have to lead to the
    // one entry.
    for (const auto& again : {notes, notes + "/", path("link"), path("notes//")}) {
        SCOPED_TRACE(again);
        auto second = resolve_space(again, false);
        ASSERT_TRUE(second) << second.error();
        // Equality covers the folder too: a request through the link is answered with the folder
        // as it was first registered.
        EXPECT_EQ(*second, *first);
    }
    EXPECT_EQ(registry_text(), before) << "resolving a registered folder writes nothing";
}

// The reverse of a request through a link: here the registry holds the link and the caller asks
// for the real directory. Comparing the texts would miss the match, and following links only in
// the request would not help either.
TEST_F(SpaceResolution, EntryStoredThroughALinkIsFoundAndReportedAsStored) {
    const auto real = folder("real");
    fs::create_directory_symlink(real, path("alias"));
    desktop::NewSpace request;
    request.name = "alias";
    request.folderPath = path("alias");
    auto stored = space_registry::create_space(request);
    ASSERT_TRUE(stored);

    auto resolved = resolve_space(real, false);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ((*resolved)["id"], stored->id);
    EXPECT_EQ((*resolved)["folder"], path("alias"));
    // The alias entry and Help make two.
    EXPECT_EQ(space_registry::list_spaces().size(), 2u) << "nothing new registered";
}

TEST_F(SpaceResolution, MarkdownFileInAnyLetterCaseBecomesASingleFileSpace) {
    // The extension is matched without regard to case, while the stored name and entry file keep
    // the letters as given.
    for (std::string name : {"NOTE.MD", "page.md", "Mixed.Md"}) {
        SCOPED_TRACE(name);
        work.write(name, "# page");
        auto resolved = resolve_space(path(name), true);
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_EQ((*resolved)["single_file"], true);
        EXPECT_EQ((*resolved)["folder"], path(name));
        auto entry = space_registry::get_space((*resolved)["id"].get<std::string>());
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->name, name);
        // The presence of `ephemeral` marks a single-file space; a folder's entry leaves it empty.
        ASSERT_TRUE(entry->ephemeral);
        EXPECT_EQ(entry->ephemeral->entryFile, name);
        // The index page is the file name without its extension: "NOTE.MD" gives "NOTE".
        EXPECT_EQ(entry->env.indexPage, fs::path(name).stem().string());
    }
}

TEST_F(SpaceResolution, RefusalsRegisterNothing) {
    // A directory with a Markdown name, to show that the extension alone does not make a path a
    // single-file space.
    folder("dir.md");
    work.write("plain.txt", "x");
    work.write("page.md", "x");
    work.write("noext", "x");
    struct Case {
        std::string name;
        std::string path;
        bool single_file;
        std::string error;
    };
    // A path that does not exist gets the system's error in either mode; the wrong kind of path
    // gets a message about the mode asked for. The last case creates its directory while this
    // array is being built, so it exists and only its name is refused.
    const Case cases[] = {
        {"missing path", path("missing"), false, "No such file or directory (os error 2)"},
        {"missing file", path("missing.md"), true, "No such file or directory (os error 2)"},
        {"empty path", "", false, "No such file or directory (os error 2)"},
        {"directory as a single file", path("dir.md"), true,
         "Single-file space must be an existing Markdown file"},
        {"text file as a single file", path("plain.txt"), true,
         "Single-file space must be an existing Markdown file"},
        {"file without extension", path("noext"), true,
         "Single-file space must be an existing Markdown file"},
        {"markdown file as a folder", path("page.md"), false,
         "Space folder must be an existing directory"},
        {"non-UTF-8 folder name", folder("bad\xff"), false, "Space name must be valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = resolve_space(c.path, c.single_file);
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error(), c.error);
    }
    EXPECT_EQ(space_registry::list_spaces().size(), 1u) << "only the Help entry";
}

TEST_F(SpaceResolution, EntryRegisteredInTheOtherModeIsRefused) {
    // A folder entry for a Markdown file and a single-file entry for a folder
    // can only come from a registry written elsewhere.
    work.write("page.md", "x");
    const auto dir = folder("dir");
    // Written as raw JSON to pair each path with the wrong mode: "a" names a file but has no
    // `ephemeral` part, and "b" names a directory but has one.
    data.write("tarnwick/config.json", R"({"spaces":[{"id":"a","name":"page.md","folderPath":")" +
                                           path("page.md") +
                                           R"("},{"id":"b","name":"dir","folderPath":")" + dir +
                                           R"(","ephemeral":{"entryFile":"x.md"}}]})");
    // Each request asks for the mode that fits what is on disk, so the stored mode is the only
    // thing left to refuse.
    for (const auto& [target, single] : {std::pair{path("page.md"), true}, std::pair{dir, false}}) {
        auto resolved = resolve_space(target, single);
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error(), "Space registration does not match the requested storage mode");
    }
}

TEST_F(SpaceResolution, HelpDocumentationFolderResolvesToTheBuiltinEntry) {
    auto resolved = resolve_space(help_folder(), false);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ((*resolved)["id"], "builtin-help");
    // No registry file appears, so the Help folder was answered from the built-in entry without
    // registering anything.
    EXPECT_FALSE(data.exists("tarnwick/config.json"));
}

TEST_F(SpaceResolution, RestoreListsEveryEntryWithAFolderInRegistryOrderThenHelp) {
    // With no registry file yet, Help is the whole list.
    EXPECT_EQ(restore_spaces(),
              Json::parse(R"([{"id":"builtin-help","folderPath":")" + help_folder() + "\"}]"));

    // "remote" has a URL but no folder, so it is left out of the result. The other two folders are
    // not created by the test: the listing repeats what is stored.
    data.write(
        "tarnwick/config.json",
        R"({"spaces":[{"id":"remote","name":"r","url":"https://x"},)"
        R"({"id":"one","name":"one","folderPath":"/a/one.md","ephemeral":{"entryFile":"one.md"}},)"
        R"({"id":"two","name":"two","folderPath":"/b"}]})");
    Json expected = Json::array();
    for (auto [id, folder] : {std::pair<std::string, std::string>{"one", "/a/one.md"},
                              {"two", "/b"},
                              {"builtin-help", help_folder()}}) {
        expected.push_back({{"id", id}, {"folderPath", folder}});
    }
    // JSON arrays compare in order, so this also fixes Help as the last element.
    EXPECT_EQ(restore_spaces(), expected);
}

TEST(SamePath, ComparesComponents) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // "/a/b" against "/a/bc" would fool a comparison of text prefixes, and "/a//b" a plain
    // comparison of strings. Letter case counts, and a relative path never equals an absolute one
    // here.
    const Case cases[] = {
        {"/a/b", "/a/b", true},   {"/a/b/", "/a/b", true}, {"/a//b", "/a/b", true},
        {"/a/b", "/a/bc", false}, {"/a/b", "/a", false},   {"/a/B", "/a/b", false},
        {"/", "/", true},         {"a/b", "/a/b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    }
}

}  // namespace
}  // namespace tw::backend::resolution
