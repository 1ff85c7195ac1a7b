/*
 * Checks a space that serves a single file of a folder under an alias whose markdown extension is
 * in lower case. The alias rule is tested alone from a table; the fixture then opens the space
 * over a temporary folder and compares its answers with the file on disk. Names are translated
 * both ways: a request under the alias reaches the entry file, and the metadata returned carries
 * the alias. Opening fails when the folder cannot be opened, but an entry that cannot be created
 * is reported later, by the first read or listing.
 */
#include "desktop-services/space/single_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tw::desktop::space {
namespace {

namespace fs = std::filesystem;
using common::SpaceError;

TEST(SingleFileAlias, WritesAMarkdownExtensionInLowerCaseOnly) {
    struct Case {
        std::string entry;
        std::string alias;
    };
    // Only a last extension that spells "md" in some letter case is lowered; the rest of the name
    // keeps its case. ".MD" has nothing before the dot and stays, while ".hidden.MD" changes. In
    // "dir.MD/file" the extension belongs to the folder and is left alone.
    const std::vector<Case> cases = {
        {"Notes.MD", "Notes.md"},
        {"notes.Md", "notes.md"},
        {"notes.mD", "notes.md"},
        {"notes.md", "notes.md"},
        {"list.txt", "list.txt"},
        {"archive.tar.MD", "archive.tar.md"},
        {"Notes.MDX", "Notes.MDX"},
        {"README", "README"},
        {".MD", ".MD"},
        {".hidden.MD", ".hidden.md"},
        {"dir.MD/file", "dir.MD/file"},
        {"sub/Page.MD", "sub/Page.md"},
        {"trailing.", "trailing."},
    };
    for (const auto& c : cases) EXPECT_EQ(single_file_alias(c.entry), c.alias) << c.entry;
}

class SingleFile : public testing::Test {
  protected:
    // Records a failure and returns null when the space cannot be opened, so a caller has to
    // assert the pointer before using it.
    std::shared_ptr<SingleFileSpacePrimitives> open(const std::string& entry) {
        auto space = SingleFileSpacePrimitives::new_isolated(dir.path(), entry);
        EXPECT_TRUE(space.has_value()) << (space ? "" : space.error().message());
        return space ? *space : nullptr;
    }

    tw::test::TempDir dir;
};

TEST_F(SingleFile, ServesTheEntryUnderItsAliasOnly) {
    dir.write("Notes.MD", "# Notes\nbody\n");
    dir.write("other.md", "other");
    auto space = open("Notes.MD");
    ASSERT_TRUE(space);
    EXPECT_EQ(space->alias(), "Notes.md");

    auto list = space->fetch_file_list();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "Notes.md");
    // "# Notes" and "body" with their two line ends: 7 + 1 + 4 + 1 = 13 bytes.
    EXPECT_EQ((*list)[0].size, 13);
    EXPECT_EQ((*list)[0].contentType, "text/markdown");

    EXPECT_EQ(space->get_file_meta("Notes.md")->name, "Notes.md");
    auto file = space->read_file("Notes.md");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->data, "# Notes\nbody\n");
    EXPECT_EQ(file->meta.name, "Notes.md");
    // Skips the "# " and takes the five letters after it.
    auto part = space->read_file_range("Notes.md", 2, 5);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(part->data, "Notes");
    EXPECT_EQ(part->meta.name, "Notes.md");
    // 10 + 10 runs past the 13 bytes. The error carries the entry's name on disk, "Notes.MD":
    // metadata is translated to the alias, this error is not.
    EXPECT_EQ(space->read_file_range("Notes.md", 10, 10).error(),
              common::range_read_error("Notes.MD"));
}

TEST_F(SingleFile, EveryOtherNameIsNotFoundAndUntouched) {
    dir.write("Notes.MD", "entry");
    dir.write("other.md", "other");
    auto space = open("Notes.MD");
    ASSERT_TRUE(space);
    // The entry's own name on disk is refused like a stranger's, since it differs from the alias.
    // Writes and deletes answer NotFound too, so "new.md" is not created.
    for (std::string name : {"Notes.MD", "notes.md", "other.md", "new.md", "../Notes.md", ""}) {
        EXPECT_EQ(space->get_file_meta(name).error(), SpaceError::not_found()) << name;
        EXPECT_EQ(space->read_file(name).error(), SpaceError::not_found()) << name;
        EXPECT_EQ(space->read_file_range(name, 0, 1).error(), SpaceError::not_found()) << name;
        EXPECT_EQ(space->write_file(name, "x", std::nullopt).error(), SpaceError::not_found())
            << name;
        EXPECT_EQ(space->delete_file(name).error(), SpaceError::not_found()) << name;
    }
    EXPECT_EQ(dir.read("Notes.MD"), "entry");
    EXPECT_EQ(dir.read("other.md"), "other");
    EXPECT_FALSE(dir.exists("new.md"));
}

TEST_F(SingleFile, WritesAndDeletesTheEntryFileThroughTheAlias) {
    dir.write("Journal.Md", "old");
    auto space = open("Journal.Md");
    ASSERT_TRUE(space);

    // The caller's time stamp, in milliseconds, has to come back in the metadata of the written
    // file.
    common::FileMeta stamp;
    stamp.lastModified = 1700000000000;
    auto written = space->write_file("Journal.md", "new text", stamp);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(written->name, "Journal.md");
    EXPECT_EQ(written->lastModified, 1700000000000);
    EXPECT_EQ(dir.read("Journal.Md"), "new text");
    // The alias must not turn into a second file beside the entry. This relies on a file system
    // that tells the two spellings apart.
    EXPECT_FALSE(dir.exists("Journal.md"));

    ASSERT_TRUE(space->delete_file("Journal.md").has_value());
    EXPECT_FALSE(dir.exists("Journal.Md"));
    EXPECT_TRUE(fs::exists(dir.path()));  // the folder itself stays
    // With the entry gone the listing reports the folder space's error.
    auto list = space->fetch_file_list();
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error(), SpaceError::not_found());
}

TEST_F(SingleFile, MissingEntryIsCreatedEmptyAndAnExistingOneLeftAlone) {
    auto created = open("fresh.md");
    ASSERT_TRUE(created);
    EXPECT_TRUE(dir.exists("fresh.md"));
    EXPECT_EQ(dir.read("fresh.md"), "");
    auto list = created->fetch_file_list();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*list)[0].size, 0);

    dir.write("kept.md", "precious");
    // The first value is the access time and the second the modification time, with a fraction of
    // a second so that a loss of precision would show.
    struct timespec times[2] = {{1500000000, 0}, {1600000000, 250000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "kept.md").c_str(), times, 0), 0);
    auto kept = open("kept.md");
    ASSERT_TRUE(kept);
    EXPECT_EQ(dir.read("kept.md"), "precious");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "kept.md").c_str(), &st), 0);
    // An unchanged modification time shows that opening did not write to or truncate the existing
    // file.
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
    // 1600000000 s and 250000000 ns make 1600000000250 ms.
    EXPECT_EQ(kept->get_file_meta("kept.md")->lastModified, 1600000000250);
}

TEST_F(SingleFile, EntryNamesLeavingTheFolderAreNeverCreated) {
    // The space sits one folder down, so both names would land in the temporary folder itself,
    // where the test can look for "escape.md".
    fs::create_directories(dir.path() / "space");
    for (std::string entry : {"../escape.md", "sub/../../escape.md"}) {
        auto space = SingleFileSpacePrimitives::new_isolated(dir.path() / "space", entry);
        // Opening still succeeds; the path error appears once the space is listed.
        ASSERT_TRUE(space.has_value());
        EXPECT_FALSE(dir.exists("escape.md")) << entry;
        EXPECT_EQ((*space)->fetch_file_list().error(), SpaceError::path_outside_root()) << entry;
    }
}

TEST_F(SingleFile, FolderThatCannotBeOpenedIsAnError) {
    auto space = SingleFileSpacePrimitives::new_isolated(dir.path() / "missing", "a.md");
    ASSERT_FALSE(space.has_value());
    EXPECT_EQ(space.error().kind(), SpaceError::Kind::Io);
    EXPECT_FALSE(dir.exists("missing"));
}

TEST_F(SingleFile, UncreatableEntryIsReportedAtTheFirstRead) {
    // The folders above the entry are missing and are not created, so the entry cannot be either,
    // yet opening the space does not fail.
    auto space = open("no/such/folder/page.md");
    ASSERT_TRUE(space);
    EXPECT_EQ(space->fetch_file_list().error(), SpaceError::not_found());
    EXPECT_EQ(space->read_file("no/such/folder/page.md").error(), SpaceError::not_found());
}

}  // namespace
}  // namespace tw::desktop::space
