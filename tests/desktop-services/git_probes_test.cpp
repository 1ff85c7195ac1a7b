/*
 * Tests a replaceable table of git functions, one that says whether git is available and one that
 * walks up from a path to the nearest directory with a .git entry. The search runs on a real
 * directory tree.
 */
#include "desktop-services/git_probes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "server/revisions/git.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::git_probes {
namespace {

TEST(GitProbes, DefaultFindsTheNearestAncestorWithAGitEntry) {
    const auto find_repo_root = default_probes().discover_repo_root;
    test::TempDir dir;
    dir.write("outer/.git/HEAD", "x");
    dir.write("outer/inner/.git", "gitdir: ../.git/worktrees/inner\n");  // a worktree's ".git" file
    dir.write("outer/inner/deep/page.md", "x");
    dir.write("outer/plain/page.md", "x");
    dir.write("alone/page.md", "x");
    ::symlink((dir.path() / "outer" / "plain").c_str(), (dir.path() / "link").c_str());

    // The .git file in inner is nearer than the .git directory in outer. A search for directories
    // alone would wrongly answer outer.
    EXPECT_EQ(find_repo_root(dir.path() / "outer" / "inner" / "deep"),
              dir.path() / "outer" / "inner");
    EXPECT_EQ(find_repo_root(dir.path() / "outer" / "plain" / "page.md"), dir.path() / "outer");
    EXPECT_EQ(find_repo_root(dir.path() / "outer"), dir.path() / "outer");
    // The link's own parent has no .git entry, so the link must be resolved before walking up.
    EXPECT_EQ(find_repo_root(dir.path() / "link"), dir.path() / "outer");  // canonical answer
    EXPECT_EQ(find_repo_root(dir.path() / "missing"), std::nullopt);
}

TEST(GitProbes, InstalledTableReplacesTheDefault) {
    install({.available = [] { return false; },
             .discover_repo_root =
                 [](const std::filesystem::path&) { return std::filesystem::path("/r"); }});
    EXPECT_FALSE(current().available());
    EXPECT_EQ(current().discover_repo_root("/x"), std::filesystem::path("/r"));
    // The table is shared by the whole process, so the default has to be back before other tests
    // use it.
    install(default_probes());
    EXPECT_EQ(current().available(), server::revisions::git::available());
}

}  // namespace
}  // namespace tw::desktop::git_probes
