/*
 * Exercises two storage layers: a read-only view of a disk folder, and an overlay that puts one
 * space over another. The folder tests stamp modification times on temporary files and check the
 * single timestamp that the view derives from them, then listings, reads, ranges and refused
 * changes. The overlay tests put files and errors into two in-memory spaces, call the overlay, and
 * inspect both spaces for what reached them. One case joins the two by laying a memory space over
 * a real read-only folder. The last group checks the no-wait reads, where an empty result sends
 * the caller to the ordinary read.
 */
#include "server-common/space/embed.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/memory_space.hpp"
#include "support/temp_dir.hpp"

namespace tw::common::space {
namespace {

namespace fs = std::filesystem;
using test::SpaceOp;

// Changes the modification time only; UTIME_OMIT leaves the access time as it is.
// AT_SYMLINK_NOFOLLOW stamps a link itself and not its target. A failed ASSERT leaves just this
// helper, so the calling test runs on with the failure recorded.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Indexes a listing by name and reports duplicates, of which the first entry is kept. It uses
// EXPECT because gtest's ASSERT macros need a function that returns void. The map sorts its keys,
// so the order of the listing is lost; tests that check the order use names_of.
std::map<std::string, FileMeta> by_name(const std::vector<FileMeta>& list) {
    std::map<std::string, FileMeta> out;
    for (const auto& meta : list)
        EXPECT_TRUE(out.emplace(meta.name, meta).second) << "listed twice: " << meta.name;
    return out;
}

// Keeps the order of the listing, which the overlay tests compare exactly.
std::vector<std::string> names_of(const std::vector<FileMeta>& list) {
    std::vector<std::string> out;
    for (const auto& meta : list) out.push_back(meta.name);
    return out;
}

// ---------------------------------------------------------------- timestamps

TEST(NewestMtime, TakesTheNewestRegularFileBelowTheFolder) {
    struct File {
        std::string name;
        std::int64_t seconds;
        // The default shows that the result is cut to whole milliseconds: 1700000000 s plus
        // 123456789 ns must give 1700000000123.
        long nanoseconds = 123456789;
    };
    struct Case {
        std::string label;
        std::vector<File> files;
        std::optional<std::int64_t> expected;
    };
    // Zero counts as no time at all: a file stamped 0 s and 0 ns gives nullopt, while 1000000 ns
    // is one millisecond and gives 1. The file at -5 s is passed over without spoiling the result,
    // so b.md at 1000 s yields 1000123.
    const std::vector<Case> cases = {
        {"empty folder", {}, std::nullopt},
        {"one file", {{"a.md", 1700000000}}, 1700000000123},
        {"newest is nested", {{"a.md", 1600000000}, {"deep/er/b.md", 1700000000}}, 1700000000123},
        {"file exactly at the epoch", {{"a.md", 0, 0}}, std::nullopt},
        {"file just after the epoch", {{"a.md", 0, 1000000}}, 1},
        {"file before the epoch is skipped", {{"a.md", -5}, {"b.md", 1000}}, 1000123},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so that a newer file from an earlier case cannot decide
        // the result.
        tw::test::TempDir dir;
        for (const auto& f : c.files) {
            dir.write(f.name, "x");
            set_mtime(dir.path() / f.name, f.seconds, f.nanoseconds);
        }
        // A link below the folder is not followed, even to a newer file.
        tw::test::TempDir outside;
        outside.write("new.md", "x");
        // Later than each expected value, so following either link would give 1800000000000 and
        // fail the case. The links' own times are the moment of their creation, later still, so
        // counting a link itself would fail too. Both links also exist in the "empty folder" case,
        // which shows that links alone leave the result empty.
        set_mtime(outside.path() / "new.md", 1800000000, 0);
        fs::create_symlink(outside.path() / "new.md", dir.path() / "link.md");
        fs::create_directory_symlink(outside.path(), dir.path() / "linked-folder");

        EXPECT_EQ(newest_mtime_millis(dir.path()), c.expected) << c.label;
    }
}

TEST(ReadOnlyDir, ReportsTheFolderTimestampForEveryFileButPlugs) {
    tw::test::TempDir dir;
    dir.write("a.md", "alpha");
    dir.write("sub/b.txt", "bb");
    dir.write("x.plug.js", "plug");
    set_mtime(dir.path() / "a.md", 1600000000, 0);
    // The newest of the three files, so it sets the folder timestamp: 1700000000 s and 987654321
    // ns become 1700000000987.
    set_mtime(dir.path() / "sub/b.txt", 1700000000, 987654321);
    set_mtime(dir.path() / "x.plug.js", 1500000000, 500000000);

    auto space = ReadOnlyDirSpacePrimitives::create(dir.path());
    ASSERT_TRUE(space.has_value());
    EXPECT_EQ((*space)->timestamp(), 1700000000987);

    auto list = (*space)->fetch_file_list();
    ASSERT_TRUE(list.has_value());
    auto files = by_name(*list);
    ASSERT_EQ(files.size(), 3u);
    // The creation time is the folder timestamp for each entry, the plug included; only a plug's
    // lastModified differs.
    for (const auto& [name, meta] : files) {
        EXPECT_EQ(meta.created, 1700000000987) << name;
        EXPECT_EQ(meta.perm, "ro") << name;
    }
    // a.md was stamped 1600000000 but reports the folder's time, while the plug below keeps its
    // own 1500000000500.
    EXPECT_EQ(files["a.md"].lastModified, 1700000000987);
    EXPECT_EQ(files["a.md"].contentType, "text/markdown");
    EXPECT_EQ(files["a.md"].size, 5);
    EXPECT_EQ(files["x.plug.js"].lastModified, 1500000000500);

    // The timestamp is fixed at construction; a plug's own time is read anew.
    set_mtime(dir.path() / "a.md", 1900000000, 0);
    // The new time of a.md, 1900000000, is later than the folder timestamp, so a view that scanned
    // the folder again would show it. The plug moves from 1500000000500 to 1550000000000 because
    // its time is read on each request, yet its creation time stays at the folder timestamp.
    set_mtime(dir.path() / "x.plug.js", 1550000000, 0);
    EXPECT_EQ((*space)->get_file_meta("a.md")->lastModified, 1700000000987);
    EXPECT_EQ((*space)->get_file_meta("x.plug.js")->lastModified, 1550000000000);
    EXPECT_EQ((*space)->read_file("x.plug.js")->meta.created, 1700000000987);
}

TEST(ReadOnlyDir, EmptyFolderUsesTheBuildTimestamp) {
    tw::test::TempDir dir;
    // The nested folders carry current modification times, but only regular files count, so the
    // scan finds nothing and the build timestamp takes over. Folders are not listed either, hence
    // the empty list at the end.
    fs::create_directories(dir.path() / "only/folders");
    auto space = ReadOnlyDirSpacePrimitives::create(dir.path());
    ASSERT_TRUE(space.has_value());
    EXPECT_EQ((*space)->timestamp(), build_timestamp_millis());
    EXPECT_GT(build_timestamp_millis(), 1600000000000);  // built after 2020
    EXPECT_TRUE((*space)->fetch_file_list()->empty());
}

TEST(ReadOnlyDir, RefusesAPathThatIsNoFolder) {
    tw::test::TempDir dir;
    dir.write("file.md", "x");
    // A path that does not exist and one that names a regular file give the same error kind and
    // the same message.
    for (const fs::path& path : {dir.path() / "missing", dir.path() / "file.md"}) {
        auto space = ReadOnlyDirSpacePrimitives::create(path);
        ASSERT_FALSE(space.has_value()) << path;
        // An ASSERT, since the next line dereferences io_error(), which belongs to the Io kind.
        ASSERT_EQ(space.error().kind(), SpaceError::Kind::Io);
        EXPECT_EQ(space.error().io_error()->kind, IoErrorKind::NotFound);
        EXPECT_EQ(space.error().message(), "IO error: no such directory: " + path.string());
    }
    // A link to a folder given as the root is followed.
    fs::create_directory_symlink(dir.path(), dir.path() / "link");
    EXPECT_TRUE(ReadOnlyDirSpacePrimitives::create(dir.path() / "link").has_value());
}

// ---------------------------------------------------------------- listing and reads

class ReadOnlyFolder : public testing::Test {
  protected:
    // Lays out one entry of each sort: plain, hidden, without extension, nested, and links to a
    // file, to nothing and to a folder. The link targets are relative and resolve against the
    // folder that holds the link. The space is created last because its timestamp is fixed at
    // construction from the files present then.
    void SetUp() override {
        dir.write("a.md", "alpha content");
        dir.write(".hidden", "h");
        dir.write("README", "no extension");
        dir.write(".git/config", "dot folder");
        dir.write("sub/b.txt", "bravo");
        fs::create_symlink("a.md", dir.path() / "link.md");
        fs::create_symlink("nowhere.md", dir.path() / "broken.md");
        fs::create_directory_symlink("sub", dir.path() / "sublink");
        space = *ReadOnlyDirSpacePrimitives::create(dir.path());
    }

    // Declared before the space, so it is destroyed after it and the folder outlives the view.
    tw::test::TempDir dir;
    std::shared_ptr<ReadOnlyDirSpacePrimitives> space;
};

TEST_F(ReadOnlyFolder, ListsEveryNonFolderEntryDescribedByItself) {
    auto list = space->fetch_file_list();
    ASSERT_TRUE(list.has_value());
    auto files = by_name(*list);
    std::vector<std::string> names;
    // The map yields names in byte order, so "." comes before capitals and capitals before small
    // letters. The expected list follows that order and says nothing about the order of the
    // listing itself. "sublink" appears as one entry with no "sublink/b.txt", since listing does
    // not descend into linked folders, and the broken link is listed as well.
    for (const auto& [name, meta] : files) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{".git/config", ".hidden", "README", "a.md",
                                               "broken.md", "link.md", "sub/b.txt", "sublink"}));
    // Links are described by the link itself: their size is the target text's.
    EXPECT_EQ(files["link.md"].size, 4);
    // The link text is "sub", three bytes, just as "a.md" above makes four.
    EXPECT_EQ(files["sublink"].size, 3);
    EXPECT_EQ(files["README"].contentType, "application/octet-stream");
    // Reading through the link gives the target's size.
    EXPECT_EQ(space->get_file_meta("link.md")->size, 13);
}

// Metadata and content are expected separately because they can differ for one name: "sub" returns
// metadata, yet reading it fails with NotFound. The field read_error counts only when content is
// nullopt.
struct ReadCase {
    std::string name;
    std::optional<SpaceError::Kind> meta_error;  // nullopt: the metadata is returned
    std::optional<std::string> content;          // nullopt: read_file fails with `read_error`
    SpaceError::Kind read_error = SpaceError::Kind::NotFound;
};

TEST_F(ReadOnlyFolder, ReadsFilesAndMapsFailures) {
    // An empty optional, meaning that no metadata error is expected.
    constexpr std::optional<SpaceError::Kind> ok;
    // "sub/../../a.md" goes down one level and up two, so it ends above the root. The explicit
    // length 9 keeps the NUL byte inside the last name (4 + 1 + 4 characters); read as a C string
    // it would stop at "a.md", an existing file, but the whole name is refused as outside the
    // root.
    const std::vector<ReadCase> cases = {
        {"a.md", ok, "alpha content"},
        {"sub/b.txt", ok, "bravo"},
        {".hidden", ok, "h"},
        {"link.md", ok, "alpha content"},
        {"sublink/b.txt", ok, "bravo"},
        {"sub", ok, std::nullopt},  // a folder has metadata but no content
        {"missing.md", SpaceError::Kind::NotFound, std::nullopt},
        {"broken.md", SpaceError::Kind::NotFound, std::nullopt},
        {"../a.md", SpaceError::Kind::PathOutsideRoot, std::nullopt,
         SpaceError::Kind::PathOutsideRoot},
        {"sub/../../a.md", SpaceError::Kind::PathOutsideRoot, std::nullopt,
         SpaceError::Kind::PathOutsideRoot},
        {"/etc/hostname", SpaceError::Kind::PathOutsideRoot, std::nullopt,
         SpaceError::Kind::PathOutsideRoot},
        {std::string("a.md\0.txt", 9), SpaceError::Kind::PathOutsideRoot, std::nullopt,
         SpaceError::Kind::PathOutsideRoot},
    };
    for (const auto& c : cases) {
        auto meta = space->get_file_meta(c.name);
        if (!c.meta_error) {
            ASSERT_TRUE(meta.has_value()) << c.name << ": " << meta.error().message();
            EXPECT_EQ(meta->name, c.name);
            EXPECT_EQ(meta->perm, "ro");
        } else {
            ASSERT_FALSE(meta.has_value()) << c.name;
            EXPECT_EQ(meta.error().kind(), *c.meta_error) << c.name;
        }
        // Runs even when the metadata call failed, so both calls are checked for the same name.
        auto file = space->read_file(c.name);
        if (c.content) {
            ASSERT_TRUE(file.has_value()) << c.name;
            EXPECT_EQ(file->data, *c.content);
            // Both routes must describe the file identically, including the folder timestamp.
            EXPECT_EQ(file->meta, *meta);
        } else {
            ASSERT_FALSE(file.has_value()) << c.name;
            EXPECT_EQ(file.error().kind(), c.read_error) << c.name;
        }
    }
}

TEST_F(ReadOnlyFolder, ReadsRangesInsideTheFileOnly) {
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
        std::optional<std::string> bytes;  // nullopt: range error
    };
    const std::uint64_t size = 13;  // "alpha content"
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // A range may end exactly at the file size: 6 + 7 = 13 passes, and so does an empty range at
    // 13, while 1 + 13 = 14 fails. The two cases with max guard against overflow: max + 2 wraps
    // around to 1 in 64 bits, which a plain check of the sum against the size would accept.
    const std::vector<Case> cases = {
        {0, size, "alpha content"},
        {6, 7, "content"},
        {size, 0, ""},
        {0, 0, ""},
        {size, 1, std::nullopt},
        {1, size, std::nullopt},
        {max, 2, std::nullopt},
        {2, max, std::nullopt},
    };
    for (const auto& c : cases) {
        auto part = space->read_file_range("a.md", c.offset, c.length);
        if (c.bytes) {
            ASSERT_TRUE(part.has_value()) << c.offset << "+" << c.length;
            EXPECT_EQ(part->data, *c.bytes);
            // The metadata describes the whole file, not the part that was read.
            EXPECT_EQ(part->meta.size, 13);
        } else {
            ASSERT_FALSE(part.has_value()) << c.offset << "+" << c.length;
            EXPECT_EQ(part.error(), range_read_error("a.md"));
        }
    }
    // Even an empty range needs an existing file; asking for zero bytes does not skip the lookup.
    EXPECT_EQ(space->read_file_range("missing.md", 0, 0).error().kind(),
              SpaceError::Kind::NotFound);
    EXPECT_EQ(space->read_file_range("../a.md", 0, 1).error().kind(),
              SpaceError::Kind::PathOutsideRoot);
}

TEST_F(ReadOnlyFolder, RefusesChangesAndLeavesTheFolderAlone) {
    // An existing file, a new name, a name outside the root and a folder all get the same
    // read-only error. So "../escape.md" reports ReadOnly here, where a read of such a name
    // reports PathOutsideRoot.
    for (std::string name : {"a.md", "new.md", "../escape.md", "sub"}) {
        auto written = space->write_file(name, "changed", std::nullopt);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(),
                  SpaceError::read_only("Cannot write to read-only space: " + name));
        auto deleted = space->delete_file(name);
        ASSERT_FALSE(deleted.has_value());
        EXPECT_EQ(deleted.error(),
                  SpaceError::read_only("Cannot delete from read-only space: " + name));
    }
    EXPECT_EQ(dir.read("a.md"), "alpha content");
    EXPECT_TRUE(dir.exists("sub/b.txt"));
    EXPECT_FALSE(dir.exists("new.md"));
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.md"));
}

// ---------------------------------------------------------------- overlay

class Overlay : public testing::Test {
  protected:
    // The test keeps its own pointers to both layers so it can fill them and inspect them behind
    // the overlay. The overlay must be declared after them, as members are initialised in order of
    // declaration and it is built from both.
    std::shared_ptr<tw::test::MemorySpace> upper = std::make_shared<tw::test::MemorySpace>();
    std::shared_ptr<tw::test::MemorySpace> lower = std::make_shared<tw::test::MemorySpace>();
    FallthroughSpacePrimitives overlay{upper, lower};
};

TEST_F(Overlay, PrimaryCopyWinsForReadsListingAndWrites) {
    upper->put("CONFIG.md", "upper", 111);
    lower->put("CONFIG.md", "lower", 222);

    EXPECT_EQ(overlay.read_file("CONFIG.md")->data, "upper");
    // Offset 1 and length 2 of "upper" give "pp"; the same range of "lower" would give "ow".
    EXPECT_EQ(overlay.read_file_range("CONFIG.md", 1, 2)->data, "pp");
    EXPECT_EQ(overlay.get_file_meta("CONFIG.md")->lastModified, 111);

    auto list = overlay.fetch_file_list();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].lastModified, 111);

    // Allowed although the fallback holds the name too, because the primary has its own copy; the
    // change lands there alone.
    ASSERT_TRUE(overlay.write_file("CONFIG.md", "edited", std::nullopt).has_value());
    EXPECT_EQ(upper->content("CONFIG.md"), "edited");
    EXPECT_EQ(lower->content("CONFIG.md"), "lower");
    ASSERT_TRUE(overlay.delete_file("CONFIG.md").has_value());
    EXPECT_FALSE(upper->contains("CONFIG.md"));
    EXPECT_EQ(overlay.read_file("CONFIG.md")->data, "lower");  // the lower copy shows again
}

TEST_F(Overlay, FallbackOnlyFileIsReadableListedLastAndReadOnly) {
    upper->put("b.md", "b");
    upper->put("a.md", "a");
    lower->put("Library/Guide.md", "guide");
    lower->put("a.md", "lower a");
    lower->put("c.md", "c");

    EXPECT_EQ(overlay.read_file("Library/Guide.md")->data, "guide");
    // The primary's files come first in the order they were put, then the fallback's in theirs.
    // The fallback's a.md is dropped because the primary already listed that name.
    EXPECT_EQ(names_of(*overlay.fetch_file_list()),
              (std::vector<std::string>{"b.md", "a.md", "Library/Guide.md", "c.md"}));

    auto written = overlay.write_file("Library/Guide.md", "mine", std::nullopt);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(),
              SpaceError::read_only("Cannot write file Library/Guide.md: read-only"));
    auto deleted = overlay.delete_file("Library/Guide.md");
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(),
              SpaceError::read_only("Cannot delete file Library/Guide.md: read-only"));
    // The refusal is decided in the overlay itself: neither layer received a write or delete call.
    EXPECT_EQ(upper->calls(SpaceOp::Write) + upper->calls(SpaceOp::Delete) +
                  lower->calls(SpaceOp::Write) + lower->calls(SpaceOp::Delete),
              0);

    // Once the primary holds a file of that name, changes go to the primary.
    upper->put("Library/Guide.md", "own copy");
    ASSERT_TRUE(overlay.write_file("Library/Guide.md", "mine", std::nullopt).has_value());
    EXPECT_EQ(upper->content("Library/Guide.md"), "mine");
    EXPECT_EQ(lower->content("Library/Guide.md"), "guide");
}

TEST_F(Overlay, NameInNeitherLayerIsCreatedOrDeletedInThePrimary) {
    ASSERT_TRUE(overlay.write_file("new/page.md", "fresh", std::nullopt).has_value());
    EXPECT_EQ(upper->content("new/page.md"), "fresh");
    EXPECT_EQ(lower->calls(SpaceOp::Write), 0);

    auto deleted = overlay.delete_file("missing.md");
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), SpaceError::not_found());
    // The overlay passed the delete on to the primary, unlike the refusal of a fallback-only file,
    // which reaches no layer.
    EXPECT_EQ(upper->calls(SpaceOp::Delete), 1);
}

TEST_F(Overlay, AnyPrimaryErrorFallsThroughToTheFallbackAnswer) {
    const std::vector<SpaceError> primary_errors = {
        SpaceError::not_found(),
        SpaceError::io(IoError::custom(IoErrorKind::PermissionDenied, "denied")),
        SpaceError::unauthorized(),
        SpaceError::path_outside_root(),
    };
    lower->put("shared.md", "from lower");
    // Both files exist in the primary but their calls fail, so a right answer can only come from
    // the fallback. "from lower" has 10 bytes: the range at 5 of length 5 gives "lower", and one
    // that starts at 20 lies past the end and brings back the fallback's range error.
    for (const auto& error : primary_errors) {
        upper->put("shared.md", "from upper");
        upper->put("only-upper.md", "u");
        upper->fail_name("shared.md", error);
        upper->fail_name("only-upper.md", error);

        EXPECT_EQ(overlay.read_file("shared.md")->data, "from lower") << error.message();
        EXPECT_EQ(overlay.read_file_range("shared.md", 5, 5)->data, "lower") << error.message();
        EXPECT_EQ(overlay.get_file_meta("shared.md")->size, 10) << error.message();
        // The fallback's own error is the answer; the primary's is discarded.
        EXPECT_EQ(overlay.read_file("only-upper.md").error(), SpaceError::not_found())
            << error.message();
        EXPECT_EQ(overlay.read_file_range("shared.md", 20, 1).error(),
                  range_read_error("shared.md"));
    }
}

TEST_F(Overlay, ListingFailsWhenEitherLayerFails) {
    upper->put("a.md", "a");
    lower->put("b.md", "b");
    const auto upper_error = SpaceError::io(IoError::custom(IoErrorKind::Other, "upper broken"));
    const auto lower_error = SpaceError::io(IoError::custom(IoErrorKind::Other, "lower broken"));

    // Unlike single reads, a listing does not fall through: one broken layer fails the whole call
    // instead of giving a partial list. When both are broken, the primary's error is the one
    // returned.
    lower->fail_listing(lower_error);
    EXPECT_EQ(overlay.fetch_file_list().error(), lower_error);
    upper->fail_listing(upper_error);
    EXPECT_EQ(overlay.fetch_file_list().error(), upper_error);
}

// The composition the desktop uses: a writable folder over a shipped folder.
TEST(OverlayOfFolders, ReadOnlyLowerFolderBelowWritableSpace) {
    tw::test::TempDir shipped;
    shipped.write("Library/Std.md", "library page");
    auto lower = ReadOnlyDirSpacePrimitives::create(shipped.path());
    ASSERT_TRUE(lower.has_value());
    auto upper = std::make_shared<tw::test::MemorySpace>();
    upper->put("index.md", "home");
    FallthroughSpacePrimitives overlay(upper, *lower);

    auto list = overlay.fetch_file_list();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(names_of(*list), (std::vector<std::string>{"index.md", "Library/Std.md"}));
    // The overlay hands on the fallback's metadata unchanged, so the shipped page still shows as
    // "ro" in the merged list.
    EXPECT_EQ((*list)[1].perm, "ro");
    EXPECT_EQ(overlay.write_file("Library/Std.md", "x", std::nullopt).error().kind(),
              SpaceError::Kind::ReadOnly);
    EXPECT_EQ(shipped.read("Library/Std.md"), "library page");
}

}  // namespace
}  // namespace tw::common::space

namespace tw::common::space {
namespace {

// A memory space that hands every file over at once.
class InstantSpace : public tw::test::MemorySpace {
  public:
    // Runs the ordinary read and turns an error into an empty result, so the reason for a failure
    // is lost here. The second argument is ignored.
    std::optional<FileData> read_file_now(std::string_view name, std::uint64_t) override {
        auto file = read_file(name);
        return file ? std::optional(std::move(*file)) : std::nullopt;
    }
    std::optional<FileMeta> get_file_meta_now(std::string_view name) override {
        auto meta = get_file_meta(name);
        return meta ? std::optional(std::move(*meta)) : std::nullopt;
    }
};

// A layer over the instant space that changes nothing but declares nothing.
class PlainLayer : public SpacePrimitivesWrapper {
  public:
    using SpacePrimitivesWrapper::SpacePrimitivesWrapper;
};

// The no-wait reads go only where they answer what read_file answers: the
// overlay asks its primary (whose copy wins) and leaves a fallback-only file
// to read_file; a plain layer never forwards them, since a layer that changes
// reads would otherwise be bypassed.
TEST(NoWaitReads, OverlayAnswersFromItsPrimaryOnlyAndLayersDoNotForward) {
    // Both layers can answer at once, so each empty result below is the decision of the overlay or
    // the wrapper and not a limit of the space beneath.
    auto upper = std::make_shared<InstantSpace>();
    auto lower = std::make_shared<InstantSpace>();
    upper->put("CONFIG.md", "upper", 111);
    lower->put("CONFIG.md", "lower", 222);
    lower->put("only-below.md", "below");
    FallthroughSpacePrimitives overlay{upper, lower};

    auto now = overlay.read_file_now("CONFIG.md", 1024);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->data, "upper");
    EXPECT_EQ(overlay.get_file_meta_now("CONFIG.md")->lastModified, 111);
    // The lower space would hand this file over, but the overlay does not ask it; read_file
    // remains the way to reach it.
    EXPECT_FALSE(overlay.read_file_now("only-below.md", 1024));
    EXPECT_FALSE(overlay.get_file_meta_now("only-below.md"));

    PlainLayer layer(upper);
    EXPECT_FALSE(layer.read_file_now("CONFIG.md", 1024));
    EXPECT_FALSE(layer.get_file_meta_now("CONFIG.md"));
    tw::test::MemorySpace plain;
    plain.put("a.md", "a");
    EXPECT_FALSE(plain.read_file_now("a.md", 1024));  // the interface's default
}

}  // namespace
}  // namespace tw::common::space
