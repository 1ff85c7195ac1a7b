/*
 * Checks how a remote's URL, its key file and the Git configuration are judged and turned into the
 * environment of a network command, and how the managed transport then acts on that environment.
 * The first tests feed plain text to the URL and quoting functions; the fixtures further down
 * build a real repository in a temporary directory. The managed tests share one path: write a key
 * below the settings folder, get the environment from checked_envs_for_mode, then pass it to
 * ManagedTransport::prepare or run_bytes_with_timeout. The order matters, because the transport
 * compares the key file with the hash taken at the check.
 */
#include "server/revisions/keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "server-common/revision.hpp"
#include "server/revisions/transport.hpp"
#include "support/git_remote.hpp"
#include "support/git_repo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::server::revisions::keys {
namespace {

using Kind = SyncError::Kind;

struct UrlCase {
    std::string url;
    bool unsafe;
    bool ssh;
};

class UrlTest : public testing::TestWithParam<UrlCase> {};

// The URL is added to the failure text because the rows carry no names of their own.
TEST_P(UrlTest, JudgesTheUrl) {
    EXPECT_EQ(is_unsafe_url(GetParam().url), GetParam().unsafe) << GetParam().url;
    EXPECT_EQ(is_ssh_url(GetParam().url), GetParam().ssh) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, UrlTest,
    testing::Values(
        UrlCase{"", true, false}, UrlCase{"-oProxyCommand=x", true, false},
        UrlCase{"git@host:notes\n.git", true, false}, UrlCase{"git@host:notes\r.git", true, false},
        UrlCase{"ext::sh -c touch% /tmp/pwned", true, false}, UrlCase{"::address", true, false},
        UrlCase{"git+ssh.v1-x::host", true, true},
        // ":" and "/" come before the "::": not a transport name.
        UrlCase{"https://host/a::b", false, false},
        UrlCase{"ssh://git@host/notes.git", false, true},
        UrlCase{"ssh://-oProxyCommand=x/notes", false, false}, UrlCase{"ssh://", false, false},
        UrlCase{"ssh:/", false, true}, UrlCase{"ssh://git@host/with space", false, false},
        // U+00A0 and U+2003 are white space by Unicode rules.
        UrlCase{"ssh://git@host/a\u00a0b", false, false},
        UrlCase{"git@host:a\u2003b", false, false}, UrlCase{"git@host:notes.git", false, true},
        UrlCase{"host:", false, false}, UrlCase{":path", false, false},
        UrlCase{"a/b:c", false, false}, UrlCase{"a\\b:c", false, false},
        UrlCase{"nocolon", false, false}, UrlCase{"h:x", false, true},
        UrlCase{"C:\\notes", false, false}, UrlCase{"C:/notes", false, false},
        UrlCase{".:x", false, false}, UrlCase{"file:///srv/notes.git", false, false},
        UrlCase{"https://host/notes.git", false, false}));

// A single quote cannot appear inside a single-quoted shell word. It is written by closing the
// word, adding the quote in double quotes and opening the word again, so it's becomes 'it' then
// "'" then 's'.
TEST(ShellQuoteTest, QuotesForAPosixShell) {
    EXPECT_EQ(shell_quote("/k/plain"), "'/k/plain'");
    EXPECT_EQ(shell_quote("/k/it's"), "'/k/it'\"'\"'s'");
    // The byte ff is not valid UTF-8, and the three expected bytes are the encoding of U+FFFD.
    // Quoting therefore does not keep such a path byte for byte.
    EXPECT_EQ(shell_quote(std::string("/k/\xff")), "'/k/\xef\xbf\xbd'");
}

// Runs the quoted text through a real shell, which would expand the dollar sign, the backquotes or
// the backslash if the quoting let them through. printf %s adds no line feed, so the output can be
// compared directly.
TEST(ShellQuoteTest, ShellPassesAQuotedPathUnchanged) {
    for (std::string path : {"/k/it's", "/k/$(touch x) `y` \"z\"", "/k/a b\\c"}) {
        auto echoed = test::run_process({"sh", "-c", "printf %s " + shell_quote(path)});
        EXPECT_EQ(echoed.out, path);
    }
}

// Pins the whole text, so an option added, dropped or moved fails here. Later tests build their
// expected value by calling ssh_command itself and would not notice such a change.
TEST(SshCommandTest, IsExact) {
    EXPECT_EQ(ssh_command("/s/git-keys/it's", "/s/git-keys/known_hosts"),
              "ssh -F /dev/null -i '/s/git-keys/it'\"'\"'s' -o IdentitiesOnly=yes "
              "-o IdentityAgent=none -o BatchMode=yes -o ConnectTimeout=10 "
              "-o StrictHostKeyChecking=accept-new -o UserKnownHostsFile='/s/git-keys/known_hosts' "
              "-o GlobalKnownHostsFile=/dev/null -o PasswordAuthentication=no "
              "-o KbdInteractiveAuthentication=no");
}

// ---------------------------------------------------------------------------

void write_file(const std::filesystem::path& path, std::string_view content) {
    // An output stream does not create missing folders, so they are made first. Opening the file
    // also empties it, which lets a test call this again to replace a key or a pinned identity.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

constexpr std::string_view kSshUrl = "ssh://git@fakehost/srv/notes.git";

// A repository on "main" with one commit whose origin is `url`.
class KeysFixture : public testing::Test {
  protected:
    // Declared first, so that it is in place before a test runs git and is undone after the other
    // members are gone.
    test::GitIsolation isolation;
    test::TempDir dir;
    // Just a path: the folder comes into being when write_file first puts something into it. A
    // test that writes no key thus runs against a missing key file. It is built from `dir` and
    // must stay declared after it.
    std::filesystem::path settings = dir.path() / "settings";

    // The folder name is fixed, so a test can call this once.
    test::RepoBuilder make_repo(std::string_view url) {
        test::RepoBuilder repo(dir.path() / "repo");
        // HEAD is pointed at main before the first commit, so the branch name does not depend on
        // the default branch of the installed git. The identity test hashes that name.
        repo.git({"symbolic-ref", "HEAD", "refs/heads/main"});
        repo.write("a.md", "a");
        repo.commit_all("first");
        // Adding a remote only records the URL; nothing is contacted, so an invented host will do.
        repo.git({"remote", "add", "origin", std::string(url)});
        return repo;
    }
};

// `setup` holds git commands, one argument list per command, that change the repository after
// make_repo has set a plain ssh origin. `name` becomes part of the test's name, so it is limited
// to letters, digits and underscores.
struct DestinationCase {
    std::string name;
    std::vector<std::vector<std::string>> setup;
    bool ssh_only;
    SyncResult<std::string> expected;
};

// KeysFixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second copy of that base.
class DestinationTest : public KeysFixture, public testing::WithParamInterface<DestinationCase> {};

TEST_P(DestinationTest, PinsOnePlainUrl) {
    auto repo = make_repo(kSshUrl);
    for (const auto& command : GetParam().setup) repo.git(command);
    EXPECT_EQ(checked_destination(repo.dir(), GetParam().ssh_only), GetParam().expected);
}

const SyncResult<std::string> kUnsafe = std::unexpected(SyncError(Kind::UnsafeTransport));

// The https URL appears twice to show the effect of ssh_only: it is refused when the flag is set
// and returned as it stands when it is not. The pushInsteadOf rule maps "y" to "x" and cannot
// apply to this origin, yet its presence is enough for a refusal.
INSTANTIATE_TEST_SUITE_P(
    Remotes, DestinationTest,
    testing::Values(
        DestinationCase{"plain_ssh", {}, true, std::string(kSshUrl)},
        DestinationCase{"two_fetch_urls",
                        {{"config", "--add", "remote.origin.url", "ssh://git@other/x.git"}},
                        false,
                        kUnsafe},
        DestinationCase{"separate_push_url",
                        {{"config", "remote.origin.pushurl", "ssh://git@other/x.git"}},
                        false,
                        kUnsafe},
        DestinationCase{"insteadof_rule",
                        {{"config", "url.ssh://git@evil/.insteadOf", "ssh://git@fakehost/"}},
                        false,
                        kUnsafe},
        DestinationCase{
            "pushinsteadof_rule", {{"config", "url.x.pushInsteadOf", "y"}}, false, kUnsafe},
        DestinationCase{"https_in_managed_mode",
                        {{"remote", "set-url", "origin", "https://host/notes.git"}},
                        true,
                        kUnsafe},
        DestinationCase{"https_in_ambient_mode",
                        {{"remote", "set-url", "origin", "https://host/notes.git"}},
                        false,
                        std::string("https://host/notes.git")},
        DestinationCase{"transport_syntax",
                        {{"remote", "set-url", "origin", "ext::ssh -o x host"}},
                        false,
                        kUnsafe},
        DestinationCase{"no_remote_url",
                        {{"remote", "remove", "origin"}},
                        false,
                        std::unexpected(SyncError(Kind::NoRemote))}),
    [](const auto& info) { return info.param.name; });

// The repository's own configuration stays plain here. The rule that would turn fakehost into
// another host sits in the user's global file, so the check has to look at the effective
// configuration and not just at .git/config.
TEST_F(KeysFixture, InsteadOfInTheUserConfigurationIsRefused) {
    auto repo = make_repo(kSshUrl);
    auto global = dir.path() / "global.gitconfig";
    write_file(global, "[url \"ssh://git@evil/\"]\n\tinsteadOf = ssh://git@fakehost/\n");
    test::ScopedEnv config("GIT_CONFIG_GLOBAL", global.c_str());
    EXPECT_EQ(checked_destination(repo.dir(), true), kUnsafe);
}

// Starts from a state that passes and then changes one input at a time, putting the previous one
// back first. Each refusal can thus be traced to a single cause. The pin is optional: the tests
// that write no identity file still get their environment.
TEST_F(KeysFixture, PinnedIdentityMustMatchExactly) {
    auto repo = make_repo(kSshUrl);
    write_file(settings / "git-keys" / "conn", "KEY");
    auto id = identity(repo.dir(), kSshUrl, "KEY");
    ASSERT_TRUE(id) << id.error().debug();
    // SHA-256 gives 32 bytes, written as 64 hexadecimal digits.
    EXPECT_EQ(id->size(), 64u);

    auto pin = settings / "git-connections" / "conn.identity";
    write_file(pin, *id);
    EXPECT_TRUE(checked_envs_for_mode(settings, true, "conn", repo.dir()));
    // A trailing line feed never matches.
    write_file(pin, *id + "\n");
    EXPECT_EQ(checked_envs_for_mode(settings, true, "conn", repo.dir()).error(),
              SyncError(Kind::UnsafeTransport));
    // The identity covers the key and the branch configuration.
    write_file(pin, *id);
    // The pin is correct again at this point, so the changed key content is the one difference.
    write_file(settings / "git-keys" / "conn", "OTHER KEY");
    EXPECT_EQ(checked_envs_for_mode(settings, true, "conn", repo.dir()).error(),
              SyncError(Kind::UnsafeTransport));
    // Restores the key, which leaves the new branch.main.remote setting as the reason for the last
    // refusal.
    write_file(settings / "git-keys" / "conn", "KEY");
    repo.git({"config", "branch.main.remote", "origin"});
    EXPECT_EQ(checked_envs_for_mode(settings, true, "conn", repo.dir()).error(),
              SyncError(Kind::UnsafeTransport));
}

// Rebuilds the hashed bytes by hand, so a change of field order or encoding shows up here. Without
// the lengths, the fields "ab", "c" and "a", "bc" would give the same bytes.
TEST_F(KeysFixture, IdentityHashesLengthPrefixedFields) {
    auto repo = make_repo(kSshUrl);
    std::string fields;
    auto add = [&](std::string_view field) {
        std::uint64_t size = field.size();
        // Writes the length as eight bytes, lowest first. The URL has 32 characters, so its field
        // starts with hexadecimal 20 followed by seven zero bytes.
        for (int i = 0; i < 8; ++i) fields.push_back(static_cast<char>(size >> (8 * i)));
        fields.append(field);
    };
    add(kSshUrl);
    // The line feed after the branch name belongs to the hashed bytes.
    add("main\n");
    // The branch configuration is empty in a fresh repository, but the field still adds its eight
    // length bytes.
    add("");
    add("K");
    EXPECT_EQ(identity(repo.dir(), kSshUrl, "K"), common::sha256_hex(fields));
}

TEST_F(KeysFixture, ManagedEnvironmentNamesKeyAndIsolatesGit) {
    auto repo = make_repo(kSshUrl);
    EXPECT_EQ(checked_envs_for_mode(settings, true, "conn", repo.dir()).error(),
              SyncError(Kind::MissingManagedKey));
    // An empty key file is reported the same way as an absent one.
    write_file(settings / "git-keys" / "conn", "");
    EXPECT_EQ(checked_envs_for_mode(settings, true, "conn", repo.dir()).error(),
              SyncError(Kind::MissingManagedKey));

    write_file(settings / "git-keys" / "conn", "KEY");
    auto key = (settings / "git-keys" / "conn").string();
    auto hosts = (settings / "git-keys" / "known_hosts").string();
    auto env = checked_envs_for_mode(settings, true, "conn", repo.dir());
    ASSERT_TRUE(env) << env.error().debug();
    // The lists are compared entry by entry, so the order counts too. The TW_MANAGED_ entries are
    // meant for the transport, which strips them before git gets its environment.
    git::EnvList expected = {{"GIT_SSH_COMMAND", ssh_command(key, hosts)},
                             {"TW_MANAGED_DESTINATION", std::string(kSshUrl)},
                             {"TW_MANAGED_KEY", key},
                             {"TW_MANAGED_KEY_HASH", common::sha256_hex("KEY")},
                             {"TW_MANAGED_KNOWN_HOSTS", hosts},
                             {"GIT_CONFIG_NOSYSTEM", "1"},
                             {"GIT_CONFIG_GLOBAL", "/dev/null"},
                             {"GIT_CONFIG_COUNT", "0"},
                             {"GIT_ALLOW_PROTOCOL", "ssh"},
                             {"GIT_SSH_VARIANT", "ssh"},
                             {"SSH_AUTH_SOCK", ""}};
    EXPECT_EQ(*env, expected);
}

// Without a choice by the user, ambient mode supplies a batch-mode ssh command. Once
// core.sshCommand or GIT_SSH_COMMAND is set, the answer is an empty list, so the user's command
// stays in effect. No key is written, and none is needed in this mode.
TEST_F(KeysFixture, AmbientModeKeepsTheUsersSshChoice) {
    auto repo = make_repo("https://host/notes.git");
    git::EnvList batch = {{"GIT_SSH_COMMAND", "ssh -o BatchMode=yes -o ConnectTimeout=10"}};
    {
        test::ScopedEnv unset("GIT_SSH_COMMAND", nullptr);
        EXPECT_EQ(checked_envs_for_mode(settings, false, "conn", repo.dir()), batch);
        repo.git({"config", "core.sshCommand", "ssh -i mine"});
        EXPECT_EQ(ambient_envs(repo.dir()), git::EnvList{});
    }
    // With the setting gone, the environment variable set next is the single reason for the empty
    // list.
    repo.git({"config", "--unset", "core.sshCommand"});
    test::ScopedEnv own("GIT_SSH_COMMAND", "ssh -v");
    EXPECT_EQ(ambient_envs(repo.dir()), git::EnvList{});
}

// ---------------------------------------------------------------------------
// The managed transport.

class TransportTest : public KeysFixture {
  protected:
    test::TempDir tmp;
    // Sends the transport's directories to a folder of their own, where leftovers are easy to
    // find. `tmp` must be declared before this member, which reads its path.
    test::ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};

    // No throw-away repository is left in the temporary directory.
    bool temp_is_empty() const {
        // Entries with another prefix are passed over, so an unrelated temporary file does not
        // fail a test.
        for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
            if (entry.path().filename().string().starts_with("tarnwick-git-")) return false;
        }
        return true;
    }
};

TEST_F(TransportTest, PreparesAnIsolatedBareRepository) {
    auto repo = make_repo(kSshUrl);
    write_file(settings / "git-keys" / "conn", "KEY");
    auto env = checked_envs_for_mode(settings, true, "conn", repo.dir());
    ASSERT_TRUE(env);
    {
        // The block ends the transport's life before the final check, since its directory is
        // expected to disappear together with the object.
        auto transport = git::ManagedTransport::prepare(
            repo.dir(), {"fetch", "-q", std::string(kSshUrl), "main"}, *env);
        ASSERT_TRUE(transport) << transport.error();
        const auto& dir = transport->dir();
        EXPECT_EQ(dir.parent_path(), tmp.path());
        EXPECT_TRUE(dir.filename().string().starts_with("tarnwick-git-"));
        struct stat meta {};
        ASSERT_EQ(::stat(dir.c_str(), &meta), 0);
        // The mask drops the file type bits and keeps the permission bits. 0700 and 0600 mean that
        // nobody but the owner can reach the directory or the key copy.
        EXPECT_EQ(meta.st_mode & 07777, 0700u);
        ASSERT_EQ(::stat((dir / "identity").c_str(), &meta), 0);
        EXPECT_EQ(meta.st_mode & 07777, 0600u);
        // The exact size is enough to notice a setting added to the generated file.
        EXPECT_EQ(std::filesystem::file_size(dir / "config"), 47u);
        // Both sides end in a line feed, so the raw texts can be compared: the throw-away
        // repository has main at the user's commit.
        EXPECT_EQ(repo.git({"rev-parse", "HEAD"}),
                  test::run_process({"cat", (dir / "refs/heads/main").string()}).out);
        EXPECT_EQ(transport->fetch_head(), repo.dir() / ".git/FETCH_HEAD");
        for (const auto& [name, value] : transport->env()) {
            EXPECT_FALSE(name.starts_with("TW_MANAGED_")) << name;
        }
        // The last entry replaces the ssh command made at the check. The key is now the private
        // copy in the directory, while known_hosts stays in the settings folder, so accepted host
        // keys outlive the directory.
        EXPECT_EQ(transport->env().back().second,
                  ssh_command(dir / "identity", settings / "git-keys" / "known_hosts"));
    }
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(TransportTest, Sha256RepositoryGetsItsOwnConfig) {
    // Passing false leaves the folder without a repository, so that the next command can create
    // one with SHA-256 object names.
    test::RepoBuilder repo(dir.path() / "sha", false);
    test::run_process(
        {"git", "init", "-q", "--object-format=sha256", "-b", "main", repo.dir().string()});
    // A hand-made list with nothing but the control entries; preparing a transport needs no more
    // than these.
    git::EnvList env = {{"TW_MANAGED_DESTINATION", "ssh://h/x"},
                        {"TW_MANAGED_KEY", (settings / "k").string()},
                        {"TW_MANAGED_KEY_HASH", common::sha256_hex("K")},
                        {"TW_MANAGED_KNOWN_HOSTS", "/kh"}};
    write_file(settings / "k", "K");
    // A branch without commits: HEAD points to a missing ref.
    auto transport = git::ManagedTransport::prepare(repo.dir(), {"ls-remote", "ssh://h/x"}, env);
    ASSERT_TRUE(transport) << transport.error();
    EXPECT_EQ(std::filesystem::file_size(transport->dir() / "config"), 82u);
    EXPECT_FALSE(std::filesystem::exists(transport->dir() / "refs/heads/main"));
    // FETCH_HEAD belongs to a fetch, so ls-remote has none to fill.
    EXPECT_FALSE(transport->fetch_head());
}

struct RefusalCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> drop;  // control entries removed from the checked list
    std::string key_now;            // the key file's content at the transport
    std::string expected;
};

class TransportRefusalTest : public TransportTest,
                             public testing::WithParamInterface<RefusalCase> {};

// The environment is first obtained in the regular way, then entries are removed or the key file
// is rewritten, as if something had changed between check and use. An empty ssh log shows that the
// refusal came before a connection was tried.
TEST_P(TransportRefusalTest, StopsBeforeAnyNetworkCommand) {
    auto repo = make_repo(kSshUrl);
    write_file(settings / "git-keys" / "conn", "KEY");
    auto env = checked_envs_for_mode(settings, true, "conn", repo.dir());
    ASSERT_TRUE(env);
    std::erase_if(*env, [&](const auto& e) {
        return std::ranges::find(GetParam().drop, e.first) != GetParam().drop.end();
    });
    write_file(settings / "git-keys" / "conn", GetParam().key_now);
    test::FakeSsh ssh;
    auto result =
        git::run_bytes_with_timeout(repo.dir(), GetParam().args, *env, git::kDefaultTimeout);
    EXPECT_EQ(result, std::unexpected(GetParam().expected));
    EXPECT_TRUE(temp_is_empty());
    EXPECT_EQ(ssh.logged(), "");
}

// The push names "origin" and not the checked URL, which is enough to be refused. An empty
// `key_now` leaves an empty file in place, so the error speaks of a changed key; an absent file
// has its own error in the next test. The cases that drop an entry keep the key as it was, so that
// the missing entry alone decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransportRefusalTest,
    testing::Values(RefusalCase{"push_without_destination",
                                {"push", "-q", "origin", "HEAD:main"},
                                {},
                                "KEY",
                                "managed network operation must name its checked destination"},
                    RefusalCase{"key_changed_after_check",
                                {"fetch", "-q", std::string(kSshUrl), "main"},
                                {},
                                "NEW KEY",
                                "managed key changed after its credential check"},
                    RefusalCase{"key_file_gone",
                                {"fetch", "-q", std::string(kSshUrl), "main"},
                                {},
                                "",
                                "managed key changed after its credential check"},
                    RefusalCase{"no_key_entry",
                                {"ls-remote", std::string(kSshUrl)},
                                {"TW_MANAGED_KEY"},
                                "KEY",
                                "missing managed key"},
                    RefusalCase{"no_host_key_store",
                                {"ls-remote", std::string(kSshUrl)},
                                {"TW_MANAGED_KNOWN_HOSTS"},
                                "KEY",
                                "missing host key store"}),
    [](const auto& info) { return info.param.name; });

// The hash and the known_hosts entry are absent from this list as well, so the test also fixes
// that an unreadable key is reported before those.
TEST_F(TransportTest, UnreadableKeyIsMissing) {
    auto repo = make_repo(kSshUrl);
    git::EnvList env = {{"TW_MANAGED_DESTINATION", std::string(kSshUrl)},
                        {"TW_MANAGED_KEY", (settings / "absent").string()}};
    EXPECT_EQ(git::ManagedTransport::prepare(repo.dir(), {"fetch", std::string(kSshUrl)}, env),
              std::unexpected(std::string("managed key is missing")));
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(TransportTest, ManagedFetchThroughSshFillsFetchHead) {
    test::GitRemote remote(dir.path() / "remote");
    auto other = remote.clone("other");
    other.write("b.md", "remote");
    auto remote_head = other.commit_all("remote");
    other.git({"push", "-q", "origin", "HEAD:main"});

    // The host is invented, but the path is that of the real bare repository, so the fake ssh has
    // something to serve.
    std::string url = "ssh://git@fakehost" + remote.bare().string();
    auto repo = make_repo(url);
    write_file(settings / "git-keys" / "conn", "KEY");
    auto env = checked_envs_for_mode(settings, true, "conn", repo.dir());
    ASSERT_TRUE(env) << env.error().debug();
    test::FakeSsh ssh;

    auto fetched = git::run_bytes_with_timeout(repo.dir(), {"fetch", "-q", url, "main"}, *env,
                                               git::kDefaultTimeout);
    ASSERT_TRUE(fetched) << fetched.error();
    auto fetch_head = test::run_process({"cat", (repo.dir() / ".git/FETCH_HEAD").string()}).out;
    // A FETCH_HEAD line holds the object name, a field that is empty for a branch to be merged,
    // and a description, with tabs between them. That explains the two tabs in a row.
    EXPECT_TRUE(fetch_head.starts_with(remote_head.substr(0, 40) + "\t\tbranch 'main' of "))
        << fetch_head;
    // The commit must have reached the user's own repository and not just the throw-away one.
    EXPECT_EQ(repo.git({"cat-file", "-t", remote_head.substr(0, 40)}), "commit\n");
    auto log = ssh.logged();
    // The line feed closes the searched text, so a longer value that merely begins the same way
    // does not match.
    EXPECT_NE(log.find("StrictHostKeyChecking=accept-new\n"), std::string::npos) << log;
    EXPECT_NE(log.find("UserKnownHostsFile=" + (settings / "git-keys/known_hosts").string() + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("IdentityAgent=none\n"), std::string::npos) << log;
    EXPECT_TRUE(temp_is_empty());

    // A failed fetch leaves the old FETCH_HEAD and no directory behind.
    auto missing = git::run_bytes_with_timeout(repo.dir(), {"fetch", "-q", url, "nosuch"}, *env,
                                               git::kDefaultTimeout);
    EXPECT_FALSE(missing);
    EXPECT_EQ(test::run_process({"cat", (repo.dir() / ".git/FETCH_HEAD").string()}).out,
              fetch_head);
    EXPECT_TRUE(temp_is_empty());
}

}  // namespace
}  // namespace tw::server::revisions::keys
