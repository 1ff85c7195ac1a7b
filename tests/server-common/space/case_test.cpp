/*
 * Runs the letter-case helpers against real temporary folders: detecting whether a folder ignores
 * case, finding the spelling a path has on disk, and changing that spelling. The last happens in
 * two steps: plan_recase compares two paths part by part and returns rename pairs, and
 * apply_recase carries them out in order. Planning needs no files, so it is tested on a made-up
 * root, while the other tests look at the folder afterwards.
 */
#include "server-common/space/case.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace tw::common::space {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no defined order, so the names are sorted to make whole lists
// comparable. Subfolders are named but not entered.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using test::LogCapture;

TEST(DetectCaseInsensitive, AnswersForTheFolderAndLeavesNoProbe) {
    test::TempDir dir;
    dir.write("Probe", "");
    const bool expected = fs::exists(dir.path() / "probe");  // what this file system does
    EXPECT_EQ(detect_case_insensitive(dir.path()), expected);
    EXPECT_EQ(detect_case_insensitive(dir.path()), expected);  // a second probe gets a fresh name
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"Probe"});
}

TEST(DetectCaseInsensitive, UnwritableOrMissingFolderCountsAsCaseSensitive) {
    test::TempDir dir;
    EXPECT_FALSE(detect_case_insensitive(dir.path() / "missing"));
    fs::create_directory(dir.path() / "locked");
    // Read and search rights without write: the folder can be looked into, but no probe can be
    // created there. Root would ignore these bits, hence the run without privileges.
    fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto run = test::run_unprivileged(
        dir.path(), [&] { EXPECT_FALSE(detect_case_insensitive(dir.path() / "locked")); });
    // Restored before the skip below, which returns from the test.
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    if (run == test::Unprivileged::Unavailable)
        GTEST_SKIP() << "root without the capability to drop privileges";
    EXPECT_EQ(run, test::Unprivileged::Passed);
}

TEST(TrueRelativePath, FindsTheCaseStoredOnDisk) {
    test::TempDir dir;
    dir.write("Notes/Plan.md", "x");
    dir.write("both/a.md", "lower");
    dir.write("both/A.md", "upper");
    fs::create_directory_symlink("Notes", dir.path() / "Link");
    struct Case {
        std::string query;
        // An empty value means that the lookup worked and found nothing; a lookup that fails gives
        // an error instead. The checks below therefore look at two layers.
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"notes/plan.md", "Notes/Plan.md"},
        {"Notes/Plan.md", "Notes/Plan.md"},
        {"NOTES/PLAN.MD", "Notes/Plan.md"},
        {"notes//./plan.md", "Notes/Plan.md"},
        {"notes/missing.md", std::nullopt},
        {"missing/plan.md", std::nullopt},
        {"", std::nullopt},
        {"both/a.md", "both/a.md"},  // an exact entry wins over a case-insensitive one
        {"both/A.md", "both/A.md"},
        {"link/plan.md", "Link/Plan.md"},  // links along the path are followed
    };
    for (const auto& c : cases) {
        auto found = true_relative_path(dir.path(), c.query);
        ASSERT_TRUE(found.has_value()) << c.query << ": " << found.error().text;
        if (c.expected) {
            ASSERT_TRUE(found->has_value()) << c.query;
            EXPECT_EQ((*found)->string(), *c.expected) << c.query;
        } else {
            EXPECT_FALSE(found->has_value()) << c.query;
        }
    }
}

TEST(TrueRelativePath, NonAsciiLettersMustMatchExactly) {
    test::TempDir dir;
    dir.write("\xC3\x89t\xC3\xA9.md", "x");                               // "Été.md"
    auto found = true_relative_path(dir.path(), "\xC3\xA9t\xC3\xA9.md");  // "été.md"
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->has_value());  // only ASCII letters fold
}

TEST(TrueRelativePath, FileUsedAsFolderIsAnError) {
    test::TempDir dir;
    dir.write("page.md", "x");
    auto found = true_relative_path(dir.path(), "page.md/child.md");
    ASSERT_FALSE(found.has_value());
    // The walk finds page.md and has to enter it as a folder. That is an error, unlike the empty
    // answer for a name that does not exist.
    EXPECT_EQ(found.error().os_code, ENOTDIR);
}

TEST(PlanRecase, RenamesEachDifferingComponentOutermostFirst) {
    const fs::path root = "/r";
    // Only A and C.md differ, so b gets no step. As A is renamed first, the second pair already
    // has the new parent in its source: /r/a/b/C.md, not /r/A/b/C.md.
    auto plan = plan_recase(root, "A/b/C.md", "a/b/c.md");
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0], std::make_pair(fs::path("/r/A"), fs::path("/r/a")));
    EXPECT_EQ(plan[1], std::make_pair(fs::path("/r/a/b/C.md"), fs::path("/r/a/b/c.md")));
    // Paths with different numbers of parts cannot be paired up, so the plan is empty.
    EXPECT_TRUE(plan_recase(root, "A/b.md", "a/b/c.md").empty());
    EXPECT_TRUE(plan_recase(root, "a/b.md", "a/b.md").empty());
}

TEST(ApplyRecase, RenamesThePlan) {
    test::TempDir dir;
    dir.write("Notes/Plan.md", "x");
    apply_recase(plan_recase(dir.path(), "Notes/Plan.md", "notes/plan.md"));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"notes"});
    EXPECT_EQ(entries(dir.path() / "notes"), std::vector<std::string>{"plan.md"});
}

TEST(ApplyRecase, StopsAtSymlinksAndMissingPathsWithDebugLog) {
    test::TempDir dir;
    dir.write("Real/Plan.md", "x");
    fs::create_directory_symlink("Real", dir.path() / "Link");
    LogCapture log;
    // The plan has two steps, Link and then the file below it. The first is refused because Link
    // is a symlink, and the second is not tried, so this call logs a single line.
    apply_recase(plan_recase(dir.path(), "Link/Plan.md", "link/plan.md"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "Link"));
    EXPECT_TRUE(fs::exists(dir.path() / "Real/Plan.md"));  // the plan stopped before the file
    // The source of this rename does not exist; that too ends in a log line and not in a failure
    // for the caller.
    apply_recase(plan_recase(dir.path(), "Gone.md", "gone.md"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "not re-casing " + (dir.path() / "Link").string() +
                            ": symlinked components may point outside the space");
    EXPECT_TRUE(lines[1].starts_with("not re-casing " + (dir.path() / "Gone.md").string() + ": "))
        << lines[1];
}

}  // namespace
}  // namespace tw::common::space
