/*
 * Checks how a git child process is described, started, read and stopped, and how a usable git is
 * looked up on PATH. The first tests inspect the command description without starting anything,
 * while later ones run small scripts in place of git and compare the text, bytes, exit status or
 * files they leave behind. Environment variables and the availability answer are process-wide
 * state, changed through scoped objects. Such an object must therefore be built before the call it
 * is meant to influence and stay alive until that call returns. The parameterized tests keep
 * inputs and expected results in case tables, so a new rule is usually one more row.
 */
#include "server/revisions/git.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/git_repo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::server::revisions::git {
namespace {

using test::FakeGit;
using test::ScopedEnv;
using test::TempDir;

// Returns the first entry with that name, so if the list held a name twice, the later value would
// go unseen. An absent name gives nullopt, which differs from a variable set to an empty string.
std::optional<std::string> env_value(const Command& cmd, std::string_view name) {
    for (const auto& [n, v] : cmd.env) {
        if (n == name) return v;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The child description.

struct EnvCase {
    std::string name;
    // Entries the caller passes to command(), on top of what the backend's own environment
    // supplies.
    EnvList env;
    std::vector<std::string> args;                           // expected, after "-C" and the folder
    std::map<std::string, std::optional<std::string>> vars;  // nullopt: must be absent
};

class CommandEnvTest : public testing::TestWithParam<EnvCase> {};

// Each case runs against the same polluted parent environment, so a row can tell an inherited
// value from a fixed one or from one the caller passed. The guards must precede command(), because
// the description already contains the inherited variables when it is returned.
TEST_P(CommandEnvTest, BuildsArgumentsAndEnvironment) {
    // What the backend itself carries into every child.
    ScopedEnv ssh("GIT_SSH", "/opt/inherited-ssh");
    ScopedEnv askpass("GIT_ASKPASS", "/opt/inherited-askpass");
    ScopedEnv work_tree("GIT_WORK_TREE", "/elsewhere");
    ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
    ScopedEnv hooks("TW_GIT_NO_HOOKS", "inherited");
    ScopedEnv managed("TW_MANAGED_FROM_PARENT", "x");

    const auto& c = GetParam();
    auto cmd = command("/repo", {"status"}, c.env);
    EXPECT_EQ(cmd.program, "git");
    std::vector<std::string> expected = {"-C", "/repo"};
    // The expected pins come from the same function the tested code offers, so this test checks
    // their place between the folder and the caller's arguments, not their content.
    // CommandPinsTest looks for particular pins by their text.
    auto pinned = pinned_settings(false);
    expected.insert(expected.end(), pinned.begin(), pinned.end());
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(cmd.args, expected);
    // Both sides are optionals: a row with nullopt passes only if the variable is missing, and an
    // empty value would fail it.
    for (const auto& [name, value] : c.vars) EXPECT_EQ(env_value(cmd, name), value) << name;
    // Goes through the complete environment, so a control entry that no row lists still fails the
    // test.
    for (const auto& [name, value] : cmd.env) EXPECT_FALSE(is_control_entry(name)) << name;
}

// The rows fix the order in which the environment is put together. With GIT_ALLOW_PROTOCOL=ssh the
// inherited GIT_SSH, GIT_ASKPASS and GIT_WORK_TREE disappear, whereas with https they stay. A
// GIT_SSH=/usr/bin/ssh passed together with ssh survives, so the caller's entries have to be
// applied after the scrub. They also win over the fixed values: LANG becomes de_DE.UTF-8 while
// LC_ALL remains C. The name of a row becomes part of the test name, so it must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandEnvTest,
    testing::Values(
        EnvCase{.name = "plain",
                .env = {},
                .args = {"status"},
                .vars = {{"GIT_TERMINAL_PROMPT", "0"},
                         {"GIT_OPTIONAL_LOCKS", "0"},
                         {"LC_ALL", "C"},
                         {"LANG", "C"},
                         {"GIT_SSH", "/opt/inherited-ssh"},
                         {"GIT_ASKPASS", "/opt/inherited-askpass"},
                         {"TW_GIT_NO_HOOKS", std::nullopt},
                         {"TW_MANAGED_FROM_PARENT", std::nullopt}}},
        EnvCase{.name = "ssh_only_scrubs",
                .env = {{"GIT_ALLOW_PROTOCOL", "ssh"}},
                .args = {"status"},
                .vars = {{"GIT_ALLOW_PROTOCOL", "ssh"},
                         {"GIT_SSH", std::nullopt},
                         {"GIT_ASKPASS", std::nullopt},
                         {"GIT_WORK_TREE", std::nullopt},
                         {"GIT_TERMINAL_PROMPT", "0"}}},
        EnvCase{.name = "other_protocol_keeps",
                .env = {{"GIT_ALLOW_PROTOCOL", "https"}},
                .args = {"status"},
                .vars = {{"GIT_ALLOW_PROTOCOL", "https"},
                         {"GIT_SSH", "/opt/inherited-ssh"},
                         {"GIT_WORK_TREE", "/elsewhere"}}},
        EnvCase{.name = "caller_pair_after_scrub",
                .env = {{"GIT_ALLOW_PROTOCOL", "ssh"}, {"GIT_SSH", "/usr/bin/ssh"}},
                .args = {"status"},
                .vars = {{"GIT_SSH", "/usr/bin/ssh"}, {"GIT_ASKPASS", std::nullopt}}},
        EnvCase{.name = "caller_overrides_fixed",
                .env = {{"LANG", "de_DE.UTF-8"}, {"GIT_TERMINAL_PROMPT", "1"}},
                .args = {"status"},
                .vars = {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "1"}}},
        EnvCase{.name = "hooks_off",
                .env = {{"TW_GIT_NO_HOOKS", "1"}, {"GIT_AUTHOR_NAME", "Ann"}},
                .args = {"status"},
                .vars = {{"TW_GIT_NO_HOOKS", std::nullopt}, {"GIT_AUTHOR_NAME", "Ann"}}},
        EnvCase{.name = "hooks_other_value",
                .env = {{"TW_GIT_NO_HOOKS", "true"}},
                .args = {"status"},
                .vars = {{"TW_GIT_NO_HOOKS", std::nullopt}}},
        EnvCase{.name = "managed_entries",
                .env = {{"TW_MANAGED_DESTINATION", "git@host:x"},
                        {"TW_MANAGED_KEY", "/keys/k"},
                        {"TW_MANAGED_", "bare prefix"}},
                .args = {"status"},
                .vars = {{"TW_MANAGED_DESTINATION", std::nullopt},
                         {"TW_MANAGED_KEY", std::nullopt},
                         {"TW_MANAGED_", std::nullopt}}}),
    [](const auto& info) { return info.param.name; });

// One name is matched exactly and the other as a prefix: TW_GIT_NO_HOOKS_X is an ordinary
// variable, while TW_MANAGED_ counts even with nothing after it. The closing underscore belongs to
// the prefix, which is why TW_MANAGED alone does not match.
TEST(ControlEntryTest, OnlyTheNamesThatSteerTheRunner) {
    EXPECT_TRUE(is_control_entry("TW_GIT_NO_HOOKS"));
    EXPECT_TRUE(is_control_entry("TW_MANAGED_"));
    EXPECT_TRUE(is_control_entry("TW_MANAGED_KEY_HASH"));
    EXPECT_FALSE(is_control_entry("TW_MANAGED"));
    EXPECT_FALSE(is_control_entry("TW_GIT_NO_HOOKS_X"));
    EXPECT_FALSE(is_control_entry("GIT_ALLOW_PROTOCOL"));
}

// ---------------------------------------------------------------------------
// Real children.

// A fake git that reports its arguments, its open descriptors (number and
// target) and its environment, one per line.
constexpr std::string_view kInspector = R"(#!/usr/bin/python3
import os, sys
for a in sys.argv[1:]:
    print("arg", a)
for fd in sorted(os.listdir("/proc/self/fd"), key=int):
    try:
        print("fd", fd, os.readlink("/proc/self/fd/" + fd))
    except OSError:
        pass  # the descriptor of the listing itself, closed by now
for k, v in os.environ.items():
    print("env", k + "=" + v)
)";

// Keeps the lines that start with the prefix and cuts it off, so "fd 0 /dev/null" with prefix "fd
// " yields "0 /dev/null". An environment value containing a line break would be split, and its
// later lines dropped unless they happen to start with the prefix.
std::vector<std::string> lines_with(const std::string& text, std::string_view prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    }
    return out;
}

TEST(GitProcessTest, ChildSeesOnlyStandardDescriptorsWhileAListenerIsOpen) {
    FakeGit fake(kInspector);
    TempDir cwd;
    // A listening socket that is not close-on-exec, like the space servers'.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // A lower number would mean that a standard descriptor was closed in the test process, and the
    // listener could then not be told apart from one of the child's own three.
    ASSERT_GE(listener, 3);
    // Zero initialization leaves the port at 0, so the kernel picks a free one and parallel test
    // runs do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    auto out = run_with_timeout(cwd.path(), {"status"}, {}, kDefaultTimeout);
    ::close(listener);
    ASSERT_TRUE(out) << out.error();
    auto fds = lines_with(*out, "fd ");
    // The script sorts descriptors by number, so indexes 0 to 2 are standard input, output and
    // error. An inherited listener would appear as a fourth line.
    ASSERT_EQ(fds.size(), 3u) << *out;
    EXPECT_EQ(fds[0], "0 /dev/null");
    EXPECT_TRUE(fds[1].starts_with("1 pipe:")) << fds[1];
    EXPECT_TRUE(fds[2].starts_with("2 pipe:")) << fds[2];
}

TEST(GitProcessTest, ControlEntriesNeverReachTheChild) {
    FakeGit fake(kInspector);
    TempDir cwd;
    // Control entries can arrive in two ways, inherited from the parent or passed by the caller.
    // This one covers the first way, the call below the second.
    ScopedEnv inherited("TW_MANAGED_KNOWN_HOSTS", "/inherited");
    auto out = run_with_timeout(
        cwd.path(), {"commit"},
        {{"TW_GIT_NO_HOOKS", "1"}, {"TW_MANAGED_KEY", "/k"}, {"GIT_AUTHOR_NAME", "Ann"}},
        kDefaultTimeout);
    ASSERT_TRUE(out) << out.error();
    auto env = lines_with(*out, "env ");
    // The ordinary entry passed beside the control entries must arrive, which shows that the
    // filter drops single entries and not the caller's whole list.
    EXPECT_NE(std::ranges::find(env, "GIT_AUTHOR_NAME=Ann"), env.end());
    EXPECT_NE(std::ranges::find(env, "GIT_TERMINAL_PROMPT=0"), env.end());
    for (const auto& entry : env) {
        EXPECT_FALSE(entry.starts_with("TW_GIT_NO_HOOKS=") || entry.starts_with("TW_MANAGED_"))
            << entry;
    }
    std::vector<std::string> expected = {"-C", cwd.path().string()};
    auto pinned = pinned_settings(false);
    expected.insert(expected.end(), pinned.begin(), pinned.end());
    expected.push_back("commit");
    EXPECT_EQ(lines_with(*out, "arg "), expected);
}

// Local commands reach no remote; the network commands keep their transport.
TEST(CommandPinsTest, OnlyLocalCommandsForbidEveryProtocol) {
    for (std::string verb : {"fetch", "push", "ls-remote", "status", "log", "cat-file"}) {
        auto args = command("/repo", {verb}, {}).args;
        const bool network = verb == "fetch" || verb == "push" || verb == "ls-remote";
        // The pin must be missing exactly when the verb is a network command, so both sides of the
        // comparison are booleans: for "fetch" both are true, for "log" both are false.
        EXPECT_EQ(std::ranges::find(args, "protocol.allow=never") == args.end(), network) << verb;
        EXPECT_NE(std::ranges::find(args, "core.hooksPath=/dev/null"), args.end()) << verb;
        EXPECT_NE(std::ranges::find(args, "protocol.ext.allow=never"), args.end()) << verb;
    }
}

// A fake git whose exit is chosen by its last argument: a number exits with
// it after writing "diff text" and an error line; "quiet" exits 1 silently;
// "signal" ends itself with SIGTERM.
constexpr std::string_view kExiter = R"(#!/bin/sh
for a; do last=$a; done
case "$last" in
  quiet) exit 1 ;;
  signal) kill -TERM $$ ;;
esac
printf 'diff text\n'
printf '  fatal: code %s \n' "$last" >&2
exit "$last"
)";

// One exit of the script with the three answers expected for it, since run_diff, check and
// run_with_timeout read the same status differently.
struct ExitCase {
    std::string name;
    std::string arg;
    Result<std::string> diff;
    Result<bool> check;
    Result<std::string> text;
};

class GitExitTest : public testing::TestWithParam<ExitCase> {};

TEST_P(GitExitTest, ExitStatusDecidesTheAnswer) {
    FakeGit fake(kExiter);
    TempDir cwd;
    const auto& c = GetParam();
    EXPECT_EQ(run_diff(cwd.path(), {"diff", c.arg}), c.diff);
    // The last argument is the exit status that means "no" instead of failure, so status 1 gives
    // false here and higher ones give an error.
    EXPECT_EQ(check(cwd.path(), {"diff", c.arg}, 1), c.check);
    EXPECT_EQ(run_with_timeout(cwd.path(), {"diff", c.arg}, {}, kDefaultTimeout), c.text);
}

// Leaves the value type open, so the same helper can be compared with a Result of text as well as
// one of bool.
std::unexpected<std::string> err(std::string text) { return std::unexpected(std::move(text)); }

// Status 1 is where the three callers part: run_diff returns the output as a success, check
// answers false, and run_with_timeout reports an error. From 2 upwards they agree on failure. The
// error is the child's error output with the outer whitespace trimmed, so "  fatal: code 2 \n"
// becomes "fatal: code 2". A silent status 1 is still an empty diff, but death by a signal is an
// error for all three, with empty text because the script dies before printing.
INSTANTIATE_TEST_SUITE_P(Exits, GitExitTest,
                         testing::Values(ExitCase{"exit0", "0", "diff text\n", true, "diff text\n"},
                                         ExitCase{"exit1", "1", "diff text\n", false,
                                                  err("fatal: code 1")},
                                         ExitCase{"exit2", "2", err("fatal: code 2"),
                                                  err("fatal: code 2"), err("fatal: code 2")},
                                         ExitCase{"exit128", "128", err("fatal: code 128"),
                                                  err("fatal: code 128"), err("fatal: code 128")},
                                         ExitCase{"exit1_silent", "quiet", "", false, err("")},
                                         ExitCase{"signal", "signal", err(""), err(""), err("")}),
                         [](const auto& info) { return info.param.name; });

// The script's last command is a comparison, and its result becomes the exit status: "ok" exits 0,
// while "fail" exits 1 and turns the error output into the result.
TEST(GitProcessTest, BytesPassThroughAndTextIsRepaired) {
    FakeGit fake(
        "#!/bin/sh\nprintf 'a\\377b'\nprintf 'bad \\377\\n' >&2\nfor a; do last=$a; done\n"
        "[ \"$last\" = ok ]\n");
    TempDir cwd;
    // The literal is split because a hex escape takes as many hex digits as follow it, and "b" is
    // one of them.
    EXPECT_EQ(run_bytes_with_timeout(cwd.path(), {"ok"}, {}, kDefaultTimeout), std::string("a\xff"
                                                                                           "b"));
    // Text results replace the byte that is not valid UTF-8 with U+FFFD, where the byte variant
    // above returns it unchanged. Error text gets the same repair.
    EXPECT_EQ(run_with_timeout(cwd.path(), {"ok"}, {}, kDefaultTimeout), std::string("a\uFFFD"
                                                                                     "b"));
    EXPECT_EQ(run_with_timeout(cwd.path(), {"fail"}, {}, kDefaultTimeout), err("bad \uFFFD"));
}

// A million bytes is far more than a Linux pipe holds by default, and the script fills standard
// output completely before it touches standard error. A reader that waited for the end of one pipe
// before draining the other could block forever against a child stuck in its write.
TEST(GitProcessTest, ManyKilobytesOnBothPipesDoNotStall) {
    FakeGit fake("#!/bin/sh\nhead -c 1000000 /dev/zero\nhead -c 1000000 /dev/zero >&2\n");
    TempDir cwd;
    auto out = output(command(cwd.path(), {}, {}), kDefaultTimeout);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->success());
    EXPECT_EQ(out->out.size(), 1000000u);
    EXPECT_EQ(out->err.size(), 1000000u);
}

// True once the process is gone or a zombie nobody has reaped yet.
bool dead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the search runs from the end. The state letter follows one space later: in
    // "42 (sleep) Z 1" the parenthesis is at index 9 and the state at 11. If the process vanishes
    // between opening and reading, the text can be empty and the answer is false, which the next
    // poll corrects.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Polls up to 500 times at 20 ms, about ten seconds, because a killed process does not vanish at
// the instant the signal is sent. A zombie counts as dead, since an orphan may wait long for
// whoever inherits it to reap it.
bool dies_soon(pid_t pid) {
    for (int i = 0; i < 500 && !dead(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return dead(pid);
}

struct TimeoutCase {
    std::string name;
    std::string script;
};

class GitTimeoutTest : public testing::TestWithParam<TimeoutCase> {};

// The fake git writes its own pid to "child" and its background sleeper's to
// "grandchild" in the working folder (its third argument).
TEST_P(GitTimeoutTest, TimesOutAndKillsTheWholeGroup) {
    FakeGit fake(GetParam().script);
    TempDir cwd;
    auto out = run_with_timeout(cwd.path(), {}, {}, std::chrono::seconds(1));
    EXPECT_EQ(out, err("git operation timed out"));
    // Must hold before the file is read, as std::stoi throws on text without a number.
    ASSERT_TRUE(cwd.exists("grandchild"));
    pid_t grandchild = std::stoi(cwd.read("grandchild"));
    EXPECT_TRUE(dies_soon(grandchild));
    // Only the script that stays alive records its own pid; the other has already exited by
    // itself.
    if (cwd.exists("child")) {
        EXPECT_TRUE(dies_soon(std::stoi(cwd.read("child"))));
    }
}

// The sleeper inherits the output pipes, so the reader sees no end of file while it lives. That is
// why the second script runs into the limit although the child exits 0 at once. Sixty seconds is
// well beyond the one-second limit plus the ten seconds of polling, so a sleeper that ended by
// itself cannot pass for one that was killed. The scripts find the working folder in $2 because
// the arguments start with -C and the folder.
INSTANTIATE_TEST_SUITE_P(
    Scripts, GitTimeoutTest,
    testing::Values(
        TimeoutCase{
            "sleeps_past_limit",
            "#!/bin/sh\ncd \"$2\"\nsleep 60 &\necho $! > grandchild\necho $$ > child\nwait\n"},
        // The child is gone, but what it left behind holds the pipes open.
        TimeoutCase{"leaves_holder_behind",
                    "#!/bin/sh\ncd \"$2\"\nsleep 60 &\necho $! > grandchild\nexit 0\n"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Installation.

constexpr std::string_view kMarkerWriter = "#!/bin/sh\ntouch \"$2/started\"\n";

TEST(GitAvailabilityTest, NoGitOnPathFailsEveryCallAndStartsNothing) {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().c_str());
    // With nullopt no answer is injected, so available() has to arrive at false from PATH, which
    // names just an empty folder.
    test::AvailabilityOverride forget(std::nullopt);
    EXPECT_FALSE(available());
    TempDir cwd;
    EXPECT_EQ(run_with_timeout(cwd.path(), {"status"}, {}, kDefaultTimeout),
              err("git is not installed"));
    EXPECT_EQ(run_bytes_with_timeout(cwd.path(), {"status"}, {}, kDefaultTimeout),
              err("git is not installed"));
    EXPECT_EQ(run_diff(cwd.path(), {"diff"}), err("git is not installed"));
    EXPECT_EQ(check(cwd.path(), {"diff"}, 1), err("git is not installed"));
}

TEST(GitAvailabilityTest, AnInjectedAnswerHoldsWhateverIsOnPath) {
    // The false makes git count as not installed although the script itself is on PATH.
    FakeGit fake(kMarkerWriter, false);
    TempDir cwd;
    EXPECT_EQ(run_with_timeout(cwd.path(), {"status"}, {}, kDefaultTimeout),
              err("git is not installed"));
    EXPECT_EQ(check(cwd.path(), {"diff"}, 1), err("git is not installed"));
    // The script creates this file as soon as it runs, so its absence shows that the calls failed
    // before starting a child.
    EXPECT_FALSE(cwd.exists("started"));
    // Running the same script successfully proves that the marker works, without which its absence
    // above would say nothing.
    test::AvailabilityOverride yes(true);
    EXPECT_TRUE(run_with_timeout(cwd.path(), {"status"}, {}, kDefaultTimeout));
    EXPECT_TRUE(cwd.exists("started"));
}

struct ProbeCase {
    std::string name;
    // Folders of PATH, in order: "ok" holds a git that answers --version,
    // "bad" one that fails, "dir" a folder named git, "noexec" a git without
    // execute permission, "none" nothing. Empty list: PATH unset.
    std::vector<std::string> folders;
    bool expected;
};

class GitProbeTest : public testing::TestWithParam<ProbeCase> {};

TEST_P(GitProbeTest, FirstGitOnPathDecides) {
    TempDir base;
    std::string path_value;
    int index = 0;
    for (const auto& kind : GetParam().folders) {
        // Folders are named by position, so a kind listed twice, as in "no_git", still gets two
        // separate folders.
        auto folder = base.path() / std::to_string(index++);
        std::filesystem::create_directories(folder);
        auto git = folder / "git";
        if (kind == "ok" || kind == "bad" || kind == "noexec") {
            // Calls that do not have --version as first argument exit 3, so even the "ok" script
            // passes only when asked for its version. The stream is a temporary and closes at the
            // end of this statement, before the file gets its permissions and can be run.
            std::ofstream(git) << "#!/bin/sh\n[ \"$1\" = --version ] && exit "
                               << (kind == "bad" ? 1 : 0) << "\nexit 3\n";
            std::filesystem::permissions(git, kind == "noexec" ? std::filesystem::perms::owner_read
                                                               : std::filesystem::perms::owner_all);
        } else if (kind == "dir") {
            std::filesystem::create_directories(git);
        }
        // The separator goes only between folders, because an empty element in PATH stands for the
        // current directory.
        if (!path_value.empty()) path_value += ":";
        path_value += folder.string();
    }
    ScopedEnv path("PATH", GetParam().folders.empty() ? nullptr : path_value.c_str());
    EXPECT_EQ(probe(), GetParam().expected);
}

// The first regular file named git settles the answer, even if it fails or cannot be executed:
// "bad" or "noexec" before "ok" gives false. A folder of that name does not count, so "dir" before
// "ok" goes on to the second entry and gives true.
INSTANTIATE_TEST_SUITE_P(Paths, GitProbeTest,
                         testing::Values(ProbeCase{"path_unset", {}, false},
                                         ProbeCase{"no_git", {"none", "none"}, false},
                                         ProbeCase{"answers", {"none", "ok"}, true},
                                         ProbeCase{"fails_version", {"bad"}, false},
                                         ProbeCase{"first_decides", {"bad", "ok"}, false},
                                         ProbeCase{"folder_named_git_skipped", {"dir", "ok"}, true},
                                         ProbeCase{"not_executable", {"noexec", "ok"}, false}),
                         [](const auto& info) { return info.param.name; });

// Uses the PATH of the test run itself, so it needs a working git on the machine.
TEST(GitAvailabilityTest, RealGitIsFound) {
    test::AvailabilityOverride forget(std::nullopt);
    EXPECT_TRUE(available());
}

}  // namespace
}  // namespace tw::server::revisions::git
