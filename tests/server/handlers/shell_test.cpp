/*
 * Runs ordinary Unix programs through run_command and through the POST handler handle_shell, and
 * compares their captured output, code and JSON answers with exact values. The helpers command and
 * grace build requests and limits, and Space gives a handler test its own folder, state and fresh
 * metrics. Parsing of the body and the queue for command slots are tested apart, without starting
 * a program.
 */
#include "server/handlers/shell.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/state.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tw::server::handlers::shell {
namespace {

using namespace std::chrono_literals;

// Left out, stdin_text is nullopt rather than an empty text; cat then reads from the null device
// and ends at once.
ShellRequest command(std::string cmd, std::vector<std::string> args = {},
                     std::optional<std::string> stdin_text = std::nullopt) {
    return ShellRequest{
        .cmd = std::move(cmd), .args = std::move(args), .stdin_text = std::move(stdin_text)};
}

RunLimits grace(std::chrono::milliseconds pipe_grace) {
    RunLimits limits;
    limits.pipe_grace = pipe_grace;
    return limits;
}

TEST(RunCommandTest, RunsProgramsDirectlyAndReportsTheirEnd) {
    test::TempDir dir;
    struct Case {
        std::string name;
        ShellRequest request;
        ShellResponse expected;
    };
    // Expected values are stdout, stderr and code. Code -1 covers an end without an exit code,
    // such as a signal or a program that cannot be started. printf turns \377 into the one byte
    // 0xFF, which is not valid UTF-8 and comes back as EF BF BD. That literal stops before the b,
    // which the hex escape would otherwise take in as a digit. The 1 MiB for true is more than a
    // pipe holds by default, so input left unread must not fail the run.
    const std::vector<Case> cases = {
        {"arguments reach the program unsplit", command("echo", {"a b", "c"}), {"a b c\n", "", 0}},
        {"no shell expansion", command("echo", {"$HOME", "*", "`id`"}), {"$HOME * `id`\n", "", 0}},
        {"stdin from the body", command("cat", {}, "hello"), {"hello", "", 0}},
        {"no stdin: the null device", command("cat"), {"", "", 0}},
        {"exit code", command("false"), {"", "", 1}},
        {"exit code 3", command("sh", {"-c", "exit 3"}), {"", "", 3}},
        {"ended by a signal", command("sh", {"-c", "kill -9 $$"}), {"", "", -1}},
        {"standard error kept apart",
         command("sh", {"-c", "echo out; echo err >&2"}),
         {"out\n", "err\n", 0}},
        {"invalid UTF-8 replaced",
         command("printf", {"a\\377b"}),
         {"a\xEF\xBF\xBD"
          "b",
          "", 0}},
        {"runs in the space folder", command("pwd"), {dir.path().string() + "\n", "", 0}},
        {"unknown program",
         command("tw-no-such-program"),
         {"", "No such file or directory (os error 2)", -1}},
        {"NUL in an argument is refused, not cut short",
         command("echo", {std::string("a\0b", 3)}),
         {"", "nul byte found in provided data", -1}},
        {"program that does not read its stdin",
         command("true", {}, std::string(1 << 20, 'x')),
         {"", "", 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run_command(c.request, dir.path().string()), c.expected) << c.name;
}

TEST(RunCommandTest, LargeOutputAndInputPassWhole) {
    test::TempDir dir;
    // 3 MiB is far more than a pipe holds by default, and cat writes while it reads: if all input
    // were written before any output was read, both sides would wait for each other for good.
    std::string input(3 * 1024 * 1024, 'z');
    for (std::size_t i = 0; i < input.size(); i += 4096) input[i] = '\n';
    ShellResponse response = run_command(command("cat", {}, input), dir.path().string());
    EXPECT_EQ(response.code, 0);
    EXPECT_EQ(response.stdout_text, input);
}

TEST(RunCommandTest, ProgramRunningPastTheLimitIsKilled) {
    test::TempDir dir;
    RunLimits limits;
    limits.time_limit = 1s;
    struct Case {
        std::string name;
        ShellRequest request;
        std::string stderr_text;
    };
    // exec puts sleep in the shell's place, so the process killed is the one holding the pipes.
    // Text written before the kill is kept, and a further line break sets the message apart from
    // it.
    const std::vector<Case> cases = {
        {"silent", command("sleep", {"100"}), "Command timed out after 1s and was killed"},
        {"after writing to stderr", command("sh", {"-c", "echo warming up >&2; exec sleep 100"}),
         "warming up\n\nCommand timed out after 1s and was killed"},
    };
    for (const Case& c : cases) {
        ShellResponse response = run_command(c.request, dir.path().string(), limits);
        EXPECT_EQ(response.code, -1) << c.name;
        EXPECT_EQ(response.stderr_text, c.stderr_text) << c.name;
    }
}

TEST(RunCommandTest, OutputPastTheLimitIsCutAndTheProgramEnded) {
    test::TempDir dir;
    RunLimits limits;
    limits.output_limit = 1000;
    const std::string marker = output_limit_marker(1000);
    std::string ys;
    // 500 lines of two bytes fill the limit of 1000 bytes exactly, so ys is what remains of an
    // endless yes.
    for (int i = 0; i < 500; ++i) ys += "y\n";
    struct Case {
        std::string name;
        ShellRequest request;
        ShellResponse expected;
    };
    // The marker goes to stderr whichever stream ran over; after endless stderr it follows the
    // 1000 kept bytes and a line break. The limit itself is allowed: 1000 bytes end with code 0,
    // while byte 1001 is dropped and the code becomes -1. The shell that ignores SIGPIPE only sees
    // its echo fail, so closing the pipe is not enough to end it.
    const std::vector<Case> cases = {
        {"endless standard output", command("yes"), {ys, marker, -1}},
        {"endless standard error",
         command("sh", {"-c", "exec yes >&2"}),
         {"", ys + "\n" + marker, -1}},
        {"endless output ignoring SIGPIPE",
         command("sh", {"-c", "trap '' PIPE; while :; do echo y; done"}),
         {ys, marker, -1}},
        {"exactly the limit",
         command("sh", {"-c", "head -c 1000 /dev/zero | tr '\\0' a"}),
         {std::string(1000, 'a'), "", 0}},
        {"one byte past the limit",
         command("sh", {"-c", "head -c 1001 /dev/zero | tr '\\0' a"}),
         {std::string(1000, 'a'), marker, -1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_command(c.request, dir.path().string(), limits), c.expected) << c.name;
    }
}

// sh exits at once, but sleep has inherited its output pipes, so their end of file would come only
// after 60 s. The answer has to be given after the grace of 200 ms with what was read until then.
TEST(RunCommandTest, BackgroundProgramHoldingThePipesDoesNotHoldTheAnswer) {
    test::TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    // The grandchild keeps stdout and stderr open for 60 s; its pid is the
    // first line of the output so the test can end it.
    ShellResponse response = run_command(command("sh", {"-c", "sleep 60 & echo $!; echo done"}),
                                         dir.path().string(), grace(200ms));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response.code, 0);
    const auto newline = response.stdout_text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(response.stdout_text.substr(newline + 1), "done\n");
    ::kill(std::stoi(response.stdout_text.substr(0, newline)), SIGKILL);
    EXPECT_LT(elapsed, 45s);  // far below the grandchild's 60 s
}

TEST(RunCommandTest, ServerDescriptorsDoNotReachTheProgram) {
    test::TempDir dir;
    // A descriptor without close-on-exec, as a socket opened elsewhere in the
    // process might be.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // dup2 leaves close-on-exec off on the copy, so 200 would survive into the program unless it
    // is closed on the way. A fixed number lets the script name it.
    const int inherited = ::dup2(fds[0], 200);
    ASSERT_EQ(inherited, 200);
    // The script looks in /proc, which Linux provides; without it the answer would be closed in
    // any case.
    ShellResponse response = run_command(
        command("sh",
                {"-c", "if [ -e /proc/self/fd/200 ]; then echo leaked; else echo closed; fi"}),
        dir.path().string());
    ::close(200);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(response.stdout_text, "closed\n");
}

TEST(ParseShellRequestTest, ReadsTheThreeKeys) {
    auto full = parse_shell_request(R"({"cmd":"git","args":["log","-1"],"stdin":"x","other":1})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->cmd, "git");
    EXPECT_EQ(full->args, (std::vector<std::string>{"log", "-1"}));
    EXPECT_EQ(full->stdin_text, "x");
    auto null_stdin = parse_shell_request(R"({"cmd":"cat","stdin":null})");
    ASSERT_TRUE(null_stdin.has_value());
    EXPECT_EQ(null_stdin->stdin_text, std::nullopt);

    struct Case {
        std::string body;
        std::string error_part;
    };
    // A second cmd is refused rather than replacing the first, and args must be an array of
    // strings. error_part may stand anywhere in the message.
    const std::vector<Case> refused = {
        {"not json", ""},
        {R"({"args":[]})", "missing field `cmd`"},
        {R"({"cmd":"a","cmd":"b"})", "duplicate field `cmd`"},
        {R"({"cmd":1})", ""},
        {R"({"cmd":"a","args":"b"})", "args"},
        {R"({"cmd":"a","args":[1]})", "args"},
        {R"({"cmd":"a","stdin":5})", ""},
        {R"(["cmd"])", ""},
    };
    for (const Case& c : refused) {
        auto parsed = parse_shell_request(c.body);
        ASSERT_FALSE(parsed.has_value()) << c.body;
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos)
            << c.body << ": " << parsed.error();
    }
}

ShellConfig enabled() {
    ShellConfig config;
    config.enabled = true;
    return config;
}

// The folder and the state of one test. dir is declared first, so it outlives state.
struct Space {
    test::TempDir dir;
    std::shared_ptr<const ServerState> state;

    explicit Space(ShellConfig shell, bool read_only = false) {
        // Filled as a plain object, since the shared state is const. The metrics sit behind their
        // own pointer and can still count.
        ServerState fields;
        fields.boot_config.read_only = read_only;
        fields.shell = std::move(shell);
        fields.space_path = dir.path().string();
        fields.metrics = std::make_shared<Metrics>();
        state = std::make_shared<const ServerState>(std::move(fields));
    }

    http::Response post(std::string body) const {
        http::Request request = http::Request::make("POST", "/.shell", std::move(body));
        // run_task blocks until the handler has answered, so request outlives the coroutine that
        // uses it.
        return test::run_task(handle_shell(state, request));
    }
};

TEST(HandleShellTest, RefusalsInOrder) {
    struct Case {
        std::string name;
        ShellConfig shell;
        bool read_only;
        std::string body;
        int status;
        std::string answer;
    };
    // The body { is broken, yet the read-only space answers 405 and not 400: the mode is checked
    // before the body is parsed. cmd is compared whole, so ls -l does not match the entry ls. A
    // refusal by the whitelist is a 200 with code -1. Whole answers are compared, which also fixes
    // the order of the keys.
    const std::vector<Case> cases = {
        {"read-only space, even with a bad body", enabled(), true, "{", 405,
         R"({"stdout":"","stderr":"Read-only mode","code":-1})"},
        {"commands disabled", ShellConfig(), false, R"({"cmd":"echo"})", 405,
         R"({"stdout":"","stderr":"Shell commands are disabled","code":-1})"},
        {"outside the whitelist", ShellConfig::parse(std::nullopt, "git  ls", false), false,
         R"({"cmd":"ls -l"})", 200,
         R"({"stdout":"","stderr":"Not allowed, command not in whitelist","code":-1})"},
        {"whitelisted", ShellConfig::parse(std::nullopt, "git  echo", false), false,
         R"({"cmd":"echo","args":["hi"]})", 200, R"({"stdout":"hi\n","stderr":"","code":0})"},
        {"program fails by its exit code", enabled(), false, R"({"cmd":"false"})", 200,
         R"({"stdout":"","stderr":"","code":1})"},
    };
    for (const Case& c : cases) {
        Space space(c.shell, c.read_only);
        http::Response response = space.post(c.body);
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.body, c.answer) << c.name;
        EXPECT_EQ(response.headers.get("Content-Type"), "application/json") << c.name;
    }
}

TEST(HandleShellTest, BodyPastTheBoundAnswers413) {
    Space space(enabled());
    // This argument alone fills the bound, and the JSON around it takes the body past it. The
    // counter must stay at zero, as no program is run.
    const std::string args(kMaxBodySize, 'a');
    http::Response response = space.post(R"({"cmd":"true","args":[")" + args + R"("]})");
    EXPECT_EQ(response.status, 413);
    EXPECT_EQ(space.state->metrics->local_commands.load(), 0u);
}

// A client that has already gone away when asked.
class LeftClient : public http::BodyReader {
  public:
    http::Task<std::expected<std::string, http::BodyError>> read_some() override {
        co_return std::string();
    }
    // Finishes at once, so a wait that also watches for the client leaving gives up.
    http::Task<void> client_gone() override { co_return; }
};

// Three takers share one slot on a context polled by hand, so the order is fixed without threads
// or timers. The first holds the slot, the second waits, and the third drops out, which leaves one
// waiter.
TEST(CommandSlotsTest, RequestsBeyondTheBoundWaitInTurnAndALeavingClientGivesUpItsPlace) {
    boost::asio::io_context io;
    CommandSlots slots(1);
    std::optional<CommandSlots::Slot> first;
    std::optional<CommandSlots::Slot> second;
    std::optional<bool> third_got;
    auto take = [&](std::optional<CommandSlots::Slot>& into) -> http::Task<void> {
        auto got = co_await slots.acquire(nullptr);
        // The slot has to move out to the caller: destroyed with the coroutine, it would be free
        // again at once.
        if (got) into.emplace(std::move(*got));
    };
    auto leave = [&]() -> http::Task<void> {
        auto got = co_await slots.acquire(std::make_shared<LeftClient>());
        third_got = got.has_value();
    };
    boost::asio::co_spawn(io, take(first), boost::asio::detached);
    io.poll();
    ASSERT_TRUE(first);
    boost::asio::co_spawn(io, take(second), boost::asio::detached);
    boost::asio::co_spawn(io, leave(), boost::asio::detached);
    // A context that ran out of work counts as stopped, and poll would return at once without the
    // restart.
    io.restart();
    io.poll();
    EXPECT_FALSE(second);
    EXPECT_EQ(third_got, false);
    EXPECT_EQ(slots.waiting(), 1u);

    // Giving the slot back passes it to the second taker, whose coroutine goes on only in the next
    // poll.
    first.reset();
    io.restart();
    io.poll();
    EXPECT_TRUE(second);
    EXPECT_EQ(slots.waiting(), 0u);
}

TEST(HandleShellTest, MalformedBodyAnswers400) {
    Space space(enabled());
    for (std::string body : {"not json", R"({"args":["x"]})", R"({"cmd":"a","cmd":"b"})"}) {
        http::Response response = space.post(body);
        EXPECT_EQ(response.status, 400) << body;
        EXPECT_TRUE(response.body.starts_with(R"({"stdout":"","stderr":"Invalid JSON: )"))
            << response.body;
        EXPECT_TRUE(response.body.ends_with(R"(","code":-1})")) << response.body;
    }
    EXPECT_EQ(space.state->metrics->local_commands.load(), 0u);
}

TEST(HandleShellTest, CompletedRunsAreCounted) {
    Space space(enabled());
    EXPECT_EQ(space.post(R"({"cmd":"cat","stdin":"ok"})").body,
              R"({"stdout":"ok","stderr":"","code":0})");
    // A program that could not be started counts as a completed run too, which makes two.
    EXPECT_EQ(space.post(R"({"cmd":"tw-no-such-program"})").status, 200);
    EXPECT_EQ(space.state->metrics->local_commands.load(), 2u);
}

}  // namespace
}  // namespace tw::server::handlers::shell
