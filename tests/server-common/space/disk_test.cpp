/*
 * Drives DiskSpacePrimitives over real temporary folders and compares its answers with what lies
 * on disk. Most tests put files in the fixture's folder, open a space on it, act by name and then
 * look at both the result and the folder. Files planted before the opening matter, since creation
 * itself may remove stale temporaries. Writes are followed from the temporary file through appends
 * and background flushes to the commit, where the new file takes the name. Tests that need missing
 * rights run through a helper that drops privileges, and a few count descriptors or threads in
 * /proc. Plain functions are checked with tables at the end.
 */
#include "server-common/space/disk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server-common/deferred_close.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace tw::common::space {
namespace {

namespace fs = std::filesystem;

// A temporary space folder with a DiskSpacePrimitives over it.
class DiskSpaceTest : public ::testing::Test {
  protected:
    // Creates a space over the fixture's folder with the given patterns and options. Calling it
    // again acts like a restart on the same files, which the tests of stale temporaries rely on.
    std::shared_ptr<DiskSpacePrimitives> open(std::string_view ignore = "",
                                              DiskSpaceOptions options = {}) {
        auto space = DiskSpacePrimitives::create(dir.path(), ignore, options);
        EXPECT_TRUE(space.has_value()) << space.error().message();
        return *space;
    }
    // Forces the rules for case-insensitive volumes whatever detection would say, so that they can
    // be tested on a case-sensitive file system.
    std::shared_ptr<DiskSpacePrimitives> open_case_insensitive() {
        return open("", DiskSpaceOptions{.case_insensitive = true});
    }

    // Sorted, because the tests compare whole lists and do not rely on the order of a listing.
    static std::vector<std::string> names(const std::vector<FileMeta>& list) {
        std::vector<std::string> out;
        for (const auto& m : list) out.push_back(m.name);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> listed(DiskSpacePrimitives& space) {
        auto list = space.fetch_file_list();
        EXPECT_TRUE(list.has_value());
        return names(*list);
    }
    // Every entry below the folder, dot files included, sorted.
    std::vector<std::string> on_disk() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            out.push_back(fs::relative(e.path(), dir.path()).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Looks for the marker anywhere in the file name, so both .page.md.tw-write-1-2 and the short
    // form .tw-write-1-2 are found. The result must be empty after a commit, a failed write and a
    // dropped one.
    std::vector<std::string> temp_files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            if (e.path().filename().string().find(".tw-write-") != std::string::npos)
                out.push_back(e.path());
        }
        return out;
    }
    // Whole milliseconds, the unit of lastModified. Nanoseconds are cut off and not rounded, so 1
    // s and 999999999 ns give 1999. As stat follows links, a link gives the time of its target.
    static std::int64_t mtime_ms(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    }

    // googletest builds a new fixture object for each test, so every test starts with a folder of
    // its own.
    test::TempDir dir;
};

// ---- construction -----------------------------------------------------------

TEST_F(DiskSpaceTest, ConstructionFailsForMissingFolderAndForFile) {
    // A path that does not resolve and a path that resolves to a file fail at different points and
    // with different texts, but both carry the kind NotFound, so a caller can treat them alike.
    auto missing = DiskSpacePrimitives::create(dir.path() / "missing", "");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), SpaceError::Kind::Io);
    ASSERT_TRUE(missing.error().io_error());
    EXPECT_EQ(missing.error().io_error()->kind, IoErrorKind::NotFound);
    EXPECT_TRUE(missing.error().message().starts_with("IO error: failed to resolve root path: "))
        << missing.error().message();

    dir.write("file.md", "x");
    auto file = DiskSpacePrimitives::create(dir.path() / "file.md", "");
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().message(), "IO error: no such directory");
    EXPECT_EQ(file.error().io_error()->kind, IoErrorKind::NotFound);
}

TEST_F(DiskSpaceTest, RootIsCanonical) {
    fs::create_directory(dir.path() / "real");
    fs::create_directory_symlink("real", dir.path() / "link");
    // The first link leads to real, the dot-dot back to the temporary folder and the second link
    // to real again. The canonical root must show none of this. The comparison below needs
    // dir.path() to be canonical itself.
    auto space = DiskSpacePrimitives::create(dir.path() / "link" / ".." / "link", "");
    ASSERT_TRUE(space.has_value());
    EXPECT_EQ((*space)->root(), dir.path() / "real");
    EXPECT_FALSE((*space)->case_insensitive());  // this file system is case-sensitive
    EXPECT_TRUE(open_case_insensitive()->case_insensitive());
}

// ---- names ------------------------------------------------------------------

TEST_F(DiskSpaceTest, NamesOutsideTheRootAreRefusedByEveryOperation) {
    // The space is a subfolder here so that ../x.md names a real file beside it. A name let
    // through would read, change or delete that file and not merely find nothing.
    fs::create_directory(dir.path() / "space");
    dir.write("x.md", "outside");
    auto space = DiskSpacePrimitives::create(dir.path() / "space", "");
    ASSERT_TRUE(space.has_value());
    auto& s = **space;
    // The lengths are given because a C string would end at the NUL. Cut there, the last name
    // would be a harmless x.md, so the name has to be judged as a whole. In a/../../x.md one step
    // down and two up end beside the space.
    const std::string names[] = {"../x.md",   "a/../../x.md",
                                 "/etc/x.md", std::string("a\0b.md", 6),
                                 "..",        std::string("x.md\0/../../x.md", 16)};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto outside = SpaceError::Kind::PathOutsideRoot;
        EXPECT_EQ(s.get_file_meta(name).error().kind(), outside);
        EXPECT_EQ(s.get_file_meta_if_listable(name).error().kind(), outside);
        EXPECT_EQ(s.read_file(name).error().kind(), outside);
        EXPECT_EQ(s.read_file_range(name, 0, 1).error().kind(), outside);
        EXPECT_EQ(s.write_file(name, "new", std::nullopt).error().kind(), outside);
        EXPECT_EQ(s.begin_write(name).error().kind(), outside);
        EXPECT_EQ(s.delete_file(name).error().kind(), outside);
    }
    // None of the refused writes may have touched the outside file, nor left a folder or a
    // temporary behind.
    EXPECT_EQ(dir.read("x.md"), "outside");
    EXPECT_EQ(on_disk(), (std::vector<std::string>{"space", "x.md"}));
}

TEST_F(DiskSpaceTest, WriteRefusesNamesThatDoNotNameAFile) {
    auto space = open();
    // Refused for what the names are: empty, a folder, the root itself, or bytes that are not
    // UTF-8. The refusal comes before anything is created, so not even the folder a appears on
    // disk.
    for (std::string name : {"", "a/", "a/.", ".", "bad\xFF.md"}) {
        SCOPED_TRACE(name);
        auto r = space->write_file(name, "x", std::nullopt);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "Could not write file: " + name + ": invalid name");
    }
    EXPECT_TRUE(on_disk().empty());
    EXPECT_TRUE(fs::is_directory(dir.path()));
}

// The temporary of a write in progress is never served nor written by name,
// so that no client sees a partial file and none can plant a file that the
// next start would remove as a crash leftover.
TEST_F(DiskSpaceTest, TemporaryWriteNamesAreNeverServed) {
    // The names cover the long form, which has the file's name in front of the marker, the short
    // form without it, a counter at the largest 64-bit value, and places below ordinary and dot
    // folders.
    const std::string names[] = {".a.md.tw-write-1-0", "dir/.a.md.tw-write-123-45", ".tw-write-9-9",
                                 ".b.md.tw-write-4194304-18446744073709551615",
                                 "dir/.x/.tw-write-1-2"};
    for (const auto& name : names) dir.write(name, "partial");
    dir.write("dir/keep.md", "x");
    // With the removal on, creation would delete those whose process is gone, and the loop would
    // then find nothing for another reason than the one tested.
    auto space = open("", {.remove_stale_writes = false});
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto missing = SpaceError::Kind::NotFound;
        EXPECT_EQ(space->get_file_meta(name).error().kind(), missing);
        EXPECT_EQ(space->get_file_meta_if_listable(name).error().kind(), missing);
        EXPECT_EQ(space->read_file(name).error().kind(), missing);
        EXPECT_EQ(space->read_file_range(name, 0, 1).error().kind(), missing);
        EXPECT_EQ(space->open_read(name).error().kind(), missing);
        EXPECT_EQ(space->delete_file(name).error().kind(), missing);
        EXPECT_FALSE(space->open_write(name).has_value());
        auto written = space->write_file(name, "new", std::nullopt);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().message(), "Could not write file: " + name + ": invalid name");
        // The refused delete and writes must leave the partial content as it was.
        EXPECT_EQ(dir.read(name), "partial");
    }
    EXPECT_EQ(listed(*space), std::vector<std::string>{"dir/keep.md"});
    // Names that only look alike are ordinary files.
    for (std::string name : {".a.md.tw-write-1", ".a.md.tw-write-x-1", "a.md.tw-write-1-2",
                             ".a.mdtw-write-1-2", ".a.md.tw-write-9999999999999999999-1"}) {
        // Each name misses the reserved form in one point: no counter, a process id that is not a
        // number, no dot in front, no dot before the marker, or a number too large for a process
        // id.
        SCOPED_TRACE(name);
        ASSERT_TRUE(space->write_file(name, "ok", std::nullopt).has_value());
        EXPECT_EQ(space->read_file(name)->data, "ok");
    }
}

// Writes cut short by a crash leave their temporary behind; creating the
// space again removes those whose process is gone, wherever they are, and
// leaves those of running processes alone.
TEST_F(DiskSpaceTest, StaleTemporariesOfDeadProcessesAreRemovedOnCreate) {
    // Yields an id that belongs to no process. The child has to be waited for: until then it would
    // stay a zombie, and its id would still count as existing.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Ends the copied test process without running exit handlers or writing out buffers it has
    // inherited from the parent.
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    const std::string self = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool kept;
    };
    // A temporary goes only if its name has the full form and its process is gone. The id 1 stands
    // for a process other than this one that is sure to be running.
    const Case cases[] = {
        {".page.md.tw-write-" + dead + "-0", false},
        {"deep/er/.page.md.tw-write-" + dead + "-17", false},
        {".tw/.settings.json.tw-write-" + dead + "-3", false},  // inside a dot folder
        {".tw-write-" + dead + "-4", false},                    // the short form of long names
        {".page.md.tw-write-" + self + "-1", true},             // this process may be writing it
        {".page.md.tw-write-1-1", true},                        // a running process
        {"page.md", true},
        {".page.md.tw-write-" + dead, true},  // not the form of a temporary
        {"page.md.tw-write-" + dead + "-0", true},
    };
    for (const auto& c : cases) dir.write(c.name, "x");
    // A second path to the temporary in deep/er. Creation must get along with the link and still
    // remove the real file.
    ASSERT_EQ(::symlink((dir.path() / "deep").c_str(), (dir.path() / "link").c_str()), 0);
    // Only the effect of creation counts here, so the returned space is dropped at once.
    open("", {.remove_stale_writes = false});
    for (const auto& c : cases)
        EXPECT_TRUE(fs::exists(dir.path() / c.name)) << c.name << ": removed on request only";
    // The default options ask for the removal, so this is what an ordinary start does.
    open();
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), c.kept) << c.name;
}

// Names up to the longest the file system takes (255 bytes) can be written,
// though the usual temporary name would exceed it.
TEST_F(DiskSpaceTest, LongestFileNamesCanBeWritten) {
    auto space = open();
    // The usual temporary name adds at least 14 bytes: a dot in front, the ten of .tw-write-, a
    // digit, a dash and a digit. A name of 200 bytes leaves room for that, while one of 250 would
    // reach 264 and needs the short form.
    for (std::size_t length : {200u, 236u, 237u, 250u, 255u}) {
        SCOPED_TRACE(length);
        // The last component has exactly the wanted length: length - 3 letters and the three bytes
        // of .md.
        const std::string name = "dir/" + std::string(length - 3, 'n') + ".md";
        auto written = space->write_file(name, "long", std::nullopt);
        ASSERT_TRUE(written.has_value()) << written.error().message();
        EXPECT_EQ(space->read_file(name)->data, "long");
        auto stream = space->begin_write(name);
        ASSERT_TRUE(stream.has_value()) << stream.error().message();
        ASSERT_TRUE(stream->append("streamed").has_value());
        ASSERT_TRUE(stream->commit(std::nullopt).has_value());
        EXPECT_EQ(space->read_file(name)->data, "streamed");
        EXPECT_TRUE(temp_files().empty());
    }
    // 253 letters and .md make 256 bytes, one more than the file system takes, whatever the
    // temporary is called.
    auto too_long = space->write_file(std::string(253, 'n') + ".md", "x", std::nullopt);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().kind(), SpaceError::Kind::WriteError);
}

// A delete that empties a folder removes it; a write into the same folder at
// that moment must still succeed (it creates the folder again).
TEST_F(DiskSpaceTest, WriteRacingTheDeleteOfTheFoldersLastFileNeverFails) {
    auto space = open();
    // The race is between the write's creation of the folder and of its
    // temporary file, so an uncommitted write (no flush to disk) shows it.
    constexpr int kRounds = 5000;
    // Both threads meet twice a round. The first meeting lets the delete and the write start
    // together; the second keeps a late delete from removing the old.md of the next round.
    std::barrier sync(2);
    std::vector<std::string> failures;
    std::thread deleter([&] {
        for (int r = 0; r < kRounds; ++r) {
            sync.arrive_and_wait();
            (void)space->delete_file("dir/old.md");
            sync.arrive_and_wait();
        }
    });
    for (int r = 0; r < kRounds; ++r) {
        dir.write("dir/old.md", "old");
        sync.arrive_and_wait();
        // The write lives until the end of this if statement and is then dropped uncommitted,
        // which removes its temporary and lets the folder be removed below. Only this thread
        // touches failures, so it needs no lock.
        if (auto write = space->begin_write("dir/new.md"); !write)
            failures.push_back(write.error().message());
        sync.arrive_and_wait();
        ::rmdir((dir.path() / "dir").c_str());
    }
    deleter.join();
    // The message is built only when the check fails, so front is not called on an empty vector.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
}

// ---- listing ----------------------------------------------------------------

TEST_F(DiskSpaceTest, ListingSkipsDotNamesAndNamesWithoutExtension) {
    // Four of these qualify. A part that starts with a dot hides everything below it, and the last
    // part needs a dot of its own: the one in the folder a.b does not help c, while x. passes
    // though nothing follows its dot.
    for (const char* f :
         {"a.md", ".hidden.md", ".git/config.md", ".git/x/y.md", "README", "notes/a.b/c",
          "notes/release-1.2.md", "x.", "sub/deep/page.md", "sub/.tmp/x.md"}) {
        dir.write(f, "content");
    }
    auto space = open();
    auto list = space->fetch_file_list();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(names(*list),
              (std::vector<std::string>{"a.md", "notes/release-1.2.md", "sub/deep/page.md", "x."}));
    for (const auto& m : *list) {
        // For the listing the dot is enough, but an empty extension has no type, so the general
        // one is given.
        if (m.name == "x.") {
            EXPECT_EQ(m.contentType, "application/octet-stream");
        }
        if (m.name == "a.md") {
            EXPECT_EQ(m.size, 7);
            EXPECT_EQ(m.perm, "rw");
            EXPECT_EQ(m.contentType, "text/markdown");
            EXPECT_EQ(m.lastModified, mtime_ms(dir.path() / "a.md"));
            // The birth time or, where there is none, the modification time; above zero in either
            // case.
            EXPECT_GT(m.created, 0);
        }
    }
}

TEST_F(DiskSpaceTest, ListingAppliesIgnorePatterns) {
    for (const char* f : {"archive/a.md", "archive/deep/b.md", "x.tmp.md", "keep/y.tmp.md", "y.md",
                          "log.md", "important.log.md", "other.log.md"}) {
        dir.write(f, "c");
    }
    struct Case {
        const char* ignore;
        std::vector<std::string> expected;
    };
    // The glob in the first row matches at any depth, so keep/y.tmp.md goes as well. In the
    // second, blanks and CRLF ends are trimmed, the exclamation mark takes one file back, and
    // log.md stays because *.log.md wants a dot before log. Blank text ignores nothing. In the
    // last row the bracket that is never closed does not spoil the pattern before it.
    const Case cases[] = {
        {"archive/\n*.tmp.md\n", {"important.log.md", "log.md", "other.log.md", "y.md"}},
        {"  archive/  \r\n\r\n*.log.md\n!important.log.md\n# comment",
         {"important.log.md", "keep/y.tmp.md", "log.md", "x.tmp.md", "y.md"}},
        {"\n   \n\r\n",
         {"archive/a.md", "archive/deep/b.md", "important.log.md", "keep/y.tmp.md", "log.md",
          "other.log.md", "x.tmp.md", "y.md"}},
        {"/archive/deep\n[unclosed\n",
         {"archive/a.md", "important.log.md", "keep/y.tmp.md", "log.md", "other.log.md", "x.tmp.md",
          "y.md"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ignore);
        auto space = open(c.ignore);
        EXPECT_EQ(listed(*space), c.expected);
    }
    auto space = open("archive/\n*.tmp.md\n");
    // The matcher answers for names relative to the root and for absolute paths below it. The file
    // need not exist: archive/new.md was never written.
    auto matcher = space->gitignore_matcher();
    EXPECT_TRUE(matcher.is_ignored("archive/new.md", false));
    EXPECT_TRUE(matcher.is_ignored((dir.path() / "x.tmp.md").string(), false));
    EXPECT_FALSE(matcher.is_ignored("y.md", false));
    EXPECT_TRUE(open("")->gitignore_matcher().empty());
}

TEST_F(DiskSpaceTest, ListingFollowsLinksAndSkipsBrokenOnesAndLoops) {
    test::TempDir outside;
    outside.write("far.md", "far away content");
    dir.write("a.md", "inside");
    dir.write("sub/deep/page.md", "page");
    fs::create_symlink("a.md", dir.path() / "link.md");
    fs::create_symlink(outside.path() / "far.md", dir.path() / "out.md");
    fs::create_directory_symlink("sub", dir.path() / "linked");
    fs::create_symlink("nowhere.md", dir.path() / "broken.md");
    fs::create_directory_symlink("..", dir.path() / "sub" / "back");  // a loop back to the root
    fs::create_symlink("c2.md", dir.path() / "c1.md");                // a loop of links
    fs::create_symlink("c1.md", dir.path() / "c2.md");
    auto space = open();
    auto list = space->fetch_file_list();
    ASSERT_TRUE(list.has_value());
    // linked is a link to sub, so page.md is listed under both paths. The way back to the root is
    // cut off in either, and the dangling link and the two links that name each other are left out
    // without failing the listing.
    EXPECT_EQ(names(*list), (std::vector<std::string>{"a.md", "link.md", "linked/deep/page.md",
                                                      "out.md", "sub/deep/page.md"}));
    for (const auto& m : *list) {
        if (m.name == "out.md") {
            // Size and time are those of the target: the text far away content has 16 bytes.
            EXPECT_EQ(m.size, 16);
            EXPECT_EQ(m.lastModified, mtime_ms(outside.path() / "far.md"));
        }
        if (m.name == "link.md") {
            // Six bytes for the word inside; the link itself would have four, the length of a.md.
            EXPECT_EQ(m.size, 6);
        }
    }
}

// The bounded walk visits what the listing shows, but follows no link out of
// the space and enters no folder twice (a space on "/" would otherwise walk
// /proc/*/root and /sys for minutes); it ends when the visitor declines or a
// bound is reached.
TEST_F(DiskSpaceTest, ScanFileListStaysInsideTheSpaceAndWithinBounds) {
    test::TempDir outside;
    outside.write("far.md", "far away");
    outside.write("folder/far.md", "far away");
    dir.write("b/page.md", "page");
    // Far more files than the entry bound of ten used below, so a walk that ignored the bound
    // would show.
    for (int i = 0; i < 300; ++i) dir.write("many/f" + std::to_string(i) + ".txt", "x");
    // Three links lead out of the space, to the system's root, to a folder and to a file.
    // near-link.md stays inside and is shown, and back leads to a folder that was already entered.
    fs::create_directory_symlink("/", dir.path() / "root");
    fs::create_directory_symlink(outside.path() / "folder", dir.path() / "out");
    fs::create_symlink(outside.path() / "far.md", dir.path() / "far-link.md");
    fs::create_symlink("b/page.md", dir.path() / "near-link.md");
    fs::create_directory_symlink("..", dir.path() / "b" / "back");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.md").c_str(), 0600), 0);
    auto space = open();

    struct Case {
        const char* label;
        ScanBounds bounds;
        int stop_after;  // the visitor declines the n-th file; 0: never
        ScanEnd end;
    };
    // The first row runs with the default bounds, which this folder stays within. A time of zero
    // is used up at once, so the time bound can be tested without sleeping.
    const Case cases[] = {
        {"whole space", {}, 0, ScanEnd::Complete},
        {"visitor stops", {}, 1, ScanEnd::Stopped},
        {"entry bound", {.max_entries = 10}, 0, ScanEnd::OutOfBounds},
        {"time bound", {.max_time = std::chrono::milliseconds(0)}, 0, ScanEnd::OutOfBounds},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> seen;
        // The visitor steers the walk: true asks for the next file, false ends it. The count is at
        // least 1 when it is compared, so a stop_after of 1 ends the walk at the first file and 0
        // never does.
        auto end = space->scan_file_list(
            [&](const FileMeta& meta) {
                seen.push_back(meta.name);
                return static_cast<int>(seen.size()) != c.stop_after;
            },
            c.bounds);
        // Running into a bound is an ordinary result and not an error; the ScanEnd value tells the
        // caller that the walk is incomplete.
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(*end, c.end);
        for (const std::string& name : seen) {
            EXPECT_FALSE(name.starts_with("root/") || name.starts_with("out/") ||
                         name == "far-link.md" || name == "pipe.md" || name.starts_with("b/back/"))
                << name;
        }
        if (c.end == ScanEnd::Complete) {
            // Every file once: 300 in "many", the page and the link to it.
            EXPECT_EQ(seen.size(), 302u);
            EXPECT_NE(std::find(seen.begin(), seen.end(), "near-link.md"), seen.end());
        }
        if (c.stop_after > 0) {
            EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.stop_after));
        }
        // True only for the row with ten entries. The check is an upper limit because the bound
        // counts entries and not the files shown.
        if (c.bounds.max_entries < ScanBounds{}.max_entries) {
            EXPECT_LE(seen.size(), 10u);
        }
    }

    // The listing itself still follows every link (the one to "/" aside,
    // which would walk the whole machine).
    fs::remove(dir.path() / "root");
    const auto all = listed(*space);
    EXPECT_NE(std::find(all.begin(), all.end(), "far-link.md"), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "out/far.md"), all.end());
}

// The listed metadata of one name agrees with the listing.
TEST_F(DiskSpaceTest, GetListedFileMetaAgreesWithTheListing) {
    // Two files that are listed, then one for each reason to leave a name out: a dot folder, the
    // two ignore patterns, no extension, a folder and a FIFO.
    dir.write("page.md", "x");
    dir.write("notes/a.md", "x");
    dir.write(".hidden/a.md", "x");
    dir.write("archive/old.md", "x");
    dir.write("x.tmp.md", "x");
    dir.write("README", "x");
    fs::create_directory(dir.path() / "folder.md");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.md").c_str(), 0600), 0);
    auto space = open("archive/\n*.tmp.md");
    const auto all = listed(*space);
    // The last names are other spellings of existing files or lead out of the space. The listing
    // never uses such a name, so the answer is empty. Even ../page.md gives no error here, unlike
    // in get_file_meta.
    for (const char* name : {"page.md", "notes/a.md", ".hidden/a.md", "archive/old.md", "x.tmp.md",
                             "README", "folder.md", "pipe.md", "missing.md", "notes//a.md",
                             "./page.md", "../page.md", "/page.md"}) {
        SCOPED_TRACE(name);
        auto meta = space->get_listed_file_meta(name);
        ASSERT_TRUE(meta.has_value());
        // The listing itself is the measure, so a change to the rules of one call but not of the
        // other fails here.
        const bool in_listing = std::find(all.begin(), all.end(), name) != all.end();
        EXPECT_EQ(meta->has_value(), in_listing);
        if (*meta) {
            EXPECT_EQ((*meta)->name, name);
        }
    }
}

TEST_F(DiskSpaceTest, ListingSkipsUnreadableFolders) {
    dir.write("ok.md", "x");
    dir.write("locked/secret.md", "x");
    // Without any right the folder cannot even be opened. Root would read it all the same, so the
    // listing runs without privileges.
    fs::permissions(dir.path() / "locked", fs::perms::none);
    auto run = test::run_unprivileged(dir.path(), [&] {
        auto space = open();
        EXPECT_EQ(listed(*space), std::vector<std::string>{"ok.md"});
    });
    // Put back before the skip can return from the test.
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    if (run == test::Unprivileged::Unavailable)
        GTEST_SKIP() << "root without the capability to drop privileges";
    EXPECT_EQ(run, test::Unprivileged::Passed);
}

// On Linux a backslash is an ordinary character in a file name, but the names of a space use only
// the slash. The single file a\b.md is therefore listed as if it lay in a folder a.
TEST_F(DiskSpaceTest, BackslashInOnDiskNameListsAsSlash) {
    dir.write("a\\b.md", "x");
    auto space = open();
    EXPECT_EQ(listed(*space), std::vector<std::string>{"a/b.md"});
}

// ---- metadata and reads ------------------------------------------------------

TEST_F(DiskSpaceTest, GetFileMetaDescribesAnyExistingPath) {
    dir.write("notes/page.md", "12345");
    dir.write(".hidden.md", "x");
    auto space = open();
    auto meta = space->get_file_meta("notes/page.md");
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->name, "notes/page.md");
    EXPECT_EQ(meta->size, 5);
    EXPECT_EQ(meta->lastModified, mtime_ms(dir.path() / "notes/page.md"));
    // Unlike the listing, a lookup by name also answers for dot files and folders.
    EXPECT_TRUE(space->get_file_meta(".hidden.md").has_value());
    EXPECT_TRUE(space->get_file_meta("notes").has_value());
    EXPECT_EQ(space->get_file_meta("missing.md").error().kind(), SpaceError::Kind::NotFound);
    EXPECT_EQ(space->get_file_meta("missing/x.md").error().kind(), SpaceError::Kind::NotFound);
    // A parent that does not exist gives NotFound, but a parent that is a file gives an I/O error,
    // since the system answers ENOTDIR and not ENOENT.
    auto through_file = space->get_file_meta("notes/page.md/x.md");
    ASSERT_FALSE(through_file.has_value());
    EXPECT_EQ(through_file.error().kind(), SpaceError::Kind::Io);
    EXPECT_EQ(through_file.error().io_error()->os_code, ENOTDIR);
}

TEST_F(DiskSpaceTest, GetFileMetaIfListable) {
    dir.write("notes/page.md", "x");
    dir.write("README", "x");
    dir.write(".dot.md", "x");
    auto space = open();
    // The answer has two layers: an error if nothing exists under the name, an empty value if
    // something exists but is not listable, such as a folder or a name without extension, and
    // otherwise the metadata.
    auto page = space->get_file_meta_if_listable("notes/page.md");
    ASSERT_TRUE(page.has_value());
    ASSERT_TRUE(page->has_value());
    EXPECT_EQ((*page)->name, "notes/page.md");
    EXPECT_FALSE(space->get_file_meta_if_listable("notes")->has_value());
    EXPECT_FALSE(space->get_file_meta_if_listable("README")->has_value());
    EXPECT_TRUE(space->get_file_meta_if_listable(".dot.md")
                    ->has_value());  // dot names are the caller's test
    EXPECT_EQ(space->get_file_meta_if_listable("gone.md").error().kind(),
              SpaceError::Kind::NotFound);
}

// A FIFO, a socket or a device (here /dev/null through a link) is no file of
// the space: it is not listed, every read and metadata call answers NotFound,
// and none of them waits (a FIFO without a writer would hold an ordinary open
// or read for good).
TEST_F(DiskSpaceTest, SpecialFilesAreNeitherListedNorServed) {
    dir.write("page.md", "# Page\n");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.md").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "sub");
    ASSERT_EQ(::mkfifo((dir.path() / "sub" / "deep.md").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir.path() / "null.md");
    fs::create_symlink("pipe.md", dir.path() / "to-pipe.md");
    {
        // Binding creates the socket file, and closing the descriptor does not remove it, so the
        // name stays behind for the test.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir.path() / "socket.md").string();
        // sun_path is a small fixed array. A temporary folder with a long path must stop the test
        // here, before the copy runs past the end; the strict comparison leaves room for the NUL
        // that is copied along.
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    auto space = open();
    EXPECT_EQ(listed(*space), std::vector<std::string>{"page.md"});
    // null.md and to-pipe.md are links: what counts is the kind of the target, not that of the
    // entry.
    for (const char* name : {"pipe.md", "sub/deep.md", "null.md", "to-pipe.md", "socket.md"}) {
        SCOPED_TRACE(name);
        // The calls return different value types but the same kind of error, hence a generic
        // lambda.
        auto not_found = [](const auto& result) {
            return !result.has_value() && result.error().kind() == SpaceError::Kind::NotFound;
        };
        EXPECT_TRUE(not_found(space->get_file_meta(name)));
        EXPECT_TRUE(not_found(space->read_file(name)));
        // Even a range of no bytes has to look at the kind of file first.
        EXPECT_TRUE(not_found(space->read_file_range(name, 0, 0)));
        EXPECT_TRUE(not_found(space->open_read(name)));
        // The no-wait calls have no error to report, so they answer with nothing.
        EXPECT_FALSE(space->read_file_now(name, 100));
        EXPECT_FALSE(space->get_file_meta_now(name));
        // No error here: something exists under the name, it is just not listable.
        auto listable = space->get_file_meta_if_listable(name);
        EXPECT_TRUE(listable.has_value() && !listable->has_value());
    }
}

TEST_F(DiskSpaceTest, ReadFileReturnsContentAndMeta) {
    // Twelve bytes: six letters, a NUL, four letters and a byte that is not UTF-8. The length is
    // given because a C string would end after binary. Content must come back unchanged, whatever
    // it holds.
    const std::string content("binary\0data\xff", 12);
    dir.write("f.bin", content);
    fs::create_directory(dir.path() / "folder.md");
    auto space = open();
    auto read = space->read_file("f.bin");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->data, content);
    EXPECT_EQ(read->meta.size, 12);
    EXPECT_EQ(read->meta.name, "f.bin");
    EXPECT_EQ(space->read_file("missing.md").error().kind(), SpaceError::Kind::NotFound);
    // The folder exists, so NotFound would mislead; the caller gets the system's EISDIR.
    auto folder = space->read_file("folder.md");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().kind(), SpaceError::Kind::Io);
    EXPECT_EQ(folder.error().io_error()->os_code, EISDIR);
}

// Reads are filled straight from the file: every size of read, the ones just
// past a string's inline buffer included, gives exactly the bytes asked for,
// whole files and ranges alike.
TEST_F(DiskSpaceTest, ReadsOfEverySizeGiveExactlyTheirBytes) {
    std::string content;
    // Neighbouring letters differ, so a read that is shifted by a byte shows.
    for (int i = 0; i < 300; ++i) content += static_cast<char>('a' + i % 26);
    auto space = open();
    // An inline string of libstdc++ holds 15 bytes, and one that grows takes at least twice its
    // capacity, here 30. The lengths lie on both sides of these borders, and 0 covers the empty
    // file.
    for (std::size_t length : {0, 1, 15, 16, 17, 20, 29, 30, 31, 64, 300}) {
        SCOPED_TRACE(length);
        const std::string name = "f" + std::to_string(length) + ".bin";
        dir.write(name, content.substr(0, length));
        EXPECT_EQ(space->read_file(name).value().data, content.substr(0, length));
        // A read that defers is no failure here, only a wrong answer is.
        if (auto now = space->read_file_now(name, 1024)) {
            EXPECT_EQ(now->data, content.substr(0, length));
        }
    }
    dir.write("all.bin", content);
    auto reader = space->open_read("all.bin");
    ASSERT_TRUE(reader.has_value());
    // One reader serves all lengths: each read names its own offset and does not depend on the one
    // before. Offset 7 starts at the letter h, so a read from the beginning would differ in its
    // first byte.
    for (std::size_t length : {1, 15, 16, 20, 29, 30, 100}) {
        SCOPED_TRACE(length);
        EXPECT_EQ((*reader)->read_at(7, length).value(), content.substr(7, length));
    }
}

// A reader knows whether the file it opened was written into since. (A file
// replaced by a rename keeps its content but may be reported as changed: its
// change time moves when it loses its name.)
TEST_F(DiskSpaceTest, ReaderTellsWhetherItsFileWasWrittenInPlace) {
    dir.write("f.bin", "0123456789");
    auto space = open();
    // The write puts a new file under the name. The reader keeps the old one open, and an open
    // file keeps its content even after it has lost its name.
    auto replaced = space->open_read("f.bin");
    ASSERT_TRUE(replaced.has_value());
    ASSERT_TRUE(space->write_file("f.bin", "abcdefghij", std::nullopt).has_value());
    EXPECT_EQ((*replaced)->read_at(0, 10).value(), "0123456789");

    auto written = space->open_read("f.bin");
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE((*written)->unchanged());
    {
        // Opening for input and output together does not truncate, so this changes the first five
        // bytes of the very file the reader holds. The end of the block closes the stream and so
        // writes its buffer out before the check.
        std::fstream out(dir.path() / "f.bin", std::ios::in | std::ios::out | std::ios::binary);
        out.write("ABCDE", 5);
    }
    EXPECT_FALSE((*written)->unchanged());
}

// The no-wait read answers exactly what read_file answers, or defers to it;
// it never waits (a FIFO would block an ordinary open) and never reports an
// error of its own.
TEST_F(DiskSpaceTest, ReadFileNowMatchesReadFileOrDefersToIt) {
    dir.write("page.md", "# Page\n");
    dir.write("empty.md", "");
    dir.write("big.bin", std::string(4096, 'x'));
    dir.write("sub/.page.md.tw-write-1-1", "half");
    fs::create_directory(dir.path() / "folder.md");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.md").c_str(), 0600), 0);
    auto space = open();
    for (const char* name : {"page.md", "empty.md", "big.bin"}) {
        ASSERT_TRUE(space->read_file(name));  // the content is in the page cache now
        // big.bin has exactly 4096 bytes, so the limit is inclusive. With 4095, below, the same
        // file is left to read_file.
        auto now = space->read_file_now(name, 4096);
        ASSERT_TRUE(now) << name;
        auto whole = space->read_file(name);
        EXPECT_EQ(now->data, whole->data) << name;
        EXPECT_EQ(now->meta, whole->meta) << name;
        auto meta = space->get_file_meta_now(name);
        ASSERT_TRUE(meta) << name;
        EXPECT_EQ(*meta, *space->get_file_meta(name)) << name;
    }
    struct Case {
        const char* name;
        std::uint64_t max_size;
    };
    // One byte too large, not there, a folder, a FIFO, outside the space, a temporary: the answer
    // is the same nullopt for all, so a caller has to ask read_file to learn the reason.
    for (const Case& c : {Case{"big.bin", 4095}, Case{"missing.md", 100}, Case{"folder.md", 100},
                          Case{"pipe.md", 100}, Case{"/etc/hostname", 100},
                          Case{"../outside.md", 100}, Case{"sub/.page.md.tw-write-1-1", 100}}) {
        EXPECT_FALSE(space->read_file_now(c.name, c.max_size)) << c.name;
        // big.bin is left out, since it is only too large to be read here; its metadata can be
        // had.
        if (c.max_size == 100) {
            EXPECT_FALSE(space->get_file_meta_now(c.name)) << c.name;
        }
    }
}

// The no-wait read keeps the file's descriptor for the next read of the
// name. Whatever happens to the file in between, the next read answers what
// opening the path anew would: the current bytes of the file the name now
// names, or nothing.
TEST_F(DiskSpaceTest, ReadFileNowFollowsEveryChangeOfAKeptFile) {
    // Writes a file beside the target and renames it over the name. The name then stands for a new
    // file, while a kept descriptor still holds the old one.
    auto replace = [this](const std::string& name, std::string_view content) {
        dir.write("new.tmp", content);
        fs::rename(dir.path() / "new.tmp", dir.path() / name);
    };
    auto space = open();
    struct Case {
        const char* label;
        std::function<void(const std::string& name)> change;
        std::optional<std::string> expected;  // none: the read defers (nullopt)
    };
    // Some rows change the kept file itself, others put something else under its name, so neither
    // sign alone is enough. FIRST is as long as first, so the size does not give that change away.
    const Case cases[] = {
        {"unchanged", [](const std::string&) {}, "first"},
        {"rewritten in place, same size", [&](const std::string& n) { dir.write(n, "FIRST"); },
         "FIRST"},
        {"rewritten in place, longer", [&](const std::string& n) { dir.write(n, "first, then"); },
         "first, then"},
        {"emptied", [&](const std::string& n) { dir.write(n, ""); }, ""},
        {"replaced by a rename", [&](const std::string& n) { replace(n, "other"); }, "other"},
        {"replaced through the space",
         [&](const std::string& n) {
             // A failed assertion leaves only this lambda; the checks after the change still run.
             ASSERT_TRUE(space->write_file(n, "space", std::nullopt).has_value());
         },
         "space"},
        {"replaced by a link",
         [&](const std::string& n) {
             dir.write("target.bin", "linked");
             fs::remove(dir.path() / n);
             fs::create_symlink(dir.path() / "target.bin", dir.path() / n);
         },
         "linked"},
        {"grown past the limit", [&](const std::string& n) { dir.write(n, std::string(200, 'x')); },
         std::nullopt},
        {"deleted", [&](const std::string& n) { fs::remove(dir.path() / n); }, std::nullopt},
        {"replaced by a folder",
         [&](const std::string& n) {
             fs::remove(dir.path() / n);
             fs::create_directory(dir.path() / n);
         },
         std::nullopt},
        {"replaced by a FIFO",
         [&](const std::string& n) {
             fs::remove(dir.path() / n);
             ASSERT_EQ(::mkfifo((dir.path() / n).c_str(), 0600), 0);
         },
         std::nullopt},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row has its own name, so no descriptor kept in an earlier row takes part.
        const std::string name = "f" + std::to_string(index++) + ".bin";
        dir.write(name, "first");
        ASSERT_TRUE(space->read_file(name));  // the content is in the page cache now
        // This read makes the space keep the descriptor. It is asserted because a deferred read
        // would keep nothing, and the row would then test nothing.
        ASSERT_EQ(space->read_file_now(name, 100).value().data, "first");
        c.change(name);
        auto now = space->read_file_now(name, 100);
        if (!c.expected) {
            EXPECT_FALSE(now);
            continue;
        }
        ASSERT_TRUE(now);
        EXPECT_EQ(now->data, *c.expected);
        EXPECT_EQ(now->meta, space->get_file_meta(name).value());
        // Read again through whatever the last read kept.
        EXPECT_EQ(space->read_file_now(name, 100).value().data, *c.expected);
    }
}

// A file made unreadable after its descriptor was kept is not read through
// that descriptor: opening it anew would fail.
TEST_F(DiskSpaceTest, ReadFileNowRefusesAKeptFileMadeUnreadable) {
    dir.write("page.md", "secret");
    auto run = test::run_unprivileged(dir.path(), [&] {
        auto space = open();
        ASSERT_TRUE(space->read_file("page.md"));
        ASSERT_EQ(space->read_file_now("page.md", 100).value().data, "secret");
        // Content, size and modification time stay as they were, so they cannot reveal this
        // change; of the file's times only the change time moves.
        fs::permissions(dir.path() / "page.md", fs::perms::none);
        EXPECT_FALSE(space->read_file_now("page.md", 100));
        // The ordinary read fails too, and this is the answer the no-wait read has to agree with.
        EXPECT_FALSE(space->read_file("page.md"));
    });
    // The page can keep its empty permissions: removing a file takes rights on its folder, not on
    // the file.
    if (run == test::Unprivileged::Unavailable)
        GTEST_SKIP() << "root without the capability to drop privileges";
    EXPECT_EQ(run, test::Unprivileged::Passed);
}

// The descriptors kept are bounded, a replaced file is let go at the next
// read of its name, and the space closes every one it keeps when it goes.
TEST_F(DiskSpaceTest, ReadFileNowKeepsFewDescriptorsAndClosesThemWithTheSpace) {
    // Each entry of /proc/self/fd is a link to what the descriptor has open. The descriptor of the
    // iteration itself appears in every count alike, so it does not disturb the comparisons.
    auto open_descriptors = [] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator("/proc/self/fd"))
            out.push_back(fs::read_symlink(e.path()).string());
        return out;
    };
    // Taken before the space exists, so that the last check covers everything the space has
    // opened.
    const std::size_t before = open_descriptors().size();
    auto space = open();
    // Twice as many files as may be kept, which forces the space to let earlier ones go.
    const std::size_t files = kKeptReadHandles * 2;
    for (std::size_t i = 0; i < files; ++i) {
        const std::string name = "f" + std::to_string(i) + ".md";
        dir.write(name, name);
        ASSERT_TRUE(space->read_file(name));
        ASSERT_EQ(space->read_file_now(name, 100).value().data, name);
    }
    EXPECT_LE(open_descriptors().size(), before + kKeptReadHandles);

    // The file read last, so its descriptor is the newest one. After the write below, that
    // descriptor would hold the replaced file.
    const std::string last = "f" + std::to_string(files - 1) + ".md";
    ASSERT_TRUE(space->write_file(last, "replaced", std::nullopt).has_value());
    ASSERT_EQ(space->read_file_now(last, 100).value().data, "replaced");
    // Linux ends the link's text with (deleted) when the open file has no name any more.
    for (const auto& target : open_descriptors())
        EXPECT_EQ(target.find("(deleted)"), std::string::npos) << target;

    // Gives up the test's hold on the space, and the kept descriptors have to go with it.
    space.reset();
    EXPECT_EQ(open_descriptors().size(), before);
}

// Reads through kept descriptors while the file is replaced again and again
// always give one whole version, with its own size.
TEST_F(DiskSpaceTest, ReadFileNowNeverMixesVersionsWhileTheFileIsReplaced) {
    // The versions differ in length as well as in letter, so a read that paired the bytes of one
    // with the size of the other is caught by the second check below.
    const std::string versions[] = {std::string(100, 'a'), std::string(60, 'b')};
    dir.write("page.md", versions[0]);
    auto space = open();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 400; ++i)
            EXPECT_TRUE(space->write_file("page.md", versions[i % 2], std::nullopt));
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            // The readers go on until the writer has finished. A deferred read is simply tried
            // again, as only wrong content counts. googletest allows its checks in several threads
            // where pthreads are available.
            while (!done) {
                auto now = space->read_file_now("page.md", 1000);
                if (!now) continue;
                EXPECT_TRUE(now->data == versions[0] || now->data == versions[1]);
                EXPECT_EQ(now->meta.size, static_cast<std::int64_t>(now->data.size()));
            }
        });
    }
    writer.join();
    for (auto& reader : readers) reader.join();
}

TEST_F(DiskSpaceTest, ReadFileRange) {
    dir.write("d.txt", "0123456789");
    auto space = open();
    // The largest 64-bit value makes offset + length wrap round: 1 + kMax is 0, which would pass a
    // plain comparison with the size of 10.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
        std::optional<std::string> expected;  // none: the range error
    };
    // The file has ten bytes. An empty range may start at 10, right at the end, but 11+0 starts
    // beyond it and is refused though it asks for nothing. A range is not shortened either: 0+11
    // fails and does not give ten bytes.
    const Case cases[] = {
        {0, 10, "0123456789"},
        {10, 0, ""},
        {3, 4, "3456"},
        {9, 1, "9"},
        {0, 0, ""},
        {10, 1, std::nullopt},
        {0, 11, std::nullopt},
        {11, 0, std::nullopt},
        {kMax, 1, std::nullopt},
        {1, kMax, std::nullopt},
        {kMax, kMax, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        auto r = space->read_file_range("d.txt", c.offset, c.length);
        if (c.expected) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->data, *c.expected);
            // The metadata describes the whole file, not the range.
            EXPECT_EQ(r->meta.size, 10);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), SpaceError::Kind::Io);
            EXPECT_EQ(r.error().io_error()->kind, IoErrorKind::UnexpectedEof);
            EXPECT_EQ(r.error().message(), "IO error: could not read requested range from d.txt");
        }
    }
    EXPECT_EQ(space->read_file_range("missing.md", 0, 0).error().kind(),
              SpaceError::Kind::NotFound);
}

// ---- writes -----------------------------------------------------------------

TEST_F(DiskSpaceTest, WriteCreatesFoldersAndLeavesNoTemporaryFile) {
    auto space = open();
    // Neither new nor new/sub exists yet; the write has to make both.
    auto meta = space->write_file("new/sub/page.md", "hello", std::nullopt);
    ASSERT_TRUE(meta.has_value()) << meta.error().message();
    EXPECT_EQ(dir.read("new/sub/page.md"), "hello");
    EXPECT_EQ(meta->name, "new/sub/page.md");
    EXPECT_EQ(meta->size, 5);
    EXPECT_EQ(meta->contentType, "text/markdown");
    EXPECT_TRUE(temp_files().empty());
    ASSERT_TRUE(space->write_file("new/sub/page.md", "replaced", std::nullopt));
    EXPECT_EQ(dir.read("new/sub/page.md"), "replaced");
    EXPECT_EQ(listed(*space), std::vector<std::string>{"new/sub/page.md"});
}

TEST_F(DiskSpaceTest, WriteAppliesOnlyAPositiveLastModified) {
    auto space = open();
    const std::int64_t given = 1700000000123;
    // Of the metadata passed in, the time takes effect, while name, size and permission in the
    // answer are those of the written file: a.md, 1 and rw, not ignored, 99 and ro.
    auto meta =
        space->write_file("a.md", "x", FileMeta{"ignored", 5, given, "text/plain", 99, "ro"});
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->lastModified, given);
    EXPECT_EQ(mtime_ms(dir.path() / "a.md"), given);
    EXPECT_EQ(meta->name, "a.md");
    EXPECT_EQ(meta->size, 1);
    EXPECT_EQ(meta->perm, "rw");

    // Zero and negative values count as no time given.
    for (std::int64_t not_applied : {std::int64_t{0}, std::int64_t{-5000}}) {
        const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        auto m = space->write_file("b.md", "y", FileMeta{"b.md", 0, not_applied, "", 0, "rw"});
        ASSERT_TRUE(m.has_value());
        // Two seconds of slack, because the time a file system stamps on a file can lag a little
        // behind the system clock.
        EXPECT_GE(m->lastModified, before - 2000);  // the time of the write
    }
}

TEST_F(DiskSpaceTest, RewriteKeepsPermissionBits) {
    dir.write("private.md", "old");
    ::chmod((dir.path() / "private.md").c_str(), 0640);
    dir.write("readonly.md", "old");
    ::chmod((dir.path() / "readonly.md").c_str(), 0444);
    auto space = open();
    ASSERT_TRUE(space->write_file("private.md", "new", std::nullopt));
    // The write renames a new file over the old one. That takes rights on the folder and not on
    // the file, so a file of mode 0444 can be replaced; the new file then takes over its mode.
    ASSERT_TRUE(space->write_file("readonly.md", "new", std::nullopt));
    EXPECT_EQ(fs::status(dir.path() / "private.md").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(fs::status(dir.path() / "readonly.md").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(dir.read("readonly.md"), "new");

    // A link is replaced by a file with the permission bits of the file it named.
    dir.write("linked.md", "old");
    ::chmod((dir.path() / "linked.md").c_str(), 0600);
    fs::create_symlink("linked.md", dir.path() / "link.md");
    ASSERT_TRUE(space->write_file("link.md", "new", std::nullopt));
    EXPECT_FALSE(fs::is_symlink(dir.path() / "link.md"));
    EXPECT_EQ(fs::status(dir.path() / "link.md").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The rename replaced the link itself, so the file it pointed to was not written.
    EXPECT_EQ(dir.read("linked.md"), "old");

    // umask can only be read by setting it, so it is set to 0 and put back at once. A new file
    // gets 0666 without the masked bits: with a mask of 022 that is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_TRUE(space->write_file("fresh.md", "x", std::nullopt));
    EXPECT_EQ(
        static_cast<mode_t>(fs::status(dir.path() / "fresh.md").permissions() & fs::perms::all),
        0666 & ~mask);
}

TEST_F(DiskSpaceTest, TheReplacedFileIsClosedWhenTheInnermostDeferringScopeEnds) {
    dir.write("page.md", "old");
    auto space = open();
    // Linux reports an open file that has lost its name by its old path with this ending. The path
    // is built from the canonical root, as the system reports no links in it.
    const std::string replaced = (space->root() / "page.md").string() + " (deleted)";
    // Descriptors of this process still holding a replaced copy of the page.
    auto holding = [&] {
        int n = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            // Taken so that a descriptor whose link cannot be read gives an empty path, which is
            // not counted, and no exception.
            std::error_code ec;
            if (fs::read_symlink(entry.path(), ec).string() == replaced) ++n;
        }
        return n;
    };
    ASSERT_TRUE(space->write_file("page.md", "new", std::nullopt));
    EXPECT_EQ(holding(), 0) << "without a scope the replaced file is closed at once";
    {
        DeferredCloses outer;
        {
            // With two scopes open, the write belongs to the inner one. The new content is in
            // place at once; only the closing of the old file waits, because closing the last
            // descriptor of a nameless file makes the system free its blocks.
            DeferredCloses inner;
            ASSERT_TRUE(space->write_file("page.md", "newer", std::nullopt));
            EXPECT_EQ(dir.read("page.md"), "newer");
            EXPECT_EQ(holding(), 1);
        }
        EXPECT_EQ(holding(), 0) << "the innermost scope closes what was put off in it";
    }
    // A new file replaces nothing.
    {
        DeferredCloses closes;
        ASSERT_TRUE(space->write_file("other.md", "x", std::nullopt));
        EXPECT_EQ(holding(), 0);
    }
}

TEST_F(DiskSpaceTest, AForkedChildNamesItsTemporaryFilesWithItsOwnProcessId) {
    auto space = open();
    // The dash after the number belongs to the match, so that the id 12 is not found in a name
    // with 123.
    auto named_by = [](const DiskWrite& write, pid_t pid) {
        return write.temp_path().filename().string().find(".tw-write-" + std::to_string(pid) +
                                                          "-") != std::string::npos;
    };
    {
        // The parent writes before the fork, so an id remembered from its own write would be
        // carried over into the child and show there.
        auto write = space->begin_write("parent.md");
        ASSERT_TRUE(write.has_value());
        EXPECT_TRUE(named_by(*write, ::getpid()));
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child answers through its exit status, since a failed check in it would not reach
        // the parent's results. The inner block drops the write, and with it the temporary, before
        // _exit, which runs no destructors.
        bool own = false;
        {
            auto write = space->begin_write("child.md");
            own = write.has_value() && named_by(*write, ::getpid());
        }
        ::_exit(own ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child's temporary name carries its parent's process id";
}

TEST_F(DiskSpaceTest, FailedWritesReportTheNameAndLeaveNoTemporaryFile) {
    dir.write("blocker.md", "a file, not a folder");
    dir.write("dir.md/inside.md", "x");
    auto space = open();
    struct Case {
        const char* name;
        int os_code;
    };
    // The first row fails early, while the folders are made. The second fails only at the last
    // step, when the temporary is already written and has to be removed again.
    const Case cases[] = {
        {"blocker.md/x.md", ENOTDIR},  // a parent folder cannot be created
        {"dir.md", EISDIR},            // the rename cannot replace a folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = space->write_file(c.name, "data", std::nullopt);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), SpaceError::Kind::WriteError);
        EXPECT_EQ(r.error().message(),
                  std::string("Could not write file: ") + c.name + ": " + os_error_text(c.os_code));
    }
    EXPECT_TRUE(temp_files().empty());
    EXPECT_EQ(dir.read("blocker.md"), "a file, not a folder");
}

TEST_F(DiskSpaceTest, WriteIntoUnwritableFolderFails) {
    dir.write("locked/page.md", "old");
    // The page itself stays writable, but its folder takes no new entry, and the write needs one
    // for its temporary.
    fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto run = test::run_unprivileged(dir.path(), [&] {
        auto space = open();
        auto r = space->write_file("locked/page.md", "new", std::nullopt);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  "Could not write file: locked/page.md: " + os_error_text(EACCES));
    });
    // Full rights again before the skip; the last check then reads the page, which the failed
    // write must not have changed.
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    if (run == test::Unprivileged::Unavailable)
        GTEST_SKIP() << "root without the capability to drop privileges";
    EXPECT_EQ(run, test::Unprivileged::Passed);
    EXPECT_EQ(dir.read("locked/page.md"), "old");
}

TEST_F(DiskSpaceTest, StreamedWriteInstallsOnlyOnCommit) {
    dir.write("big.md", "old");
    auto space = open();
    {
        auto w = space->begin_write("big.md");
        ASSERT_TRUE(w.has_value());
        ASSERT_TRUE(w->append("part one, "));
        EXPECT_TRUE(fs::exists(w->temp_path()));
        // The temporary is named after its target, and the dot in front keeps it out of the
        // listing.
        EXPECT_TRUE(w->temp_path().filename().string().starts_with(".big.md.tw-write-"));
        EXPECT_EQ(dir.read("big.md"), "old");  // nothing visible before the commit
    }                                          // dropped uncommitted
    EXPECT_TRUE(temp_files().empty());
    EXPECT_EQ(dir.read("big.md"), "old");

    auto w = space->begin_write("big.md");
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->append("part one, "));
    // An empty piece is accepted and adds nothing.
    ASSERT_TRUE(w->append(""));
    ASSERT_TRUE(w->append("part two"));
    auto meta = w->commit(FileMeta{"big.md", 0, 1600000000000, "", 0, "rw"});
    ASSERT_TRUE(meta.has_value());
    // Ten bytes, none and eight: the size is the sum of the pieces, not the 0 in the metadata
    // passed in.
    EXPECT_EQ(meta->size, 18);
    EXPECT_EQ(meta->lastModified, 1600000000000);
    EXPECT_EQ(dir.read("big.md"), "part one, part two");
    // A commit uses the write up. A second commit and a late append answer with an error and leave
    // the installed file alone.
    EXPECT_EQ(w->commit(std::nullopt).error().kind(), SpaceError::Kind::WriteError);
    EXPECT_EQ(w->append("late").error().kind(), SpaceError::Kind::WriteError);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(DiskSpaceTest, WriteFromPathCopiesInPieces) {
    test::TempDir elsewhere;
    std::string content;
    // A running count of just over three mebibytes. No number comes twice, so a piece that is
    // lost, doubled or out of place changes the content.
    for (int i = 0; content.size() < (3u << 20) + 7; ++i) content += std::to_string(i) + ",";
    elsewhere.write("upload.tmp", content);
    auto space = open();
    // The type in the answer follows the target's extension, pdf, and not the source's.
    auto meta = space->write_file_from_path("att/upload.pdf", elsewhere.path() / "upload.tmp",
                                            FileMeta{"", 0, 1500000000001, "", 0, "rw"});
    ASSERT_TRUE(meta.has_value()) << meta.error().message();
    EXPECT_EQ(dir.read("att/upload.pdf"), content);
    EXPECT_EQ(meta->lastModified, 1500000000001);
    EXPECT_EQ(meta->contentType, "application/pdf");
    // The source is copied, not moved, so it still belongs to the caller.
    EXPECT_TRUE(elsewhere.exists("upload.tmp"));
    // The message names the target, though it is the source that does not exist, and no empty
    // target may be left behind.
    auto missing = space->write_file_from_path("x.md", elsewhere.path() / "nope", std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "Could not write file: x.md: " + os_error_text(ENOENT));
    EXPECT_FALSE(dir.exists("x.md"));
}

// ---- background flush of large writes ---------------------------------------

// The background flush of a space's writes, instrumented: it counts its calls,
// notes whether the descriptor it flushes was closed under it, and can linger
// or fail instead of flushing.
struct FlushProbe {
    // wait_for_calls sleeps on this counter, so each change has to be followed by a notify.
    std::atomic<int> calls{0};
    std::atomic<bool> closed_under_it{false};
    // linger and failure are plain fields that the flushing thread reads. They have to be set
    // before a write can start its first flush.
    std::chrono::milliseconds linger{0};
    int failure = 0;  // errno value answered instead of flushing

    // The lambda holds a pointer to this probe, so the probe must outlive the space and its
    // writes. The tests declare it before them, and locals are destroyed in reverse order.
    DiskSpaceOptions options(std::uint64_t step) {
        return {.write_flush = {.step = step, .flush = [this](int fd) { return flush(fd); }}};
    }
    // Counts first and lingers afterwards, so wait_for_calls returns while the flush is still
    // running. The descriptor is looked at after the pause: if the write had closed it meanwhile,
    // fcntl would answer -1. Returns 0 or an errno value.
    int flush(int fd) {
        calls.fetch_add(1);
        calls.notify_all();
        std::this_thread::sleep_for(linger);
        if (::fcntl(fd, F_GETFD) == -1) closed_under_it = true;
        if (failure != 0) return failure;
        return ::fdatasync(fd) == 0 ? 0 : errno;
    }
    // Sleeps until the counter differs from the value last seen, so a call between the comparison
    // and the wait is not lost. Without a flush it would wait for good, so it may be used only
    // after at least one step has been appended.
    void wait_for_calls(int n) {
        for (int seen = calls.load(); seen < n; seen = calls.load()) calls.wait(seen);
    }
};

// Threads of this process that run a background flush. A joined thread can
// still be listed for a moment while the system finishes its exit, so a
// count of none is waited for (up to a few seconds) rather than read once.
int flush_threads(bool expect_none = false) {
    // Up to 500 pauses of 10 ms, about five seconds. After that the count is returned as it
    // stands, and the caller's check fails. Without expect_none the first count is the answer.
    for (int attempt = 0;; ++attempt) {
        int found = 0;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            // A thread that has ended since the listing has no comm to read; its name stays empty
            // and is not counted.
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            // Linux keeps at most 15 characters of a thread's name. This one has 14, so it can be
            // compared whole.
            if (name == "tw-write-flush") ++found;
        }
        if (found == 0 || !expect_none || attempt == 500) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Byte i is the letter at (7i + i / 251) mod 26, so byte 0 is a and byte 1 is h. The division
// moves the sequence on by one letter every 251 bytes: byte 251 is q where it would otherwise be
// p. Pieces that are swapped or written twice therefore show.
std::string pattern(std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return content;
}

TEST_F(DiskSpaceTest, LargeWritesAreFlushedInStepsAndCommitTheirExactBytes) {
    // A small step lets files of less than half a mebibyte cross it several times.
    constexpr std::size_t kStep = 64 * 1024;
    struct Case {
        const char* name;
        std::size_t size;
        // Bytes given to each append; the last one may be shorter.
        std::size_t piece;
        bool moved_between_pieces = false;
    };
    const Case cases[] = {
        {.name = "pieces smaller than a step", .size = 5 * kStep + 3, .piece = 10000},
        {.name = "pieces larger than a step", .size = 7 * kStep + 11, .piece = 2 * kStep + 1},
        {.name = "one piece of several steps", .size = 3 * kStep, .piece = 3 * kStep},
        {.name = "moved while it flushes",
         .size = 6 * kStep,
         .piece = kStep / 2,
         .moved_between_pieces = true},
        {.name = "just under one step", .size = kStep - 1, .piece = 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlushProbe probe;
        // Stretches each flush a little, so that it overlaps the appends that follow.
        probe.linger = std::chrono::milliseconds(2);
        auto space = open("", probe.options(kStep));
        const std::string content = pattern(c.size);
        auto w = space->begin_write("big.bin");
        ASSERT_TRUE(w.has_value());
        // Holds the write once it has been moved. The pointer below follows it from w to here, and
        // both objects live until the end of the round.
        std::optional<DiskWrite> moved;
        DiskWrite* write = &*w;
        for (std::size_t at = 0; at < c.size; at += c.piece) {
            ASSERT_TRUE(write->append(std::string_view(content).substr(at, c.piece)));
            // The first flush runs while the rest is still appended.
            if (at < kStep && at + c.piece >= kStep && at + c.piece < c.size) {
                // Reached by the append that crosses the first step, if more is to follow. With
                // pieces of 10000 this is the seventh, which runs from 60000 to 70000 and so past
                // 65536. The wait makes sure that a flush has begun before the next piece.
                probe.wait_for_calls(1);
                // The running flush must not depend on the address of the object it was started
                // from. The emptied w is destroyed later and may then neither close the descriptor
                // nor remove the temporary.
                if (c.moved_between_pieces) write = &moved.emplace(std::move(*write));
            }
        }
        if (c.size < kStep) {
            // Looked at before the commit: less than one step starts no thread at all.
            EXPECT_EQ(flush_threads(), 0);
        }
        // One piece of several steps commits at once: the flush it asked for
        // may not have started, and the final flush does its work.
        auto meta = write->commit(std::nullopt);
        ASSERT_TRUE(meta.has_value()) << meta.error().message();
        EXPECT_EQ(meta->size, static_cast<std::int64_t>(c.size));
        EXPECT_EQ(dir.read("big.bin"), content);
        if (c.size < kStep) {
            EXPECT_EQ(probe.calls, 0);
        }
        // Commit has to wait for a flush that is still running before it closes the descriptor,
        // and to leave no thread behind.
        EXPECT_FALSE(probe.closed_under_it);
        EXPECT_EQ(flush_threads(true), 0);
        EXPECT_TRUE(temp_files().empty());
    }
}

TEST_F(DiskSpaceTest, AFailedBackgroundFlushFailsTheCommitAndLeavesTheTarget) {
    constexpr std::size_t kStep = 4096;
    dir.write("big.bin", "old");
    FlushProbe probe;
    probe.failure = EIO;  // the final flush of the same file succeeds
    auto space = open("", probe.options(kStep));
    auto w = space->begin_write("big.bin");
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->append(pattern(kStep)));
    probe.wait_for_calls(1);
    // The failing flush has been called by now, yet this append is expected to succeed: the error
    // is kept for the commit.
    ASSERT_TRUE(w->append(pattern(kStep)));
    // A later flush that succeeds does not make up for one that failed, as the system may already
    // have dropped the unwritten data. The commit therefore has to fail before the target is
    // replaced.
    auto meta = w->commit(std::nullopt);
    ASSERT_FALSE(meta.has_value());
    EXPECT_EQ(meta.error().kind(), SpaceError::Kind::WriteError);
    EXPECT_EQ(meta.error().message(), "Could not write file: big.bin: " + os_error_text(EIO));
    EXPECT_EQ(dir.read("big.bin"), "old");
    EXPECT_TRUE(temp_files().empty());
    // The failure sticks: asking again gives the same message and not a success.
    EXPECT_EQ(w->commit(std::nullopt).error().message(), meta.error().message());
}

TEST_F(DiskSpaceTest, AWriteDroppedDuringAFlushWaitsForItAndLeavesNoTemporaryFile) {
    constexpr std::size_t kStep = 4096;
    dir.write("big.bin", "old");
    // Two ways to lose a write: destroying it and assigning another one over it. Move assignment
    // has to end the old write just as the destructor does, with its flush awaited and its
    // temporary removed.
    const std::function<void(std::optional<DiskWrite>&, DiskSpacePrimitives&)> drops[] = {
        [](std::optional<DiskWrite>& w, DiskSpacePrimitives&) { w.reset(); },
        [](std::optional<DiskWrite>& w, DiskSpacePrimitives& space) {
            *w = std::move(*space.begin_write("other.bin"));  // replaced by another write
            w.reset();
        },
    };
    for (const auto& drop : drops) {
        FlushProbe probe;
        probe.linger = std::chrono::milliseconds(50);
        auto space = open("", probe.options(kStep));
        std::optional<DiskWrite> w;
        w.emplace(std::move(*space->begin_write("big.bin")));
        ASSERT_TRUE(w->append(pattern(kStep)));
        probe.wait_for_calls(1);  // lingering now
        drop(w, *space);
        // The flush lingers for 50 ms before it looks at the descriptor, so a drop that did not
        // wait for it would be noticed here.
        EXPECT_FALSE(probe.closed_under_it);
        EXPECT_EQ(flush_threads(true), 0);
        EXPECT_TRUE(temp_files().empty());
        EXPECT_EQ(dir.read("big.bin"), "old");
        EXPECT_FALSE(dir.exists("other.bin"));
    }
}

TEST_F(DiskSpaceTest, ConcurrentWritesAndReadsSeeOnlyWholeFiles) {
    auto space = open();
    std::set<std::string> versions;
    // Each version is one letter repeated over 64 KiB, so a mixture of two or a shortened one is
    // not in the set.
    for (int v = 0; v < 8; ++v) versions.insert(std::string(64 * 1024, static_cast<char>('a' + v)));
    // Installed before the threads start, so the reader does not meet a name without a file.
    ASSERT_TRUE(space->write_file("shared.md", *versions.begin(), std::nullopt));
    std::atomic<bool> torn{false};
    std::atomic<int> writers_left{8};
    std::vector<std::thread> threads;
    for (int v = 0; v < 8; ++v) {
        // v is copied because it changes while the threads run. The rest is captured by reference
        // and outlives them, as all are joined below.
        threads.emplace_back([&, v] {
            const std::string body(64 * 1024, static_cast<char>('a' + v));
            for (int i = 0; i < 10; ++i) {
                // A failed write sets the flag too. The threads only record, and the main thread
                // checks once after the join.
                if (!space->write_file("shared.md", body, std::nullopt)) torn = true;
            }
            --writers_left;
        });
    }
    threads.emplace_back([&] {
        while (writers_left > 0) {
            auto r = space->read_file("shared.md");
            if (!r || !versions.contains(r->data)) torn = true;
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn);
    EXPECT_TRUE(temp_files().empty());
}

// ---- deletes ----------------------------------------------------------------

TEST_F(DiskSpaceTest, DeleteRemovesEmptyParentFoldersButNeverTheRoot) {
    dir.write("a/b/c.md", "x");
    dir.write("k/keep.md", "x");
    dir.write("k/l/m.md", "x");
    dir.write("top.md", "x");
    auto space = open();
    ASSERT_TRUE(space->delete_file("a/b/c.md"));
    ASSERT_TRUE(space->delete_file("k/l/m.md"));
    ASSERT_TRUE(space->delete_file("top.md"));
    // Deleting c.md took a/b and a along, and m.md took k/l. k stays because keep.md is still in
    // it, and top.md had no folder but the root.
    EXPECT_EQ(on_disk(), (std::vector<std::string>{"k", "k/keep.md"}));
    ASSERT_TRUE(space->delete_file("k/keep.md"));
    EXPECT_TRUE(on_disk().empty());
    EXPECT_TRUE(fs::is_directory(dir.path()));
    EXPECT_EQ(space->delete_file("a/b/c.md").error().kind(), SpaceError::Kind::NotFound);
    fs::create_directory(dir.path() / "folder.md");
    // The folder is empty, yet it is refused: delete_file takes files, and folders go only as the
    // emptied parents of one.
    EXPECT_EQ(space->delete_file("folder.md").error().kind(), SpaceError::Kind::Io);
}

// ---- case-insensitive volumes (forced on this case-sensitive file system) ----

TEST_F(DiskSpaceTest, CaseInsensitiveWriteRecasesFolderAndFile) {
    dir.write("Notes/Plan.md", "old");
    auto space = open_case_insensitive();
    // Both parts take the spelling of the write. On this file system a write that did not re-case
    // would leave Notes/Plan.md beside the new file, which the next check would show.
    ASSERT_TRUE(space->write_file("notes/plan.md", "new", std::nullopt));
    EXPECT_EQ(on_disk(), (std::vector<std::string>{"notes", "notes/plan.md"}));
    EXPECT_EQ(dir.read("notes/plan.md"), "new");
    EXPECT_EQ(listed(*space), std::vector<std::string>{"notes/plan.md"});
}

TEST_F(DiskSpaceTest, CaseInsensitiveWriteOfNewFileRecasesExistingParents) {
    dir.write("Notes/Other.md", "x");
    auto space = open_case_insensitive();
    // Only the folder exists in another case. It is renamed and takes Other.md along, whose own
    // case is not touched.
    ASSERT_TRUE(space->write_file("notes/page.md", "new", std::nullopt));
    EXPECT_EQ(on_disk(), (std::vector<std::string>{"notes", "notes/Other.md", "notes/page.md"}));
}

TEST_F(DiskSpaceTest, CaseInsensitiveDeleteOnlyRemovesTheExactName) {
    dir.write("Notes/Plan.md", "x");
    auto space = open_case_insensitive();
    // A delete by another spelling succeeds without removing anything: that spelling counts as
    // already gone, although the file is still there under its own.
    ASSERT_TRUE(space->delete_file("notes/plan.md"));
    EXPECT_TRUE(dir.exists("Notes/Plan.md"));
    ASSERT_TRUE(space->delete_file("Notes/Plan.md"));
    EXPECT_TRUE(on_disk().empty());
    // With no spelling left on disk, the same name now gives NotFound.
    EXPECT_EQ(space->delete_file("Notes/Plan.md").error().kind(), SpaceError::Kind::NotFound);
}

TEST_F(DiskSpaceTest, CaseInsensitiveRenameByCaseKeepsTheNewFile) {
    dir.write("plan.md", "old");
    auto space = open_case_insensitive();
    ASSERT_TRUE(space->write_file("Plan.md", "new", std::nullopt));
    // Renaming by case arrives here as a write of the new spelling followed by a delete of the
    // old. A delete that ignored case would remove the file just written.
    ASSERT_TRUE(space->delete_file("plan.md"));
    EXPECT_EQ(on_disk(), std::vector<std::string>{"Plan.md"});
    EXPECT_EQ(dir.read("Plan.md"), "new");
}

TEST_F(DiskSpaceTest, CaseInsensitiveListableNeedsTheOnDiskCase) {
    dir.write("Notes/Plan.md", "x");
    auto space = open_case_insensitive();
    auto exact = space->get_file_meta_if_listable("Notes/Plan.md");
    ASSERT_TRUE(exact.has_value());
    EXPECT_TRUE(exact->has_value());
    // On a truly case-insensitive volume the other spelling reaches the file
    // and answers "not listable"; here it does not exist at all.
    auto other = space->get_file_meta_if_listable("notes/plan.md");
    EXPECT_TRUE(!other.has_value() || !other->has_value());
}

TEST_F(DiskSpaceTest, CaseInsensitiveWriteDoesNotRecaseThroughSymlinks) {
    dir.write("Real/Plan.md", "old");
    fs::create_directory_symlink("Real", dir.path() / "Link");
    // Stands in as the default logger's sink, to catch what the space logs. The bare message
    // pattern and the empty line end let a line be compared as a whole.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    // The expected line is logged at debug level, which a logger leaves out at its default level.
    logger->set_level(spdlog::level::debug);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(logger);
    auto space = open_case_insensitive();
    // link does not exist on this case-sensitive file system, so the write makes a folder of that
    // name beside the link Link.
    auto r = space->write_file("link/Plan.md", "new", std::nullopt);
    // Put back before the first check, so that a failing assertion cannot leave the capturing
    // logger in place for later tests.
    spdlog::set_default_logger(previous);
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(fs::is_symlink(dir.path() / "Link"));
    EXPECT_EQ(dir.read("Real/Plan.md"), "old");  // nothing renamed behind the link
    const auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "not re-casing " + (dir.path() / "Link").string() +
                            ": symlinked components may point outside the space");
}

TEST_F(DiskSpaceTest, CaseSensitiveSpaceKeepsBothSpellings) {
    dir.write("Plan.md", "upper");
    // Set outright, so the test does not depend on what detection finds.
    auto space = open("", DiskSpaceOptions{.case_insensitive = false});
    ASSERT_TRUE(space->write_file("plan.md", "lower", std::nullopt));
    EXPECT_EQ(on_disk(), (std::vector<std::string>{"Plan.md", "plan.md"}));
    ASSERT_TRUE(space->delete_file("plan.md"));
    EXPECT_EQ(dir.read("Plan.md"), "upper");
}

// ---- helpers ------------------------------------------------------------------

TEST(LookupContentType, ByLowerCasedExtension) {
    struct Case {
        const char* name;
        const char* type;
    };
    // The last dot of the last component decides, in any case of letters: b.tar.gz counts as gz. A
    // name whose only dot comes first or last, or whose dot lies in a folder's name, has no
    // extension and gets the general type.
    const Case cases[] = {
        {"Page.MD", "text/markdown"},
        {"x.ts", "text/typescript"},
        {"init.lua", "text/x-lua"},
        {"README", "application/octet-stream"},
        {"x.", "application/octet-stream"},
        {".md", "application/octet-stream"},
        {"a.b/c", "application/octet-stream"},
        {"data.json", "application/json"},
        {"i.html", "text/html"},
        {"i.htm", "text/html"},
        {"s.css", "text/css"},
        {"app.js", "text/javascript"},
        {"m.mjs", "application/javascript"},
        {"t.txt", "text/plain"},
        {"t.csv", "text/csv"},
        {"t.xml", "text/xml"},
        {"c.yaml", "text/x-yaml"},
        {"c.YML", "text/x-yaml"},
        {"c.toml", "text/x-toml"},
        {"i.svg", "image/svg+xml"},
        {"i.png", "image/png"},
        {"i.jpg", "image/jpeg"},
        {"i.jpeg", "image/jpeg"},
        {"i.gif", "image/gif"},
        {"i.webp", "image/webp"},
        {"favicon.ico", "image/x-icon"},
        {"d.pdf", "application/pdf"},
        {"m.wasm", "application/wasm"},
        {"site.webmanifest", "application/manifest+json"},
        {"f.woff2", "font/woff2"},
        {"a.zip", "application/zip"},
        {"notes/x.unknownext", "application/octet-stream"},
        {"a/b.tar.gz", "application/gzip"},
        {"v.mp4", "video/mp4"},
    };
    for (const auto& c : cases) EXPECT_EQ(lookup_content_type(c.name), c.type) << c.name;
}

TEST(IsMergeEligible, TextLikeAndAtMostOneMebibyte) {
    struct Case {
        const char* name;
        std::uint64_t size;
        bool eligible;
    };
    // 1048576 is 1024 * 1024, which still passes, while one byte more does not. Type and size must
    // both fit: image.png is small but not text, and big.json is text but too large.
    const Case cases[] = {
        {"x.MD", 1048576, true}, {"x.MD", 1048577, false}, {"conf.YAML", 10, true},
        {"c.yml", 10, true},     {"c.toml", 10, true},     {"s.lua", 10, true},
        {"data.json", 10, true}, {"image.png", 10, false}, {"README", 10, false},
        {"page.html", 10, true}, {"a.pdf", 10, false},     {"big.json", 2000000, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_merge_eligible(c.name, c.size), c.eligible) << c.name << " " << c.size;
}

TEST(IsSyntaxError, MatchesTheFixedTextsExactly) {
    struct Case {
        const char* text;
        bool syntax;
    };
    const Case cases[] = {
        {"The filename, directory name, or volume label syntax is incorrect. (os error 123)", true},
        {"path syntax incorrect", true},
        {"invalid argument", true},
        {"bad file descriptor", true},
        {"Invalid argument (os error 22)", false},  // exact case only
        {"No such file or directory (os error 2)", false},
    };
    for (const auto& c : cases) {
        // Every row has the kind Other, so the text alone decides.
        EXPECT_EQ(is_syntax_error(IoError::custom(IoErrorKind::Other, c.text)), c.syntax) << c.text;
    }
}

TEST(PathToFilename, StripsRootAndNormalisesText) {
    struct Case {
        const char* root;
        const char* path;
        std::string expected;
    };
    // A slash at the end of the root makes no difference, and /spaceship shows that the root has
    // to end where a component ends. The byte FF is not UTF-8 and becomes U+FFFD, which is EF BF
    // BD in UTF-8.
    const Case cases[] = {
        {"/space", "/space/notes/a.md", "notes/a.md"},
        {"/space/", "/space/notes/a.md", "notes/a.md"},
        {"/space", "/spaceship/a.md", "/spaceship/a.md"},  // not below the root: unchanged
        {"/space", "/space/a\\b.md", "a/b.md"},
        {"/space", "/space/bad\xFF.md", "bad\xEF\xBF\xBD.md"},
        {"/space", "/other/x.md", "/other/x.md"},
    };
    for (const auto& c : cases) EXPECT_EQ(path_to_filename(c.root, c.path), c.expected) << c.path;
}

TEST(FileInfoToMeta, ConvertsTimesToMilliseconds) {
    struct Case {
        std::optional<DiskTime> created;
        std::optional<DiskTime> modified;
        std::int64_t expected_created;
        std::int64_t expected_modified;
    };
    // Fractions are cut off: 1 s and 999999999 ns give 1999 ms, and half a millisecond after 2 s
    // is lost. Times before 1970 become 0, also the one that is only half a second early: -1 s and
    // 500000000 ns.
    const Case cases[] = {
        {DiskTime{1, 999999999}, DiskTime{2, 500000}, 1999, 2000},
        {std::nullopt, DiskTime{3, 0}, 3000, 3000},         // no birth time: the modification time
        {std::nullopt, std::nullopt, 0, 0},                 // neither: the epoch
        {DiskTime{-1, 500000000}, DiskTime{-10, 0}, 0, 0},  // before the epoch
    };
    for (const auto& c : cases) {
        // The modification time comes before the creation time in this list, the other way round
        // than in the rows above.
        auto meta = file_info_to_meta("n.md", DiskFileInfo{false, 42, 0644, c.modified, c.created});
        EXPECT_EQ(meta.created, c.expected_created);
        EXPECT_EQ(meta.lastModified, c.expected_modified);
        EXPECT_EQ(meta.size, 42);
        EXPECT_EQ(meta.perm, "rw");
        EXPECT_EQ(meta.contentType, "text/markdown");
    }
}

}  // namespace
}  // namespace tw::common::space
