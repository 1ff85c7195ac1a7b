/*
 * Checks the pieces a sync step is built from, mostly through tables of inputs and expected
 * results. Error text is classified directly, the sync target is resolved from the configuration
 * of real repositories, and ahead/behind counts are read both from a real history and from a
 * scripted git whose output the test controls. Errors are compared as whole values, so kind and
 * message both count.
 */
#include "server/revisions/sync.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "server/revisions/git.hpp"
#include "support/git_repo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::server::revisions::sync {
namespace {

using Kind = SyncError::Kind;

// The expected value can be written as a bare Kind, which converts to a SyncError;
// SyncError::other() carries the message as well.
struct ClassifyCase {
    std::string text;
    SyncError expected;
};

class ClassifyTest : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, FirstMatchingRuleDecides) {
    EXPECT_EQ(classify(GetParam().text), GetParam().expected) << GetParam().text;
}

// Letter case is ignored when matching, as "PERMISSION DENIED" shows. The first publickey text
// also contains "Could not read from remote repository", which alone means HostUnreachable, so the
// authentication rule has to come earlier. Text that no rule matches becomes Other, trimmed at
// both ends but with its case kept: "  Fatal: Something ELSE \n" gives "Fatal: Something ELSE".
INSTANTIATE_TEST_SUITE_P(
    Texts, ClassifyTest,
    testing::Values(
        ClassifyCase{"fatal: couldn't find remote ref refs/heads/main", Kind::RemoteBranchMissing},
        ClassifyCase{"git@host: Permission denied (publickey).\nfatal: Could not read from remote "
                     "repository.",
                     Kind::AuthFailed},
        ClassifyCase{"PERMISSION DENIED", Kind::AuthFailed},
        ClassifyCase{
            "remote: HTTP Basic: Access denied\nfatal: Authentication failed for 'https://h/r'",
            Kind::AuthFailed},
        ClassifyCase{"ssh: Could not resolve hostname nowhere: Name or service not known",
                     Kind::HostUnreachable},
        ClassifyCase{"ssh: connect to host h port 22: Connection timed out", Kind::HostUnreachable},
        ClassifyCase{"ssh: connect to host h port 22: Connection refused", Kind::HostUnreachable},
        ClassifyCase{"fatal: Could not read from remote repository.", Kind::HostUnreachable},
        ClassifyCase{"fatal: refusing to merge unrelated histories", Kind::UnrelatedHistories},
        ClassifyCase{"hint: Updates were rejected because ... (non-fast-forward)",
                     Kind::PushRejected},
        ClassifyCase{" ! [rejected]        main -> main (fetch first)", Kind::PushRejected},
        // Rule order: a missing remote ref wins over an unreachable host.
        ClassifyCase{
            "fatal: couldn't find remote ref x\nfatal: Could not read from remote repository.",
            Kind::RemoteBranchMissing},
        ClassifyCase{"git operation timed out", SyncError::other("git operation timed out")},
        ClassifyCase{"  Fatal: Something ELSE \n", SyncError::other("Fatal: Something ELSE")},
        ClassifyCase{" \n\t ", SyncError::other("")}));

TEST(SyncErrorTest, DebugFormNamesTheKind) {
    EXPECT_EQ(SyncError(Kind::GitMissing).debug(), "GitMissing");
    EXPECT_EQ(SyncError(Kind::RemoteBranchMissing).debug(), "RemoteBranchMissing");
    // Only Other shows its message, quoted, with inner quotes and newlines escaped so that the
    // debug form stays on one line.
    EXPECT_EQ(SyncError::other("say \"hi\"\n").debug(), R"(Other("say \"hi\"\n"))");
}

// ---------------------------------------------------------------------------

struct TargetCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in the table.
    std::string name;
    std::vector<std::vector<std::string>>
        setup;  // git commands run after the first commit on "main"
    SyncResult<SyncTarget> expected;
    // Allows entries that the git config command does not write, such as a key with no "=" and no
    // value.
    std::string config_text = {};  // appended to .git/config after the setup
};

class ResolveTargetTest : public testing::TestWithParam<TargetCase> {
  protected:
    test::GitIsolation isolation;
    test::TempDir dir;
};

// Builds a repository with one commit on "main", applies the case's commands, then its raw config
// text, and resolves the target once.
TEST_P(ResolveTargetTest, FollowsTheBranchConfiguration) {
    test::RepoBuilder repo(dir.path() / "repo");
    // Fixes the branch name, since the default for a new repository depends on git's version and
    // configuration.
    repo.git({"symbolic-ref", "HEAD", "refs/heads/main"});
    repo.write("a.md", "a");
    repo.commit_all("first");
    for (const auto& command : GetParam().setup) repo.git(command);
    // Opened for appending, so the configuration git has written stays, and a case without extra
    // text changes nothing.
    std::ofstream(repo.dir() / ".git/config", std::ios::app) << GetParam().config_text;
    EXPECT_EQ(resolve_target(repo.dir()), GetParam().expected);
}

// Sets the URL alone, without a fetch refspec, which is enough for "origin" to count as a remote
// in these cases.
const std::vector<std::string> kOriginUrl = {"config", "remote.origin.url",
                                             "git@example.invalid:notes.git"};

// A target is remote, local branch, upstream branch. Without branch settings it falls back to
// "origin" and the branch's own name. The detached case has no URL either, yet answers
// DetachedHead, so that check comes before NoRemote. A tag called "main" makes the short name
// ambiguous, so git gives "heads/main". With remotes "a" and "b" configured, only "b" has a URL,
// so picking the first would give NoRemote. A bare "remote" key counts as unset, while a bare
// "url" key still counts as a URL.
INSTANTIATE_TEST_SUITE_P(
    Configs, ResolveTargetTest,
    testing::Values(
        TargetCase{"defaults_to_origin_and_same_branch",
                   {kOriginUrl},
                   SyncTarget{"origin", "main", "main"}},
        TargetCase{"configured_remote_and_merge",
                   {{"config", "remote.up.url", "/srv/up.git"},
                    {"config", "branch.main.remote", "up"},
                    {"config", "branch.main.merge", "refs/heads/trunk"}},
                   SyncTarget{"up", "main", "trunk"}},
        TargetCase{"no_url_for_origin", {}, std::unexpected(SyncError(Kind::NoRemote))},
        TargetCase{"no_url_for_configured_remote",
                   {kOriginUrl, {"config", "branch.main.remote", "up"}},
                   std::unexpected(SyncError(Kind::NoRemote))},
        TargetCase{"merge_prefix_only",
                   {kOriginUrl, {"config", "branch.main.merge", "refs/heads/"}},
                   std::unexpected(SyncError(Kind::NoUpstream))},
        TargetCase{"merge_tag",
                   {kOriginUrl, {"config", "branch.main.merge", "refs/tags/v1"}},
                   std::unexpected(SyncError(Kind::NoUpstream))},
        TargetCase{"merge_invalid_name",
                   {kOriginUrl, {"config", "branch.main.merge", "refs/heads/bad..name"}},
                   std::unexpected(SyncError(Kind::NoUpstream))},
        // Both names reach fetch as arguments, where a leading
        // "-" would read as an option.
        TargetCase{
            "merge_target_like_an_option",
            {kOriginUrl, {"config", "branch.main.merge", "refs/heads/--upload-pack=touch PWNED"}},
            std::unexpected(SyncError(Kind::NoUpstream))},
        TargetCase{"remote_like_an_option",
                   {{"config", "remote.--upload-pack=x.url", "/srv/up.git"},
                    {"config", "branch.main.remote", "--upload-pack=x"}},
                   std::unexpected(SyncError(Kind::NoRemote))},
        TargetCase{"detached_before_other_checks",
                   {{"checkout", "-q", "--detach"}},
                   std::unexpected(SyncError(Kind::DetachedHead))},
        TargetCase{"branch_without_commits",
                   {kOriginUrl, {"checkout", "-q", "--orphan", "fresh"}},
                   SyncTarget{"origin", "fresh", "fresh"}},
        // The branch keeps the name "symbolic-ref --short" gives.
        TargetCase{"branch_named_like_a_tag",
                   {kOriginUrl, {"tag", "main"}},
                   SyncTarget{"origin", "heads/main", "heads/main"}},
        TargetCase{"branch_named_like_a_packed_tag",
                   {kOriginUrl, {"tag", "main"}, {"pack-refs", "--all"}},
                   SyncTarget{"origin", "heads/main", "heads/main"}},
        TargetCase{"branch_that_is_a_symbolic_ref",
                   {kOriginUrl,
                    {"symbolic-ref", "refs/heads/alias", "refs/heads/main"},
                    {"symbolic-ref", "HEAD", "refs/heads/alias"}},
                   SyncTarget{"origin", "main", "main"}},
        TargetCase{"last_remote_value_wins",
                   {{"config", "remote.b.url", "/srv/b.git"},
                    {"config", "--add", "branch.main.remote", "a"},
                    {"config", "--add", "branch.main.remote", "b"}},
                   SyncTarget{"b", "main", "main"}},
        TargetCase{"keys_without_values",
                   {},
                   SyncTarget{"origin", "main", "main"},
                   "[branch \"main\"]\n\tremote\n[remote \"origin\"]\n\turl\n"}),
    [](const auto& info) { return info.param.name; });

// An upstream name is accepted exactly when "git check-ref-format" accepts it
// after "refs/heads/".
TEST(ResolveTargetUpstreamTest, NameRulesAreGits) {
    test::GitIsolation isolation;
    test::TempDir dir;
    test::RepoBuilder repo(dir.path() / "repo");
    repo.git({"symbolic-ref", "HEAD", "refs/heads/main"});
    repo.write("a.md", "a");
    repo.commit_all("first");
    repo.git(kOriginUrl);
    // A mix of names git accepts and refuses, many of them near a rule's edge: "wip@home" is fine
    // but "x@{1}" is not, and "@" is allowed here because it follows "refs/heads/" and does not
    // stand alone.
    const std::vector<std::string> names = {"trunk",
                                            "team/feature-1_2.3",
                                            "v1.0",
                                            "wip@home",
                                            "\u00fcber",
                                            "a.lock",
                                            "team/x.lock/y",
                                            "team/.hidden",
                                            "a..b",
                                            "ends.",
                                            "a//b",
                                            "a/",
                                            "x@{1}",
                                            "x y",
                                            "x~1",
                                            "x^",
                                            "x:y",
                                            "x?",
                                            "x*",
                                            "x[",
                                            "x\\y",
                                            "@",
                                            ".",
                                            "x/./y"};
    for (const auto& name : names) {
        // Setting the key again replaces its value, so each round sees just one upstream name.
        repo.git({"config", "branch.main.merge", "refs/heads/" + name});
        // Git itself supplies the verdict through its exit status, so the list needs no expected
        // results and follows the rules of the installed git.
        bool valid = repo.git_status({"check-ref-format", "refs/heads/" + name}) == 0;
        auto expected = valid ? SyncResult<SyncTarget>(SyncTarget{"origin", "main", name})
                              : std::unexpected(SyncError(Kind::NoUpstream));
        EXPECT_EQ(resolve_target(repo.dir()), expected) << name;
    }
}

// The directory is not a repository, yet the answer is GitMissing, so the availability of git
// decides before the directory's state can.
TEST(ResolveTargetGitMissingTest, AnswersGitMissing) {
    test::TempDir dir;
    test::AvailabilityOverride missing(false);
    EXPECT_EQ(resolve_target(dir.path()), std::unexpected(SyncError(Kind::GitMissing)));
}

// ---------------------------------------------------------------------------

TEST(AheadBehindTest, CountsBothSidesOfTheFetchedCommit) {
    test::GitIsolation isolation;
    test::TempDir dir;
    test::RepoBuilder repo(dir.path() / "repo");
    repo.write("a.md", "1");
    auto base = repo.commit_all("base");
    // One commit is made on this side branch and two on the original one, both starting from
    // `base`. That gives the expected 2 ahead and 1 behind.
    repo.git({"checkout", "-q", "-b", "theirs"});
    repo.write("b.md", "theirs");
    auto theirs = repo.commit_all("theirs");
    // "-" returns to the previous branch, so the test need not know what the default branch is
    // called.
    repo.git({"checkout", "-q", "-"});
    for (int i = 0; i < 2; ++i) {
        // The contents become "2" and then "3", each different from the file before it, so there
        // is a change to commit in both rounds.
        repo.write("a.md", std::to_string(i + 2));
        repo.commit_all("ours");
    }

    EXPECT_EQ(ahead_behind(repo.dir(), "HEAD").error().kind(), Kind::Other);  // no FETCH_HEAD yet

    // Written by hand in git's own format, so no remote or fetch is needed to choose the commit
    // being compared.
    repo.write(".git/FETCH_HEAD", theirs + "\t\tbranch 'main' of /srv/up\n");
    EXPECT_EQ(ahead_behind(repo.dir(), "HEAD"), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
    // `base` is an ancestor of HEAD, so nothing is missing locally and the second count drops to 0
    // while the first stays 2.
    repo.write(".git/FETCH_HEAD", base + "\n");
    EXPECT_EQ(ahead_behind(repo.dir(), "HEAD"), (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
}

struct CountCase {
    std::string output;
    std::pair<std::uint64_t, std::uint64_t> expected;
};

class AheadBehindOutputTest : public testing::TestWithParam<CountCase> {};

TEST_P(AheadBehindOutputTest, ReadsTwoCounts) {
    // Printing through '%s' passes the text on unchanged, so a percent sign or a missing final
    // newline in a case reaches the parser as written.
    test::FakeGit fake("#!/bin/sh\nprintf '%s' \"$FAKE_OUTPUT\"\n");
    test::ScopedEnv output("FAKE_OUTPUT", GetParam().output.c_str());
    test::TempDir dir;
    // The directory is no repository; the scripted git answers whatever it is asked, so only the
    // reading of its output is tested.
    EXPECT_EQ(ahead_behind(dir.path(), "main"), GetParam().expected);
}

// Each count is read on its own, and whatever is missing or unreadable becomes 0 without spoiling
// the other. "+4 x" gives 4 and 0, "7" gives 7 and 0, and "-1 12" gives 0 and 12. The twenty-digit
// number is larger than a 64-bit unsigned integer can hold (about 1.8e19), so it also becomes 0,
// and the 1 after it is still read.
INSTANTIATE_TEST_SUITE_P(Outputs, AheadBehindOutputTest,
                         testing::Values(CountCase{"3\t0\n", {3, 0}}, CountCase{"", {0, 0}},
                                         CountCase{"+4 x\n", {4, 0}}, CountCase{"7", {7, 0}},
                                         CountCase{"-1 12", {0, 12}},
                                         CountCase{"99999999999999999999 1", {0, 1}}));

// When git exits with an error, its stderr text goes through the same classification as above, so
// this message gives AuthFailed and not zero counts.
TEST(AheadBehindTest, FailureIsClassified) {
    test::FakeGit fake("#!/bin/sh\necho 'fatal: Authentication failed' >&2\nexit 128\n");
    test::TempDir dir;
    EXPECT_EQ(ahead_behind(dir.path(), "HEAD"), std::unexpected(SyncError(Kind::AuthFailed)));
}

}  // namespace
}  // namespace tw::server::revisions::sync
