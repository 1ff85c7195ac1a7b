#include "server/handlers/shell.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <future>
#include <stop_token>
#include <thread>

#include "server-common/fd.hpp"
#include "server-common/strict_json.hpp"
#include "server-common/types.hpp"
#include "server-common/unicode.hpp"
#include "server/async/blocking.hpp"
#include "server/async/long_waits.hpp"
#include "server/state.hpp"

extern char** environ;

namespace tw::server::handlers::shell {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// How often a blocked reader or writer looks whether it was asked to stop.
constexpr int kStopCheckMillis = 50;

using Fd = common::UniqueFd;

struct Pipe {
    Fd read;
    Fd write;
};

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Rendered like a list of quoted strings: ["a b", "c"].
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += common::json::to_compact(Json(items[i]));
    }
    out += "]";
    return out;
}

// Waits until `fd` is ready for `events`, waking every kStopCheckMillis to
// look at `stop`. False when stopped first.
bool wait_ready(int fd, short events, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, kStopCheckMillis);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // let the read or write report it
    }
    return false;
}

// Reads `fd` to its end into a buffer, keeping at most `limit` bytes: once
// more arrive, reading ends with the first `limit` bytes and `over_limit`
// set. Once `stop` is requested, what is already in the pipe (up to
// kFinalSweep bytes, so a writer that never stops cannot keep the reader
// going) is still taken, then reading ends. A read error ends the reading
// and keeps the bytes read so far.
constexpr std::size_t kFinalSweep = 1024 * 1024;

std::string drain_pipe(int fd, std::stop_token stop, std::size_t limit,
                       std::atomic<bool>& over_limit) {
    std::string out;
    char buffer[16384];
    std::optional<std::size_t> sweep_end;
    for (;;) {
        if (!sweep_end && !wait_ready(fd, POLLIN, stop)) {
            sweep_end = out.size() + kFinalSweep;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        if (sweep_end && out.size() >= *sweep_end) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            if (got > limit - out.size()) {
                out.append(buffer, limit - out.size());
                over_limit.store(true);
                break;
            }
            out.append(buffer, got);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // end of file, error, or nothing left after a stop
    }
    return out;
}

// Writes all of `data` to `fd`, then closes it. A program that ends without
// reading makes the write fail (EPIPE: SIGPIPE is blocked on this thread, and
// a signal pending on a thread is discarded when the thread ends).
void feed_stdin(Fd fd, std::string data, std::stop_token stop) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);

    std::size_t written = 0;
    while (written < data.size()) {
        if (!wait_ready(fd.get(), POLLOUT, stop)) break;
        ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
        if (n >= 0) {
            written += static_cast<std::size_t>(n);
        } else if (errno != EINTR && errno != EAGAIN) {
            spdlog::warn("Failed to write shell command stdin: {}", common::os_error_text(errno));
            break;
        }
    }
}

// A started program: killed and waited for if the run is abandoned by an
// exception, so no process outlives the request.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    pid_t pid() const { return pid_; }
    // The program was waited for; nothing is left to clean up.
    void reaped() { pid_ = -1; }

  private:
    pid_t pid_;
};

// What the poll loop learnt about the end of the program.
struct Ending {
    std::optional<int> status;  // the wait status
    std::optional<int> error;   // errno of a failed wait
    bool timed_out = false;
    bool over_limit = false;  // killed for writing past the output limit
};

// waitpid, retried on EINTR.
pid_t wait_for(pid_t pid, int& status, int options) {
    for (;;) {
        pid_t r = ::waitpid(pid, &status, options);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Waits for the program to end; kills it when it runs past `limit` or once
// `over_limit` is set.
Ending wait_for_end(Child& child, std::chrono::seconds limit, const std::atomic<bool>& over_limit) {
    Ending ending;
    const auto start = Clock::now();
    for (;;) {
        int status = 0;
        pid_t r = wait_for(child.pid(), status, WNOHANG);
        if (r == child.pid()) {
            ending.status = status;
            child.reaped();
            return ending;
        }
        if (r < 0) {
            ending.error = errno;
            child.reaped();  // nothing left that this process could wait for
            return ending;
        }
        ending.over_limit = over_limit.load();
        if (!ending.over_limit &&
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start) < limit) {
            std::this_thread::sleep_for(kPollInterval);
            continue;
        }
        ::kill(child.pid(), SIGKILL);
        ending.timed_out = !ending.over_limit;
        r = wait_for(child.pid(), status, 0);
        if (r == child.pid()) {
            ending.status = status;
        } else {
            ending.error = errno;
        }
        child.reaped();
        return ending;
    }
}

// A helper thread of one run: the stop request and the end of the work.
template <class T>
struct Helper {
    std::future<T> result;
    std::jthread thread;
};

template <class T, class F>
Helper<T> start_helper(F work) {
    std::packaged_task<T(std::stop_token)> task(std::move(work));
    Helper<T> helper;
    helper.result = task.get_future();
    helper.thread = std::jthread(std::move(task));
    return helper;
}

// The program ended: give each helper until `deadline` to finish on its own
// (its pipe closed), then ask it to stop.
template <class T>
void settle(Helper<T>& helper, Clock::time_point deadline) {
    if (!helper.thread.joinable()) return;
    if (helper.result.wait_until(deadline) != std::future_status::ready)
        helper.thread.request_stop();
    helper.thread.join();
}

std::string collected(Helper<std::string>& helper) {
    try {
        return helper.result.get();
    } catch (...) {
        return {};
    }
}

}  // namespace

std::string output_limit_marker(std::size_t limit) {
    return fmt::format("Command output exceeded {} bytes; the command was ended", limit);
}

struct CommandSlots::Waiter {
    explicit Waiter(boost::asio::any_io_executor executor) : bell(std::move(executor), 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
    bool granted = false;  // with the owner's mutex held
};

http::Task<std::optional<CommandSlots::Slot>> CommandSlots::acquire(
    std::shared_ptr<http::BodyReader> client) {
    auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
    {
        std::lock_guard lock(mutex_);
        if (free_ > 0) {
            --free_;
            co_return Slot(this);
        }
        waiters_.push_back(waiter);
    }
    constexpr auto kAwait = boost::asio::experimental::as_tuple(boost::asio::use_awaitable);
    bool client_left = false;
    if (client) {
        using namespace boost::asio::experimental::awaitable_operators;
        auto race = waiter->bell.async_receive(kAwait) || client->client_gone();
        auto first = co_await std::move(race);
        client_left = first.index() == 1;
    } else {
        auto received = co_await waiter->bell.async_receive(kAwait);
        (void)received;
    }
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        granted = waiter->granted;
        if (!granted) std::erase(waiters_, waiter);
    }
    if (!granted) co_return std::nullopt;
    Slot slot(this);
    if (client_left) co_return std::nullopt;  // the slot passes on to the next in line
    co_return std::move(slot);
}

std::size_t CommandSlots::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void CommandSlots::release() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
        ++free_;
        return;
    }
    std::shared_ptr<Waiter> next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    next->bell.try_send(boost::system::error_code{});
}

Json ShellResponse::to_json() const {
    Json out;
    out["stdout"] = stdout_text;
    out["stderr"] = stderr_text;
    out["code"] = code;
    return out;
}

std::expected<ShellRequest, std::string> parse_shell_request(std::string_view body) {
    auto parsed = common::json::parse_strict(body);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& object = *parsed;
    if (!object.is_object()) return std::unexpected("invalid type: expected struct ShellRequest");
    ShellRequest request;
    auto cmd = common::json::get_string(object, "cmd");
    if (!cmd) return std::unexpected(cmd.error());
    request.cmd = std::move(*cmd);
    if (auto it = object.find("args"); it != object.end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected("invalid type for `args`: expected a sequence");
        for (const Json& arg : *it) {
            if (!arg.is_string())
                return std::unexpected("invalid type for `args`: expected a string");
            request.args.push_back(arg.get<std::string>());
        }
    }
    auto stdin_text = common::json::optional_string(object, "stdin");
    if (!stdin_text) return std::unexpected(stdin_text.error());
    request.stdin_text = std::move(*stdin_text);
    return request;
}

ShellResponse run_command(const ShellRequest& request, const std::string& working_dir,
                          RunLimits limits) {
    spdlog::info("Running shell command: {} {}", request.cmd, quoted_list(request.args));
    auto failed = [](int error) {
        return ShellResponse{
            .stdout_text = {}, .stderr_text = common::os_error_text(error), .code = -1};
    };

    // A NUL would silently cut the program name or an argument short.
    auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    if (has_nul(request.cmd) || std::ranges::any_of(request.args, has_nul)) {
        return ShellResponse{
            .stdout_text = {}, .stderr_text = "nul byte found in provided data", .code = -1};
    }

    std::optional<Pipe> stdin_pipe;
    Fd stdin_source;
    if (request.stdin_text) {
        auto p = make_pipe();
        if (!p) return failed(p.error());
        stdin_pipe = std::move(*p);
    } else {
        stdin_source = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (stdin_source.get() < 0) return failed(errno);
    }
    auto out_pipe = make_pipe();
    if (!out_pipe) return failed(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return failed(err_pipe.error());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int child_stdin = stdin_pipe ? stdin_pipe->read.get() : stdin_source.get();
    posix_spawn_file_actions_adddup2(&actions, child_stdin, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe->write.get(), STDERR_FILENO);
    // Nothing but the three streams reaches the program, whatever flags the
    // server's other descriptors carry.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.cmd.c_str()));
    for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawn_error =
        ::posix_spawnp(&pid, request.cmd.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error != 0) return failed(spawn_error);
    Child child(pid);

    // The child holds its own copies; the server keeps only its ends.
    out_pipe->write.close_now();
    err_pipe->write.close_now();
    stdin_source.close_now();
    if (stdin_pipe) stdin_pipe->read.close_now();

    Helper<void> writer;
    if (stdin_pipe) {
        writer = start_helper<void>([fd = std::move(stdin_pipe->write),
                                     data = *request.stdin_text](std::stop_token stop) mutable {
            feed_stdin(std::move(fd), std::move(data), stop);
        });
    }
    // Set by a reader that reached the limit; read by this thread and by
    // the readers, all joined before it goes.
    std::atomic<bool> over_limit{false};
    const std::size_t output_limit = limits.output_limit;
    Helper<std::string> out_reader = start_helper<std::string>(
        [fd = std::move(out_pipe->read), output_limit, &over_limit](std::stop_token stop) {
            return drain_pipe(fd.get(), stop, output_limit, over_limit);
        });
    Helper<std::string> err_reader = start_helper<std::string>(
        [fd = std::move(err_pipe->read), output_limit, &over_limit](std::stop_token stop) {
            return drain_pipe(fd.get(), stop, output_limit, over_limit);
        });

    Ending ending = wait_for_end(child, limits.time_limit, over_limit);

    const auto deadline = Clock::now() + limits.pipe_grace;
    settle(writer, deadline);
    settle(out_reader, deadline);
    settle(err_reader, deadline);
    std::string out = collected(out_reader);
    std::string err = collected(err_reader);

    if (ending.timed_out) {
        if (!err.empty()) err.push_back('\n');
        err += fmt::format("Command timed out after {}s and was killed", limits.time_limit.count());
    }
    // A reader may also reach the limit after the program ended on its own.
    const bool truncated = ending.over_limit || over_limit.load();
    if (truncated) {
        if (!err.empty()) err.push_back('\n');
        err += output_limit_marker(limits.output_limit);
    }
    ShellResponse response;
    response.stdout_text = common::unicode::to_valid_utf8_lossy(out);
    if (ending.error) {
        response.stderr_text = common::os_error_text(*ending.error);
        return response;
    }
    response.stderr_text = common::unicode::to_valid_utf8_lossy(err);
    if (!ending.timed_out && !truncated && ending.status && WIFEXITED(*ending.status))
        response.code = WEXITSTATUS(*ending.status);
    return response;
}

http::Task<http::Response> handle_shell(std::shared_ptr<const ServerState> state,
                                        http::Request& request) {
    auto answer = [](int status, const ShellResponse& body) {
        return http::Response::text(status, common::json::to_compact(body.to_json()),
                                    "application/json");
    };
    auto refusal = [&](int status, std::string text) {
        return answer(status,
                      ShellResponse{.stdout_text = {}, .stderr_text = std::move(text), .code = -1});
    };
    if (state->boot_config.read_only) co_return refusal(405, "Read-only mode");
    if (!state->shell.enabled) co_return refusal(405, "Shell commands are disabled");

    if (!request.body_limit || *request.body_limit > kMaxBodySize)
        request.body_limit = kMaxBodySize;
    auto body = co_await request.read_body();
    if (!body) co_return http::body_error_response(body.error());
    auto parsed = parse_shell_request(*body);
    if (!parsed) co_return refusal(400, "Invalid JSON: " + parsed.error());
    if (!state->shell.allows(parsed->cmd))
        co_return refusal(200, "Not allowed, command not in whitelist");

    static CommandSlots running(kMaxRunningCommands);
    auto slot = co_await running.acquire(request.body_reader);
    if (!slot) co_return refusal(503, "The client went away");
    auto job = [command = std::move(*parsed), dir = state->space_path] {
        return run_command(command, dir);
    };
    auto joined = co_await async::run_long_wait(std::move(job));
    if (!joined) co_return refusal(200, blocking_join_error(joined.error()).message());
    if (state->metrics) state->metrics->local_commands.fetch_add(1, std::memory_order_relaxed);
    co_return answer(200, *joined);
}

}  // namespace tw::server::handlers::shell
