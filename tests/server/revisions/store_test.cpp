#include "server/revisions/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "server/revisions/read.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tw::server::revisions {
namespace {

namespace fs = std::filesystem;
using common::RevisionsMode;
using test::RepoBuilder;

constexpr std::string_view kAuthor = "Ann Author <ann@tarnwick.invalid>";
constexpr std::string_view kCommitter = "Tarnwick <tarnwick@tarnwick.invalid>";

std::string commit_line(std::string_view subject) {
    return std::string(kAuthor) + "|" + std::string(kCommitter) + "|" + std::string(subject);
}

class StoreTest : public testing::Test {
  protected:
    // A managed space at the root of a fresh repository with one commit of
    // `files` made by the builder.
    std::shared_ptr<RevisionStore> managed_space(
        const std::vector<std::pair<std::string, std::string>>& files) {
        RepoBuilder repo(space());
        for (const auto& [name, content] : files) repo.write(name, content);
        if (!files.empty()) repo.commit_all("start");
        return RevisionStore::open(space(), RevisionsMode::Managed);
    }
    fs::path space() const { return dir.path() / "space"; }
    RepoBuilder builder() const { return RepoBuilder(space(), false); }
    std::string marker(const fs::path& repo) const {
        RepoBuilder existing(repo, false);
        return existing.git_status({"config", "--get", "tarnwick.managed"}) == 0
                   ? existing.git({"config", "--get", "tarnwick.managed"})
                   : "<unset>";
    }

    test::GitIsolation isolation;
    test::TempDir dir;
};

// ---------------------------------------------------------------------------
// Opening.

enum class Layout { Empty, Repo, RepoMarkedFalse, Nested };

struct OpenCase {
    std::string name;
    Layout layout;
    RevisionsMode mode;
    bool git = true;
    bool store = true;
    bool managed = false;
    std::string marker = {};  // after opening; "<unset>" for no key; ignored without a repository
};

class StoreOpenTest : public StoreTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(StoreOpenTest, DecidesRepositoryAndAutoCommit) {
    const auto& c = GetParam();
    fs::path repo_dir = c.layout == Layout::Nested ? dir.path() : space();
    fs::create_directories(space());
    if (c.layout != Layout::Empty) {
        RepoBuilder repo(repo_dir);
        repo.write("space/a.md", "a");
        repo.commit_all("user's own");
        if (c.layout == Layout::RepoMarkedFalse) repo.git({"config", "tarnwick.managed", "false"});
    }
    test::AvailabilityOverride git(c.git);

    auto store = RevisionStore::open(space(), c.mode);
    ASSERT_EQ(store != nullptr, c.store);
    bool has_repo = fs::exists(repo_dir / ".git");
    if (!store) {
        EXPECT_EQ(has_repo, c.layout != Layout::Empty);
        return;
    }
    EXPECT_EQ(store->managed(), c.managed);
    EXPECT_EQ(store->mode(), c.mode);
    EXPECT_EQ(store->root(), space());
    EXPECT_FALSE(c.layout == Layout::Nested && fs::exists(space() / ".git"));
    if (has_repo) {
        EXPECT_EQ(store->repo_root(), repo_dir);
        EXPECT_EQ(marker(repo_dir), c.marker);
    } else {
        EXPECT_EQ(store->repo_root(), std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreOpenTest,
                         testing::Values(OpenCase{.name = "managed_new",
                                                  .layout = Layout::Empty,
                                                  .mode = RevisionsMode::Managed,
                                                  .managed = true,
                                                  .marker = "true\n"},
                                         OpenCase{.name = "managed_existing_unmarked",
                                                  .layout = Layout::Repo,
                                                  .mode = RevisionsMode::Managed,
                                                  .managed = true,
                                                  .marker = "true\n"},
                                         OpenCase{.name = "managed_marker_false",
                                                  .layout = Layout::RepoMarkedFalse,
                                                  .mode = RevisionsMode::Managed,
                                                  .managed = false,
                                                  .marker = "false\n"},
                                         OpenCase{.name = "managed_nested",
                                                  .layout = Layout::Nested,
                                                  .mode = RevisionsMode::Managed,
                                                  .managed = false,
                                                  .marker = "<unset>"},
                                         OpenCase{.name = "managed_no_git_no_repo",
                                                  .layout = Layout::Empty,
                                                  .mode = RevisionsMode::Managed,
                                                  .git = false,
                                                  .store = false},
                                         OpenCase{.name = "managed_no_git_repo",
                                                  .layout = Layout::Repo,
                                                  .mode = RevisionsMode::Managed,
                                                  .git = false,
                                                  .managed = false,
                                                  .marker = "<unset>"},
                                         OpenCase{.name = "unmanaged_repo",
                                                  .layout = Layout::Repo,
                                                  .mode = RevisionsMode::Unmanaged,
                                                  .managed = false,
                                                  .marker = "<unset>"},
                                         OpenCase{.name = "unmanaged_nothing",
                                                  .layout = Layout::Empty,
                                                  .mode = RevisionsMode::Unmanaged,
                                                  .managed = false},
                                         OpenCase{.name = "disabled",
                                                  .layout = Layout::Repo,
                                                  .mode = RevisionsMode::Disabled,
                                                  .store = false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(StoreTest, ReopeningAManagedSpaceKeepsItsRepository) {
    fs::create_directories(space());
    auto first = RevisionStore::open(space(), RevisionsMode::Managed);
    ASSERT_TRUE(first && first->managed());
    builder().write("a.md", "a");
    auto id = first->commit_batch("Ann Author", "ann@tarnwick.invalid", "Initial", {"a.md"});
    ASSERT_TRUE(id && id->has_value());
    auto second = RevisionStore::open(space(), RevisionsMode::Managed);
    ASSERT_TRUE(second && second->managed());
    EXPECT_EQ(builder().commit_count(), 1);
    EXPECT_EQ(marker(space()), "true\n");
}

TEST_F(StoreTest, UnmanagedSpaceFindsARepositoryCreatedLater) {
    fs::create_directories(space() / "notes");
    auto store = RevisionStore::open(space() / "notes", RevisionsMode::Unmanaged);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->repo_root(), std::nullopt);
    EXPECT_EQ(store->rel("a.md"), "a.md");
    RepoBuilder repo(space());
    EXPECT_EQ(store->repo_root(), space());
    EXPECT_EQ(store->rel("a.md"), "notes/a.md");
    EXPECT_EQ(store->rel(""), "notes/");
    EXPECT_FALSE(store->managed());
}

TEST_F(StoreTest, RelativePathsAtTheRepositoryRootStayUnchanged) {
    auto store = managed_space({});
    ASSERT_TRUE(store);
    EXPECT_EQ(store->rel("a.md"), "a.md");
    EXPECT_EQ(store->rel("sub/b.md"), "sub/b.md");
    EXPECT_EQ(store->rel(""), "");
}

// ---------------------------------------------------------------------------
// Commits and their messages.

struct MessageCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> before = {};  // committed first
    std::vector<std::pair<std::string, std::string>> write = {};   // written after the removals
    std::vector<std::string> remove = {};                          // removed (with contents) first
    std::vector<std::string> names = {};                           // handed to the commit
    std::string subject = {};
};

class StoreMessageTest : public StoreTest, public testing::WithParamInterface<MessageCase> {};

TEST_P(StoreMessageTest, DerivesTheMessageFromWhatWasStaged) {
    const auto& c = GetParam();
    auto store = managed_space(c.before);
    ASSERT_TRUE(store && store->managed());
    auto repo = builder();
    for (const auto& name : c.remove) fs::remove_all(space() / name);
    for (const auto& [name, content] : c.write) repo.write(name, content);

    auto id = store->commit_batch_auto("Ann Author", "ann@tarnwick.invalid", c.names);
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(id->has_value());
    EXPECT_EQ(repo.last_commit(), commit_line(c.subject));
    EXPECT_EQ(**id + "\n", repo.git({"rev-parse", "HEAD"}));
}

const std::string kLong = "a longer page body that git can recognise when it moves\n";

INSTANTIATE_TEST_SUITE_P(
    Messages, StoreMessageTest,
    testing::Values(MessageCase{.name = "create_one",
                                .write = {{"a.md", "a"}},
                                .names = {"a.md"},
                                .subject = "Create a.md"},
                    MessageCase{.name = "delete_one",
                                .before = {{"a.md", "a"}, {"keep.md", "k"}},
                                .remove = {"a.md"},
                                .names = {"a.md"},
                                .subject = "Delete a.md"},
                    MessageCase{.name = "rename_one",
                                .before = {{"old.md", kLong}},
                                .write = {{"new.md", kLong}},
                                .remove = {"old.md"},
                                .names = {"old.md", "new.md"},
                                .subject = "Rename old.md \u2192 new.md"},
                    MessageCase{.name = "update_one_in_folder",
                                .before = {{"sub/a.md", "a"}},
                                .write = {{"sub/a.md", "b"}},
                                .names = {"sub/a.md"},
                                .subject = "Update sub/a.md"},
                    MessageCase{.name = "two_pages",
                                .before = {{"a.md", "a"}, {"b.md", "b"}},
                                .write = {{"a.md", "A"}, {"b.md", "B"}},
                                .names = {"a.md", "b.md"},
                                .subject = "Update 2 pages"},
                    MessageCase{.name = "page_and_image",
                                .before = {{"a.md", "a"}},
                                .write = {{"a.md", "A"}, {"i.png", "png"}},
                                .names = {"a.md", "i.png"},
                                .subject = "Update 1 file, create 1"},
                    MessageCase{
                        .name = "three_pages_one_new",
                        .before = {{"a.md", "a"}, {"b.md", "b"}, {"c.md", "c"}},
                        .write = {{"a.md", "A"}, {"b.md", "B"}, {"c.md", "C"}, {"d.md", "D"}},
                        .names = {"a.md", "b.md", "c.md", "d.md"},
                        .subject = "Update 3 pages, create 1"},
                    MessageCase{.name = "page_and_two_deleted_images",
                                .before = {{"a.md", "a"}, {"i.png", "1"}, {"j.png", "2"}},
                                .write = {{"a.md", "A"}},
                                .remove = {"i.png", "j.png"},
                                .names = {"a.md", "i.png", "j.png"},
                                .subject = "Update 1 file, delete 2"},
                    // Only the named files are committed; a missing untracked name is dropped.
                    MessageCase{.name = "other_changes_left_out",
                                .before = {{"a.md", "a"}},
                                .write = {{"a.md", "A"}, {"other.md", "x"}},
                                .names = {"a.md", "ghost.md"},
                                .subject = "Update a.md"},
                    // A folder replaced by a file: the folder's tracked page counts as deleted.
                    MessageCase{.name = "folder_became_file",
                                .before = {{"d/x.md", "x"}},
                                .write = {{"d", "file"}},
                                .remove = {"d"},
                                .names = {"d/x.md", "d"},
                                .subject = "Create 1 file, delete 1"},
                    MessageCase{.name = "ignored_file_committed",
                                .before = {{".gitignore", "*.log\n"}},
                                .write = {{"debug.log", "x"}},
                                .names = {"debug.log"},
                                .subject = "Create debug.log"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StoreTest, MessageFallsBackToTheNamesWhenTheStagedListFails) {
    auto store = managed_space({{"a.md", "a"}, {"b.md", "b"}, {"c.md", "c"}, {"d.md", "d"}});
    ASSERT_TRUE(store && store->managed());
    auto repo = builder();
    for (auto name : {"a.md", "b.md", "c.md", "d.md"}) repo.write(name, "changed");
    // A git that fails only the staged-list command.
    test::FakeGit fake(
        "#!/bin/sh\ncase \" $* \" in *' --name-status '*) echo boom >&2; exit 1 ;; esac\n"
        "exec /usr/bin/git \"$@\"\n");
    auto id = store->commit_batch_auto("Ann Author", "ann@tarnwick.invalid",
                                       {"a.md", "b.md", "c.md", "d.md"});
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(repo.last_commit(), commit_line("Update a.md, b.md (+2 more)"));
}

TEST_F(StoreTest, NamesWithPathspecCharactersAreStagedLiterally) {
    auto store = managed_space({{"seed.md", "s"}});
    ASSERT_TRUE(store && store->managed());
    auto repo = builder();
    // Each decoy would be picked up if the name were read as a pattern.
    for (auto name :
         {"a*.md", "ab.md", "[x].md", "x.md", ":x.md", "q?.md", "qq.md", ":(glob)z.md", "z.md"}) {
        repo.write(name, name);
    }
    auto id = store->commit_batch_auto("Ann Author", "ann@tarnwick.invalid",
                                       {"a*.md", "[x].md", ":x.md", "q?.md", ":(glob)z.md"});
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(repo.last_commit(), commit_line("Create 5 pages"));
    auto files = repo.head_files();
    std::ranges::sort(files);
    EXPECT_EQ(files, (std::vector<std::string>{":(glob)z.md", ":x.md", "[x].md", "a*.md", "q?.md",
                                               "seed.md"}));
}

TEST_F(StoreTest, NothingStagedMakesNoCommit) {
    auto store = managed_space({{"a.md", "a"}});
    ASSERT_TRUE(store && store->managed());
    EXPECT_EQ(store->commit_batch_auto("Ann", "ann@tarnwick.invalid", {"ghost.md"}), std::nullopt);
    EXPECT_EQ(store->commit_batch_auto("Ann", "ann@tarnwick.invalid", {"a.md"}), std::nullopt);
    EXPECT_EQ(store->commit_batch_auto("Ann", "ann@tarnwick.invalid", {}), std::nullopt);
    EXPECT_EQ(store->commit_all("Ann", "ann@tarnwick.invalid", "Snapshot"), std::nullopt);
    EXPECT_EQ(builder().commit_count(), 1);
}

TEST_F(StoreTest, FirstSnapshotAndSweepUseTheGivenMessage) {
    auto store = managed_space({});
    ASSERT_TRUE(store && store->managed());
    auto repo = builder();
    repo.write("a.md", "a");
    repo.write("b.md", "b");
    auto first = store->commit_batch("Ann Author", "ann@tarnwick.invalid", "Initial snapshot",
                                     {"a.md", "b.md"});
    ASSERT_TRUE(first && first->has_value()) << (first ? "" : first.error());
    EXPECT_EQ(repo.last_commit(), commit_line("Initial snapshot"));

    fs::remove(space() / "a.md");
    repo.write("c.md", "c");
    auto swept = store->commit_all("Ann Author", "ann@tarnwick.invalid", "Hourly snapshot");
    ASSERT_TRUE(swept && swept->has_value()) << (swept ? "" : swept.error());
    EXPECT_EQ(repo.last_commit(), commit_line("Hourly snapshot"));
    EXPECT_EQ(repo.head_files(), (std::vector<std::string>{"b.md", "c.md"}));
}

// ---------------------------------------------------------------------------
// Refusals.

struct RefusalCase {
    std::string name;
    std::function<void(const RepoBuilder&)> setup;
    std::string error;
};

class StoreRefusalTest : public StoreTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(StoreRefusalTest, RefusesToCommit) {
    auto store = managed_space({{"a.md", "a"}});
    ASSERT_TRUE(store && store->managed());
    auto repo = builder();
    GetParam().setup(repo);
    repo.write("a.md", "changed");
    EXPECT_EQ(store->commit_batch_auto("Ann", "ann@tarnwick.invalid", {"a.md"}),
              std::unexpected(GetParam().error));
    EXPECT_EQ(store->commit_all("Ann", "ann@tarnwick.invalid", "Snapshot"),
              std::unexpected(GetParam().error));
    EXPECT_EQ(repo.commit_count(), 1);
}

void unfinished(const RepoBuilder& repo, std::string_view head) {
    repo.write(".git/" + std::string(head), repo.git({"rev-parse", "HEAD"}));
}

INSTANTIATE_TEST_SUITE_P(
    States, StoreRefusalTest,
    testing::Values(
        RefusalCase{"detached",
                    [](const RepoBuilder& r) {
                        r.git({"checkout", "-q", "--detach"});
                    },
                    "HEAD is detached; auto-commit paused"},
        RefusalCase{"merge", [](const RepoBuilder& r) { unfinished(r, "MERGE_HEAD"); },
                    "merge in progress; auto-commit paused"},
        RefusalCase{"rebase", [](const RepoBuilder& r) { unfinished(r, "REBASE_HEAD"); },
                    "merge in progress; auto-commit paused"},
        RefusalCase{"cherry_pick", [](const RepoBuilder& r) { unfinished(r, "CHERRY_PICK_HEAD"); },
                    "merge in progress; auto-commit paused"},
        RefusalCase{"revert", [](const RepoBuilder& r) { unfinished(r, "REVERT_HEAD"); },
                    "merge in progress; auto-commit paused"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StoreTest, RealMergeConflictPausesCommits) {
    auto store = managed_space({{"a.md", "base\n"}});
    ASSERT_TRUE(store && store->managed());
    auto repo = builder();
    repo.git({"checkout", "-q", "-b", "other"});
    repo.write("a.md", "theirs\n");
    repo.commit_all("theirs");
    repo.git({"checkout", "-q", "-"});
    repo.write("a.md", "ours\n");
    repo.commit_all("ours");
    EXPECT_NE(repo.git_status({"merge", "-q", "other"}), 0);
    EXPECT_TRUE(store::merge_in_progress(space()));
    EXPECT_EQ(store->commit_batch_auto("Ann", "ann@tarnwick.invalid", {"a.md"}),
              std::unexpected(std::string("merge in progress; auto-commit paused")));
}

TEST_F(StoreTest, OtherStoresMayNotCommit) {
    fs::create_directories(space());
    auto nothing = RevisionStore::open(space(), RevisionsMode::Unmanaged);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->commit_all("Ann", "a@b", "m"),
              std::unexpected(std::string("no repository")));
    RepoBuilder repo(dir.path());
    repo.write("space/a.md", "a");
    repo.commit_all("user's own");
    auto nested = RevisionStore::open(space(), RevisionsMode::Managed);
    ASSERT_TRUE(nested);
    repo.write("space/a.md", "changed");
    EXPECT_EQ(nested->commit_batch_auto("Ann", "a@b", {"a.md"}),
              std::unexpected(std::string("auto-commit not allowed for this repo")));
    EXPECT_EQ(repo.commit_count(), 1);
}

TEST_F(StoreTest, HooksNeverRun) {
    auto store = managed_space({{"a.md", "a"}});
    ASSERT_TRUE(store && store->managed());
    auto repo = builder();
    test::TempDir markers;
    for (auto hook : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit",
                      "post-index-change", "reference-transaction"}) {
        repo.hook(hook, "#!/bin/sh\ntouch '" + (markers.path() / hook).string() + "'\n");
    }
    // The hooks are live: an ordinary commit runs those --no-verify leaves on.
    repo.write("x.md", "x");
    repo.commit_all("by hand");
    ASSERT_TRUE(markers.exists("post-commit"));
    fs::remove_all(markers.path());
    fs::create_directories(markers.path());

    repo.write("a.md", "changed");
    repo.write("b.md", "new");
    auto id = store->commit_batch_auto("Ann Author", "ann@tarnwick.invalid", {"a.md", "b.md"});
    ASSERT_TRUE(id && id->has_value()) << (id ? "" : id.error());
    repo.write("c.md", "c");
    auto swept = store->commit_all("Ann Author", "ann@tarnwick.invalid", "Snapshot");
    ASSERT_TRUE(swept && swept->has_value()) << (swept ? "" : swept.error());
    EXPECT_TRUE(fs::is_empty(markers.path()));
    EXPECT_EQ(repo.commit_count(), 4);
}

// A repository configuration written behind the application's back (by an
// editor, a sync tool, an old file-API flaw) names programs for every place
// where git may run one; the store's commits and the history's reads run
// none of them.
TEST_F(StoreTest, HostileRepositoryConfigurationRunsNothing) {
    auto store = managed_space({{"a.md", "a"}});
    ASSERT_TRUE(store && store->managed());
    auto repo = builder();
    test::TempDir markers;
    auto touch = [&](std::string_view name) {
        return "touch '" + (markers.path() / name).string() + "'";
    };
    repo.git({"config", "core.fsmonitor", touch("fsmonitor") + "; false"});
    repo.git({"config", "core.hooksPath", markers.path().string()});
    repo.hook("post-commit", "#!/bin/sh\n" + touch("hook") + "\n");
    repo.git({"config", "core.sshCommand", touch("ssh")});
    // A promisor remote would fetch a missing object over ssh on any read.
    repo.git({"config", "remote.origin.url", "ssh://example.invalid/x"});
    repo.git({"config", "remote.origin.promisor", "true"});
    repo.git({"config", "extensions.partialClone", "origin"});
    repo.git({"config", "diff.external", touch("diff")});

    repo.write("a.md", "changed");
    repo.write("b.md", "new");
    auto id = store->commit_batch_auto("Ann Author", "ann@tarnwick.invalid", {"a.md", "b.md"});
    ASSERT_TRUE(id && id->has_value()) << (id ? "" : id.error());
    repo.write("a.md", "again");
    ASSERT_TRUE(read::uncommitted_files(*store));
    ASSERT_TRUE(read::working_diff(*store, "a.md"));
    repo.write("c.md", "untracked");
    ASSERT_TRUE(read::working_diff(*store, "c.md"));
    // An object the repository lacks, so that git would ask the promisor.
    (void)read::file_at(*store, "a.md", std::string(40, '1'), false);
    EXPECT_TRUE(fs::is_empty(markers.path()));
}

// A git killed during a commit leaves its lock; the next commit removes it.
TEST_F(StoreTest, LockLeftByADeadGitIsRemoved) {
    for (std::string lock : {"index.lock", "HEAD.lock", "<branch>.lock"}) {
        SCOPED_TRACE(lock);
        fs::remove_all(space());
        auto store = managed_space({{"a.md", "a"}});
        ASSERT_TRUE(store && store->managed());
        auto repo = builder();
        if (lock == "<branch>.lock") {
            auto branch = repo.git({"symbolic-ref", "HEAD"});
            lock = branch.substr(0, branch.size() - 1) + ".lock";
        }
        repo.write(".git/" + lock, "");
        repo.write("a.md", "changed");
        auto id = store->commit_batch_auto("Ann Author", "ann@tarnwick.invalid", {"a.md"});
        ASSERT_TRUE(id && id->has_value()) << (id ? "" : id.error());
        EXPECT_FALSE(fs::exists(space() / ".git" / lock));
    }
}

TEST_F(StoreTest, RecoveryUnstagesWhatACrashLeftAndKeepsAMergesIndex) {
    auto store = managed_space({{"a.md", "a"}});
    ASSERT_TRUE(store && store->managed());
    auto repo = builder();
    repo.write("stray.md", "staged before the crash");
    repo.git({"add", "stray.md"});
    repo.write(".git/index.lock", "");
    store::recover_interrupted_write(space());
    EXPECT_FALSE(fs::exists(space() / ".git/index.lock"));
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
    EXPECT_TRUE(fs::exists(space() / "stray.md"));

    repo.write("after.md", "by Ann");
    auto id = store->commit_batch_auto("Ann Author", "ann@tarnwick.invalid", {"after.md"});
    ASSERT_TRUE(id && id->has_value()) << (id ? "" : id.error());
    EXPECT_EQ(repo.git({"show", "--format=", "--name-only", "HEAD"}), "after.md\n");

    // During a merge the index holds the conflicts: it stays as it is.
    repo.git({"checkout", "-q", "-b", "theirs"});
    repo.write("a.md", "theirs");
    repo.commit_all("theirs");
    repo.git({"checkout", "-q", "-"});
    repo.write("a.md", "ours");
    repo.commit_all("ours");
    ASSERT_NE(repo.git_status({"merge", "-q", "theirs"}), 0);
    store::recover_interrupted_write(space());
    EXPECT_NE(repo.git({"ls-files", "-u"}), "");
}

// Git refuses a path through a linked folder and cannot add a folder that
// holds a repository of its own; both stay out of the history, and the rest
// of the commit goes in.
TEST_F(StoreTest, LinkedFoldersAndEmbeddedRepositoriesAreLeftOut) {
    auto store = managed_space({{"a.md", "a"}});
    ASSERT_TRUE(store && store->managed());
    auto repo = builder();
    repo.write("real/r.md", "r");
    fs::create_directory_symlink("real", space() / "link");
    fs::create_symlink("loop", space() / "loop");
    RepoBuilder embedded(space() / "sub");
    embedded.write("s.md", "s");
    repo.write("a.md", "changed");

    auto id = store->commit_batch("Ann Author", "ann@tarnwick.invalid", "Initial snapshot",
                                  {"a.md", "link/r.md", "loop/a.md", "real/r.md", "sub/s.md"});
    ASSERT_TRUE(id && id->has_value()) << (id ? "" : id.error());
    auto files = repo.head_files();
    std::ranges::sort(files);
    EXPECT_EQ(files, (std::vector<std::string>{"a.md", "real/r.md"}));

    repo.write("b.md", "b");
    auto swept = store->commit_all("External", "external@tarnwick.invalid", "Periodic sweep");
    ASSERT_TRUE(swept && swept->has_value()) << (swept ? "" : swept.error());
    files = repo.head_files();
    std::ranges::sort(files);
    EXPECT_EQ(files, (std::vector<std::string>{"a.md", "b.md", "link", "loop", "real/r.md"}));
}

// ---------------------------------------------------------------------------
// Paths that cannot be examined.

struct BadPathCase {
    std::string name;
    std::string path;
    std::function<void(const fs::path&)> setup;
};

class StoreBadPathTest : public StoreTest, public testing::WithParamInterface<BadPathCase> {};

TEST_P(StoreBadPathTest, FailsAndCommitsNothing) {
    auto store = managed_space({{"a.md", "a"}});
    ASSERT_TRUE(store && store->managed());
    auto repo = builder();
    repo.write("a.md", "changed");
    GetParam().setup(space());
    auto result =
        store->commit_batch_auto("Ann", "ann@tarnwick.invalid", {"a.md", GetParam().path});
    ASSERT_FALSE(result);
    EXPECT_TRUE(
        result.error().starts_with("failed to inspect revision path " + GetParam().path + ": "))
        << result.error();
    EXPECT_EQ(repo.commit_count(), 1);
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, StoreBadPathTest,
                         testing::Values(BadPathCase{"name_too_long", std::string(300, 'n') + ".md",
                                                     [](const fs::path&) {}}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------

struct DeriveCase {
    std::string name;
    std::vector<StagedChange> changes;
    std::optional<std::string> message;
};

class DeriveMessageTest : public testing::TestWithParam<DeriveCase> {};

TEST_P(DeriveMessageTest, NamesTheChange) {
    EXPECT_EQ(store::derive_message(GetParam().changes), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, DeriveMessageTest,
    testing::Values(
        DeriveCase{"empty", {}, std::nullopt},
        DeriveCase{"rename_without_source", {{"b.md", std::nullopt, 'R'}}, "Rename b.md"},
        DeriveCase{"copy_is_update", {{"b.md", "a.md", 'C'}}, "Update b.md"},
        DeriveCase{"type_change_is_update", {{"l.md", std::nullopt, 'T'}}, "Update l.md"},
        DeriveCase{"singular_from_first_group",
                   {{"a.md", {}, 'M'}, {"b.md", {}, 'A'}, {"c.md", {}, 'A'}},
                   "Update 1 page, create 2"},
        DeriveCase{"all_four_groups",
                   {{"n.md", "o.md", 'R'}, {"d.md", {}, 'D'}, {"c.md", {}, 'A'}, {"m.md", {}, 'M'}},
                   "Update 1 page, create 1, delete 1, rename 1"},
        DeriveCase{"shortest_page_name", {{".md", {}, 'A'}, {"x.md", {}, 'A'}}, "Create 2 pages"},
        DeriveCase{
            "upper_case_extension", {{"a.MD", {}, 'D'}, {"b.md", {}, 'D'}}, "Delete 2 files"},
        DeriveCase{"bare_md", {{"md", {}, 'M'}, {"b.md", {}, 'M'}}, "Update 2 files"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tw::server::revisions
