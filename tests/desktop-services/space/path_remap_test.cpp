/*
 * Exercises a read-only layer that shows files of an inner space under other names, first over
 * memory and then over a folder on disk, and goes on to streamed reads and writes through several
 * stacks of layers. The fixture keeps its own pointer to the inner space, so a test can inject
 * errors there or count the calls that got through. The streaming tests build a stack over fresh
 * temporary folders, open a writer, append, commit and read back, and compare what the stack
 * reports with what lies on disk.
 */
#include "desktop-services/space/path_remap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-services/space/single_file.hpp"
#include "server-common/space/disk.hpp"
#include "server-common/space/embed.hpp"
#include "support/memory_space.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::space {
namespace {

using common::SpaceError;
using test::SpaceOp;

// The inner space holds both names of the rule at once, so a mapping in the wrong direction shows
// up as wrong content ("stray file") and not merely as a missing file.
class MetaOverlay : public testing::Test {
  protected:
    MetaOverlay() {
        inner->put("CONFIG.md", "meta config");
        inner->put("a.md", "page a");
        inner->put("METACONFIG.md", "stray file");
        inner->put("sub/CONFIG.md", "nested config");
    }

    // Declared before the layer, which takes this pointer in its initializer. The constructor body
    // puts the files in after the layer exists, so the layer has to look them up per call and
    // cannot rely on a listing taken at construction.
    std::shared_ptr<test::MemorySpace> inner = std::make_shared<test::MemorySpace>();
    // A rule gives the exposed name first and the inner name second: a request for "METACONFIG.md"
    // reads "CONFIG.md".
    PathRemapSpacePrimitives layer{{{"METACONFIG.md", "CONFIG.md"}}, inner};
};

// Four inner files give three entries: "CONFIG.md" appears as "METACONFIG.md", the stray file that
// already had that name drops out, and the other two keep their names.
TEST_F(MetaOverlay, ListsConfigOnlyUnderTheExposedNameAllReadOnly) {
    auto list = layer.fetch_file_list();
    ASSERT_TRUE(list.has_value());
    std::vector<std::string> names;
    for (const auto& meta : *list) {
        names.push_back(meta.name);
        EXPECT_EQ(meta.perm, "ro") << meta.name;
    }
    // The list is compared unsorted, so the order counts as well: byte order, with the capital "M"
    // ahead of "a" and "s".
    EXPECT_EQ(names, (std::vector<std::string>{"METACONFIG.md", "a.md", "sub/CONFIG.md"}));
    // 11 bytes for "meta config"; the stray file has 10, so the size tells which of the two stands
    // behind the exposed name.
    EXPECT_EQ((*list)[0].size, static_cast<std::int64_t>(std::string("meta config").size()));
}

struct ReadCase {
    std::string name;
    std::optional<std::string> content;  // nullopt: NotFound
    // Left empty for names that are not found, where the loop moves on before reading it.
    std::string listed_as;
};

// The three ways to read must agree on a name: they fail together with NotFound, or they succeed
// with equal metadata.
TEST_F(MetaOverlay, ReadsMapNamesInwardAndMetadataOutward) {
    const std::vector<ReadCase> cases = {
        {"METACONFIG.md", "meta config", "METACONFIG.md"},
        {"CONFIG.md", std::nullopt, ""},  // the inner name is hidden under its own name
        {"a.md", "page a", "a.md"},
        {"sub/CONFIG.md", "nested config", "sub/CONFIG.md"},  // rules match whole names only
        {"config.md", std::nullopt, ""},
        {"missing.md", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto meta = layer.get_file_meta(c.name);
        auto whole = layer.read_file(c.name);
        // Offset 1 and length 3 fit inside each content of the table; "page a" gives "age".
        auto part = layer.read_file_range(c.name, 1, 3);
        if (!c.content) {
            // Takes error() only from a call that failed and a null pointer from one that
            // succeeded, which the first assertion then reports by name.
            for (const auto* error :
                 {meta ? nullptr : &meta.error(), whole ? nullptr : &whole.error(),
                  part ? nullptr : &part.error()}) {
                ASSERT_NE(error, nullptr) << c.name;
                EXPECT_EQ(error->kind(), SpaceError::Kind::NotFound) << c.name;
            }
            continue;
        }
        ASSERT_TRUE(meta && whole && part) << c.name;
        EXPECT_EQ(meta->name, c.listed_as);
        EXPECT_EQ(meta->perm, "ro");
        EXPECT_EQ(whole->data, *c.content);
        EXPECT_EQ(whole->meta, *meta);
        EXPECT_EQ(part->data, c.content->substr(1, 3));
        EXPECT_EQ(part->meta, *meta);
    }
}

// The names cover a plain file, an exposed one, a hidden one and one that does not exist. The
// message repeats the name as the caller gave it, not the mapped one, and the call counts of zero
// show that the refusal comes from the layer itself.
TEST_F(MetaOverlay, RefusesEveryChangeWithoutReachingTheInnerSpace) {
    for (std::string name : {"a.md", "METACONFIG.md", "CONFIG.md", "new.md"}) {
        auto written = layer.write_file(name, "x", std::nullopt);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(),
                  SpaceError::write_error("Cannot write file " + name + ": read-only meta layer"));
        auto deleted = layer.delete_file(name);
        ASSERT_FALSE(deleted.has_value());
        EXPECT_EQ(deleted.error(),
                  SpaceError::write_error("Cannot delete file " + name + ": read-only meta layer"));
    }
    EXPECT_EQ(inner->calls(SpaceOp::Write), 0);
    EXPECT_EQ(inner->calls(SpaceOp::Delete), 0);
    EXPECT_EQ(inner->content("a.md"), "page a");
}

TEST_F(MetaOverlay, PassesInnerErrorsOnUnchanged) {
    const auto io =
        SpaceError::io(common::IoError::custom(common::IoErrorKind::Other, "disk gone"));
    // The failure is tied to the inner name while the read below asks for the exposed one, so
    // getting this error back also shows that the name was mapped before the inner call.
    inner->fail_name("CONFIG.md", io);
    EXPECT_EQ(layer.read_file("METACONFIG.md").error(), io);
    // "page a" has 6 bytes and the range would end at 7, so it is refused and not shortened.
    EXPECT_EQ(layer.read_file_range("a.md", 4, 3).error(), common::range_read_error("a.md"));

    inner->fail_listing(io);
    EXPECT_EQ(layer.fetch_file_list().error(), io);
}

// The composition's own shape: the rule over the meta space's folder.
TEST(MetaFolderOnDisk, ShowsConfigAsMetaconfigAndNothingElseChanges) {
    tw::test::TempDir meta;
    meta.write("CONFIG.md", "meta config");
    meta.write("a.md", "page a");
    meta.write("METACONFIG.md", "stray file");
    auto disk = common::space::DiskSpacePrimitives::create(meta.path(), "");
    ASSERT_TRUE(disk.has_value());
    PathRemapSpacePrimitives layer({{"METACONFIG.md", "CONFIG.md"}}, *disk);

    auto list = layer.fetch_file_list();
    ASSERT_TRUE(list.has_value());
    std::vector<std::string> names;
    // Joining name and permission lets one comparison check both.
    for (const auto& m : *list) names.push_back(m.name + ":" + m.perm);
    // Sorted here so that the result does not hang on the order in which the folder is listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"METACONFIG.md:ro", "a.md:ro"}));
    EXPECT_EQ(layer.read_file("METACONFIG.md")->data, "meta config");
    EXPECT_EQ(layer.get_file_meta("CONFIG.md").error(), SpaceError::not_found());
    EXPECT_EQ(layer.write_file("a.md", "x", std::nullopt).error().kind(),
              SpaceError::Kind::WriteError);
    // Read straight from the folder, past the layer: the refused write left the page alone, and
    // the stray file still exists although the layer hides it.
    EXPECT_EQ(meta.read("a.md"), "page a");
    EXPECT_EQ(meta.read("METACONFIG.md"), "stray file");
}

// Every entry of a folder, hidden ones and those of sub-folders included.
std::size_t entries_below(const std::filesystem::path& folder) {
    // Counting entries, without naming them, notices a temporary file whatever it is called.
    std::size_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(folder);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        ++n;
    return n;
}

// A stack of layers over one folder, as the desktop composes a space, and
// whether a write through it reaches the folder piece by piece.
struct StackCase {
    const char* name;
    std::function<common::SpaceHandle(const std::filesystem::path& folder,
                                      const std::filesystem::path& meta)>
        build;
    std::string write_name;  // the name written and read through the stack
    // Empty for the in-memory stack, which switches off the checks against the folder.
    std::string disk_name;   // where it lands in the folder
    bool streams;            // content reaches the disk before commit
};

TEST(StreamingThroughLayers, WritesAndReadsPassThroughEveryLayerThatCanStream) {
    // The stated return type turns the concrete disk space into the handle that the wrapping
    // layers and the table take.
    auto disk = [](const std::filesystem::path& folder) -> common::SpaceHandle {
        return *common::space::DiskSpacePrimitives::create(folder, "");
    };
    const std::vector<StackCase> cases = {
        {"folder", [&](auto& f, auto&) { return disk(f); }, "dir/page.md", "dir/page.md", true},
        {"wrapper_over_folder",
         [&](auto& f, auto&) { return std::make_shared<common::SpacePrimitivesWrapper>(disk(f)); },
         "page.md", "page.md", true},
        {"folder_over_meta_remap",
         [&](auto& f, auto& m) {
             auto meta = std::make_shared<PathRemapSpacePrimitives>(
                 std::vector<RemapRule>{{"METACONFIG.md", "CONFIG.md"}}, disk(m));
             return std::make_shared<common::space::FallthroughSpacePrimitives>(disk(f), meta);
         },
         "dir/page.md", "dir/page.md", true},
        {"single_file",
         [&](auto& f, auto&) { return *SingleFileSpacePrimitives::new_isolated(f, "Notes.MD"); },
         "Notes.md", "Notes.MD", true},
        {"memory_default_buffers",
         [&](auto&, auto&) { return std::make_shared<test::MemorySpace>(); }, "page.md", "", false},
    };
    // The halves hold different letters, so a lost, repeated or swapped append changes the
    // content.
    const std::string content = std::string(3000, 'a') + std::string(3000, 'b');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        test::TempDir meta;
        meta.write("CONFIG.md", "meta");
        auto stack = c.build(folder.path(), meta.path());
        // Counted after the stack is built, because building can add an entry of its own: the
        // single-file space creates a missing "Notes.MD".
        const std::size_t before = entries_below(folder.path());

        auto writer = stack->open_write(c.write_name);
        ASSERT_TRUE(writer.has_value()) << writer.error().message();
        ASSERT_TRUE((*writer)->append(std::string_view(content).substr(0, 3000)));
        ASSERT_TRUE((*writer)->append(std::string_view(content).substr(3000)));
        // All 6000 bytes are appended but not committed. A streaming stack must have added
        // something to the folder by now, while the in-memory one leaves the count as it was.
        EXPECT_EQ(entries_below(folder.path()) > before, c.streams);
        // Nothing reaches the name before commit.
        if (!c.disk_name.empty() && folder.exists(c.disk_name)) {
            // The single-file entry is there from the start, created empty, and has to stay empty
            // until the commit.
            EXPECT_EQ(folder.read(c.disk_name), "");
        }
        auto stored = (*writer)->commit(std::nullopt);
        ASSERT_TRUE(stored.has_value()) << stored.error().message();
        // The name comes back as the stack knows it: "Notes.md", although the bytes went to
        // "Notes.MD".
        EXPECT_EQ(stored->name, c.write_name);
        EXPECT_EQ(stored->size, static_cast<std::int64_t>(content.size()));
        if (!c.disk_name.empty()) {
            EXPECT_EQ(folder.read(c.disk_name), content);
        }

        auto reader = stack->open_read(c.write_name);
        ASSERT_TRUE(reader.has_value()) << reader.error().message();
        EXPECT_EQ((*reader)->meta().name, c.write_name);
        EXPECT_EQ((*reader)->meta().size, static_cast<std::int64_t>(content.size()));
        // Bytes 2990 to 3009 straddle the seam between the two appends: ten "a", then ten "b".
        EXPECT_EQ(*(*reader)->read_at(2990, 20), content.substr(2990, 20));
        // Only 10 of the 100 bytes asked for are left, and the reader returns those. This differs
        // from read_file_range, which reports an error for a range that runs past the end.
        EXPECT_EQ(*(*reader)->read_at(5990, 100), content.substr(5990));
        // A read starting exactly at the end is an empty success, not an error.
        EXPECT_EQ(*(*reader)->read_at(6000, 10), "");
    }
}

TEST(StreamingThroughLayers, ReadOnlyLayersRefuseAWriteBeforeTakingContentAndReadUnderTheirNames) {
    test::TempDir folder;
    test::TempDir meta;
    meta.write("CONFIG.md", "meta config");
    meta.write("a.md", "page a");
    auto meta_disk = *common::space::DiskSpacePrimitives::create(meta.path(), "");
    auto remap = std::make_shared<PathRemapSpacePrimitives>(
        std::vector<RemapRule>{{"METACONFIG.md", "CONFIG.md"}}, meta_disk);
    auto read_only = *common::space::ReadOnlyDirSpacePrimitives::create(meta.path());
    // The upper folder is empty, so a name found through this stack comes from the remap layer
    // below.
    auto stack = std::make_shared<common::space::FallthroughSpacePrimitives>(
        *common::space::DiskSpacePrimitives::create(folder.path(), ""), remap);

    struct Refusal {
        const char* name;
        common::SpaceHandle space;
        std::string file;
        std::string message;
    };
    // The overlay answers with its own read-only error and does not hand on the message of the
    // remap layer beneath it.
    for (const auto& c : std::vector<Refusal>{
             {"remap", remap, "METACONFIG.md",
              "Could not write file: Cannot write file METACONFIG.md: read-only meta layer"},
             {"read_only_folder", read_only, "a.md",
              "Read-only: Cannot write to read-only space: a.md"},
             {"overlay_of_lower_only_name", stack, "a.md",
              "Read-only: Cannot write file a.md: read-only"},
         }) {
        SCOPED_TRACE(c.name);
        auto writer = c.space->open_write(c.file);
        // The refusal comes from open_write, so there is no writer that could take content first.
        ASSERT_FALSE(writer.has_value());
        EXPECT_EQ(writer.error().message(), c.message);
    }
    EXPECT_EQ(entries_below(folder.path()), 0u);

    auto config = stack->open_read("METACONFIG.md");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ((*config)->meta().name, "METACONFIG.md");
    EXPECT_EQ((*config)->meta().perm, "ro");
    EXPECT_EQ(*(*config)->read_at(0, 100), "meta config");
    // The upper folder lacks this name and the remap layer hides it, so the fallthrough ends in
    // NotFound.
    auto hidden = stack->open_read("CONFIG.md");
    ASSERT_FALSE(hidden.has_value());
    EXPECT_EQ(hidden.error().kind(), SpaceError::Kind::NotFound);
    auto shipped = read_only->open_read("a.md");
    ASSERT_TRUE(shipped.has_value());
    EXPECT_EQ((*shipped)->meta().perm, "ro");
    // Offset 5 is the last byte of "page a".
    EXPECT_EQ(*(*shipped)->read_at(5, 100), "a");
}

}  // namespace
}  // namespace tw::desktop::space
