/*
 * Runs git as a child process and returns its output, its exit status or an error text. command()
 * assembles arguments and environment, output() spawns the child in a process group of its own and
 * collects both pipes on threads under one time limit, and the run and check functions turn the
 * exit status into a result or git's own error message. OutputStream instead hands out stdout
 * piece by piece, and the caller must read to the empty last piece to learn whether git succeeded.
 * These entry points first ask available(), which shares one cached probe result across the
 * process; command() and output() do not ask.
 */
#include "server/revisions/git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "server-common/ascii.hpp"
#include "server-common/fd.hpp"
#include "server-common/spawn.hpp"
#include "server-common/types.hpp"
#include "server-common/unicode.hpp"
#include "server/revisions/transport.hpp"

extern char** environ;

namespace tw::server::revisions::git {

namespace {

using Clock = std::chrono::steady_clock;

// Names of control entries: they steer this program, and command() drops them both from the
// inherited environment and from the caller's list, so the git it describes does not receive them.
constexpr std::string_view kNoHooks = "TW_GIT_NO_HOOKS";
constexpr std::string_view kManagedPrefix = "TW_MANAGED_";
// A caller that sets this to exactly "ssh" also makes command() remove the inherited variables in
// kScrubbed.
constexpr std::string_view kAllowProtocol = "GIT_ALLOW_PROTOCOL";
constexpr std::string_view kNotInstalled = "git is not installed";
// Polling only covers the gap between the pipes closing and the child being reaped, so a short
// interval costs little.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

// Inherited variables that could point git at other programs, other
// repositories or other configuration; removed before an ssh-only run.
constexpr std::array<std::string_view, 9> kScrubbed = {
    "GIT_CONFIG_PARAMETERS", "GIT_SSH",        "GIT_PROXY_COMMAND",
    "SSH_ASKPASS",           "GIT_ASKPASS",    "GIT_COMMON_DIR",
    "GIT_WORK_TREE",         "GIT_INDEX_FILE", "GIT_ALTERNATE_OBJECT_DIRECTORIES"};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Overwrites the first entry of that name or appends a new one, so the later of two calls for a
// name wins.
void env_set(EnvPairs& env, std::string_view name, std::string_view value) {
    for (auto& [n, v] : env) {
        if (n == name) {
            v = value;
            return;
        }
    }
    env.emplace_back(name, value);
}

// Removes every entry of the name, duplicates included, whereas env_set changes only the first it
// finds.
void env_remove(EnvPairs& env, std::string_view name) {
    std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
}

// The value must match as a whole: a list such as "ssh:https" does not count as "ssh".
bool has_entry(const EnvList& env, std::string_view name, std::string_view value) {
    return std::ranges::any_of(env,
                               [&](const auto& e) { return e.first == name && e.second == value; });
}

// Git may echo raw path bytes, so the text is made valid UTF-8 before trimming. A git that failed
// without writing anything gives an empty error text.
std::string trimmed_error(std::string_view bytes) {
    return std::string(common::ascii::trim(common::unicode::to_valid_utf8_lossy(bytes)));
}

using Fd = common::UniqueFd;

// argv/envp arrays pointing into strings that outlive the spawn.
std::vector<char*> c_array(std::vector<std::string>& items) {
    // A short string may keep its characters inside the string object itself, so `items` must be
    // complete before this call: growing it afterwards could move the strings and leave these
    // pointers dangling. The closing null entry is how exec finds the end of the array.
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& item : items) out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

// Reads a pipe to its end on a thread of its own; the descriptor is closed
// when the reader is done. The caller joins the thread once the result is in;
// a caller that gives up (time-out) detaches it instead, and it ends when the
// last writer of the pipe is gone.
class Reader {
  public:
    // Past `max` bytes the reader stops with kOutputTooLarge and closes the
    // pipe, which ends a child that goes on writing.
    Reader(int fd, std::string_view failure, std::optional<std::size_t> max = std::nullopt) {
        std::promise<Result<std::string>> promise;
        result_ = promise.get_future();
        // The thread owns the promise and its copies of the arguments and never touches the
        // Reader, which is why a detached thread may outlive it. `failure` is only a view, so its
        // text must outlive the thread; string literals do.
        auto read_all = [fd, failure, max, promise = std::move(promise)]() mutable {
            Fd owned(fd);
            try {
                std::string data;
                std::array<char, 65536> buffer;
                for (;;) {
                    ssize_t n = ::read(fd, buffer.data(), buffer.size());
                    if (n > 0) {
                        data.append(buffer.data(), static_cast<std::size_t>(n));
                        // Checked after appending, so up to one buffer more than `max` may be held
                        // for a moment. Exactly `max` bytes are accepted: with a limit of 10, 10
                        // bytes pass and 11 fail.
                        if (max && data.size() > *max) {
                            promise.set_value(std::unexpected(std::string(kOutputTooLarge)));
                            return;
                        }
                    } else if (n == 0) {
                        // End of file comes only when every write end is closed, including copies
                        // inherited by programs that git started.
                        break;
                    } else if (errno != EINTR) {
                        promise.set_value(std::unexpected(common::os_error_text(errno)));
                        return;
                    }
                }
                promise.set_value(std::move(data));
            } catch (...) {
                // An exception leaving a thread function would terminate the whole process, so a
                // failure such as running out of memory becomes an ordinary error result.
                promise.set_value(std::unexpected(std::string(failure)));
            }
        };
        // If the thread cannot start, the lambda body never ran and no Fd owns the descriptor yet,
        // so it is closed here by hand.
        try {
            thread_ = std::thread(std::move(read_all));
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    ~Reader() {
        // Destroying a joinable std::thread terminates the process; this covers callers that leave
        // without take().
        if (thread_.joinable()) thread_.detach();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool ready_by(Clock::time_point deadline) const {
        return result_.wait_until(deadline) == std::future_status::ready;
    }
    // Only once ready_by() answered true.
    Result<std::string> take() {
        // The promise is already set, so the join waits only for the thread to finish and close
        // its pipe. The future can be read once, so take() may be called only once.
        thread_.join();
        return result_.get();
    }

  private:
    std::future<Result<std::string>> result_;
    std::thread thread_;
};

// Feeds `input` to a pipe on a thread of its own and closes it. SIGPIPE is
// blocked on that thread, so a child that stops reading gives EPIPE, which
// counts as done: the child's own exit status tells what happened. The thread
// is detached: it ends once the bytes are written or the last reader of the
// pipe is gone, so a caller that gives up never waits for it.
std::future<Result<void>> start_writer(int fd, std::string input) {
    std::promise<Result<void>> promise;
    auto future = promise.get_future();
    std::thread([fd, input = std::move(input), promise = std::move(promise)]() mutable {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        Fd owned(fd);
        const int error = common::write_all(fd, input);
        // Closing is what gives the child its end of input. It comes before the promise is set, so
        // a ready future means the pipe is already closed here.
        owned.close_now();
        if (error != 0 && error != EPIPE) {
            promise.set_value(std::unexpected(common::os_error_text(error)));
        } else {
            promise.set_value({});
        }
    }).detach();
    return future;
}

// Ends the child's whole process group and reaps the child.
void kill_group_and_reap(pid_t pid) {
    ::killpg(pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // This wait has no limit of its own, but SIGKILL cannot be ignored by the child. Reaping
    // prevents a zombie and frees the pid for reuse, so callers must not signal it afterwards.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
    }
}

// Gives -1 when the headers or the running kernel lack the call; wait_a_moment then falls back to
// plain sleeping.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Sleeps until the child may have changed state: at most one poll interval,
// and no longer than that once it exits when a process descriptor is at hand.
void wait_a_moment(int pidfd) {
    // A process descriptor becomes readable when the process ends, so poll returns early. Its
    // result is ignored because the caller asks waitid again in any case.
    if (pidfd >= 0) {
        pollfd entry{.fd = pidfd, .events = POLLIN, .revents = 0};
        ::poll(&entry, 1, static_cast<int>(kPollInterval.count()));
    } else {
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::atomic<int> g_available{-1};  // -1 unknown, 0 false, 1 true
std::mutex g_available_mutex;

}  // namespace

// The records are views into `output`, which the caller must keep alive. Empty records are skipped
// and a last one without a terminator is kept: "a", NUL, NUL, "b" gives "a" and "b".
std::vector<std::string_view> nul_records(std::string_view output) {
    std::vector<std::string_view> records;
    while (!output.empty()) {
        auto end = output.find('\0');
        auto record = output.substr(0, end);
        if (!record.empty()) records.push_back(record);
        // Without the test for npos, end + 1 would wrap to 0, nothing would be removed and the
        // loop would never end.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    }
    return records;
}

bool is_control_entry(std::string_view name) {
    return name == kNoHooks || name.starts_with(kManagedPrefix);
}

// Looks at the first argument only, so callers must put the subcommand first; an option in front
// of it makes the command count as local.
bool is_network_command(const std::vector<std::string>& args) {
    return !args.empty() &&
           (args.front() == "fetch" || args.front() == "push" || args.front() == "ls-remote");
}

// Settings given with -c take precedence over the configuration files, so a repository cannot
// switch its hooks, a file monitor program or the ext transport back on.
std::vector<std::string> pinned_settings(bool network) {
    std::vector<std::string> out = {"-c", "core.fsmonitor=false",
                                    "-c", "core.hooksPath=/dev/null",
                                    "-c", "protocol.ext.allow=never"};
    if (!network) {
        // A local command reaches no remote: a promisor remote named in the
        // repository's configuration could otherwise fetch missing objects
        // through a transport of its choice.
        out.insert(out.end(), {"-c", "protocol.allow=never", "-c", "core.sshCommand=ssh"});
    }
    return out;
}

Command command(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                const EnvList& env) {
    Command cmd;
    cmd.args = {"-C", cwd.string()};
    // "git config" runs no program and must answer the repository's own
    // values, not the pinned ones.
    if (args.empty() || args.front() != "config") {
        auto pinned = pinned_settings(is_network_command(args));
        cmd.args.insert(cmd.args.end(), pinned.begin(), pinned.end());
    }
    // Git accepts -C and -c as global options only before the subcommand, so the caller's
    // arguments go last.
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());

    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        auto name = text.substr(0, eq);
        if (is_control_entry(name)) continue;
        cmd.env.emplace_back(name, text.substr(eq + 1));
    }
    // A credential prompt would have nobody to answer it and would block until the time limit.
    // Without optional locks, read-only commands such as status do not take the index lock just to
    // refresh it.
    env_set(cmd.env, "GIT_TERMINAL_PROMPT", "0");
    env_set(cmd.env, "GIT_OPTIONAL_LOCKS", "0");
    // The C locale keeps git's messages untranslated, so error texts do not depend on the user's
    // language.
    env_set(cmd.env, "LC_ALL", "C");
    env_set(cmd.env, "LANG", "C");
    // Runs before the caller's entries are added, so only inherited values are dropped; a caller
    // can still set one of these names itself.
    if (has_entry(env, kAllowProtocol, "ssh")) {
        for (auto name : kScrubbed) env_remove(cmd.env, name);
    }
    // Applied last, so the caller's values win over both the inherited ones and the defaults set
    // above.
    for (const auto& [name, value] : env) {
        if (!is_control_entry(name)) env_set(cmd.env, name, value);
    }
    return cmd;
}

// An error here means that git could not be run, fed or read, or ran out of time. A git that exits
// with a failure code or dies from a signal still gives an Output, which the caller must judge.
Result<Output> output(const Command& command, std::chrono::nanoseconds limit,
                      std::optional<std::string> input) {
    int in_pipe[2] = {-1, -1};
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps these descriptors out of children that other threads spawn at the same
    // moment; a stray copy of a write end would hold back the end of file the readers wait for.
    if (input && ::pipe2(in_pipe, O_CLOEXEC) != 0)
        return std::unexpected("failed to run git: " + common::os_error_text(errno));
    Fd in_read(in_pipe[0]), in_write(in_pipe[1]);
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return std::unexpected("failed to run git: " + common::os_error_text(errno));
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
        return std::unexpected("failed to run git: " + common::os_error_text(errno));
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    std::vector<std::string> argv_items;
    argv_items.reserve(command.args.size() + 1);
    argv_items.push_back(command.program);
    argv_items.insert(argv_items.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_items;
    env_items.reserve(command.env.size());
    for (const auto& [name, value] : command.env) env_items.push_back(name + "=" + value);
    auto argv = c_array(argv_items);
    auto envp = c_array(env_items);

    // A group of its own lets a time-out end the helpers git started, such as ssh, together with
    // git.
    const common::SpawnAttr attr(common::SpawnAttr::Detach::ProcessGroup);
    const common::SpawnFileActions actions(in_read.get(), out_write.get(), err_write.get());
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, command.program.c_str(), actions.get(), attr.get(), argv.data(),
                            envp.data());
    if (rc != 0) return std::unexpected("failed to run git: " + common::os_error_text(rc));
    // The child has its own copies now. An open out_write or err_write here would keep the readers
    // from ever seeing the end, and an open in_read would keep the writer from getting EPIPE.
    in_read.close_now();
    out_write.close_now();
    err_write.close_now();
    auto start = Clock::now();
    Fd pidfd(open_pidfd(pid));

    std::optional<std::future<Result<void>>> writer;
    std::optional<Reader> out_reader;
    std::optional<Reader> err_reader;
    // Each release() passes the descriptor to its thread. If a thread cannot be started, the child
    // must be killed and reaped here, as nobody else would; a Reader that already runs detaches
    // when it is destroyed.
    try {
        if (input) writer = start_writer(in_write.release(), std::move(*input));
        // Only stdout is held to max_output; stderr is collected without a limit.
        out_reader.emplace(out_read.release(), "git output reader failed", command.max_output);
        err_reader.emplace(err_read.release(), "git error reader failed");
    } catch (const std::system_error& e) {
        kill_group_and_reap(pid);
        return std::unexpected(std::string("failed to start git reader: ") + e.what());
    }

    // The readers finish when the child (and whatever it started) closes the
    // pipes, normally as it exits; waiting on them first costs the caller no
    // extra wake-up. Every wait ends at the deadline.
    auto deadline = start + limit;
    for (auto* reader : {&out_reader, &err_reader}) {
        if (!(*reader)->ready_by(deadline)) {
            kill_group_and_reap(pid);
            return std::unexpected("git operation timed out");
        }
    }

    // A child can close its pipes and go on running, so its exit is polled without blocking, under
    // the same limit.
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
            if (errno == EINTR) continue;
            return std::unexpected(common::os_error_text(errno));
        }
        // With WNOHANG, waitid also answers 0 while the child still runs, and only si_pid tells
        // the cases apart. That is why `info` starts zeroed on each pass.
        if (info.si_pid != 0) {
            Output result;
            if (info.si_code == CLD_EXITED) {
                result.exit_code = info.si_status;
            } else {
                result.signal = info.si_status;
            }
            // Both readers were found ready above, so neither call blocks for long. Both are taken
            // before either error is returned, so both threads are joined.
            auto out = out_reader->take();
            auto err = err_reader->take();
            // Reader errors come before the exit status: a child cut off by the output limit may
            // die from the closed pipe, and the caller should hear the cause.
            if (!out) return std::unexpected(std::move(out.error()));
            if (!err) return std::unexpected(std::move(err.error()));
            result.out = std::move(*out);
            result.err = std::move(*err);
            if (writer) {
                // The child is gone; the writer ends at once unless something
                // it started still holds the pipe without reading it.
                if (writer->wait_until(deadline) != std::future_status::ready) {
                    ::killpg(pid, SIGKILL);
                    return std::unexpected("git operation timed out");
                }
                auto written = writer->get();
                // A failed write matters only when git claims success; otherwise its exit status
                // and stderr explain more.
                if (!written && result.success())
                    return std::unexpected(std::move(written.error()));
            }
            return result;
        }
        if (Clock::now() - start > limit) {
            kill_group_and_reap(pid);
            return std::unexpected("git operation timed out");
        }
        wait_a_moment(pidfd.get());
    }
}

Result<std::string> run_bytes_with_timeout(const std::filesystem::path& cwd,
                                           const std::vector<std::string>& args, const EnvList& env,
                                           std::chrono::nanoseconds limit,
                                           std::optional<std::size_t> max_output) {
    if (!available()) return std::unexpected(std::string(kNotInstalled));
    auto managed = std::ranges::find_if(
        env, [](const auto& e) { return e.first == "TW_MANAGED_DESTINATION"; });
    // Both conditions are needed: a local command with the same entries takes the plain path
    // below, where command() strips the control entries.
    if (managed != env.end() && is_network_command(args)) {
        // A managed network operation runs only through its checked
        // transport, which is removed again on every path out of here.
        auto transport = ManagedTransport::prepare(cwd, args, env);
        if (!transport) return std::unexpected(std::move(transport.error()));
        auto result = output(command(cwd, args, transport->env()), limit);
        if (!result) return std::unexpected(std::move(result.error()));
        if (!result->success()) return std::unexpected(trimmed_error(result->err));
        // The output is handed over only when finish() succeeds too, even though git itself has
        // already succeeded.
        auto finished = transport->finish();
        if (!finished) return std::unexpected(std::move(finished.error()));
        return std::move(result->out);
    }
    auto cmd = command(cwd, args, env);
    cmd.max_output = max_output;
    auto result = output(cmd, limit);
    if (!result) return std::unexpected(std::move(result.error()));
    if (!result->success()) return std::unexpected(trimmed_error(result->err));
    return std::move(result->out);
}

// The conversion replaces invalid bytes, so output that must stay exact, such as file contents,
// belongs to run_bytes_with_timeout.
Result<std::string> run_with_timeout(const std::filesystem::path& cwd,
                                     const std::vector<std::string>& args, const EnvList& env,
                                     std::chrono::nanoseconds limit,
                                     std::optional<std::size_t> max_output) {
    auto bytes = run_bytes_with_timeout(cwd, args, env, limit, max_output);
    if (!bytes) return bytes;
    return common::unicode::to_valid_utf8_lossy(*bytes);
}

Result<std::string> run_diff(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                             std::optional<std::size_t> max_output) {
    if (!available()) return std::unexpected(std::string(kNotInstalled));
    auto cmd = command(cwd, args, {});
    cmd.max_output = max_output;
    auto result = output(cmd, kDefaultTimeout);
    if (!result) return std::unexpected(std::move(result.error()));
    // Diff commands can use exit code 1 for "there are differences", which is a result and not a
    // failure. The signal is tested as well because a killed git never set exit_code.
    if (result->signal == 0 && (result->exit_code == 0 || result->exit_code == 1)) {
        return common::unicode::to_valid_utf8_lossy(result->out);
    }
    return std::unexpected(trimmed_error(result->err));
}

// For commands that answer through their exit code; stdout is ignored. With false_code 1, exit 0
// gives true, 1 gives false, and 128 or death by a signal gives an error with git's message.
Result<bool> check(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                   int false_code) {
    if (!available()) return std::unexpected(std::string(kNotInstalled));
    auto result = output(command(cwd, args, {}), kDefaultTimeout);
    if (!result) return std::unexpected(std::move(result.error()));
    if (result->success()) return true;
    if (result->signal == 0 && result->exit_code == false_code) return false;
    return std::unexpected(trimmed_error(result->err));
}

// The child gets no input and its stderr is discarded, so a later failure carries no detail. No
// time limit applies: the caller sets the pace and ends the child early by destroying the stream.
Result<std::unique_ptr<OutputStream>> OutputStream::start(const std::filesystem::path& cwd,
                                                          const std::vector<std::string>& args) {
    if (!available()) return std::unexpected(std::string(kNotInstalled));
    const Command cmd = command(cwd, args, {});
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return std::unexpected("failed to run git: " + common::os_error_text(errno));
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    std::vector<std::string> argv_items = {cmd.program};
    argv_items.insert(argv_items.end(), cmd.args.begin(), cmd.args.end());
    std::vector<std::string> env_items;
    for (const auto& [name, value] : cmd.env) env_items.push_back(name + "=" + value);
    auto argv = c_array(argv_items);
    auto envp = c_array(env_items);
    const common::SpawnAttr attr(common::SpawnAttr::Detach::ProcessGroup);
    const common::SpawnFileActions actions(common::SpawnFileActions::kNull, out_write.get(),
                                           common::SpawnFileActions::kNull);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, cmd.program.c_str(), actions.get(), attr.get(), argv.data(),
                            envp.data());
    if (rc != 0) return std::unexpected("failed to run git: " + common::os_error_text(rc));
    // The parent's write end closes as this returns, which leaves the child's side as the only
    // writer and lets read() see the end.
    return std::unique_ptr<OutputStream>(new OutputStream(pid, out_read.release()));
}

OutputStream::~OutputStream() {
    ::close(fd_);
    // A stream dropped halfway kills git instead of waiting for it. Once reaped, the pid may
    // belong to another process and must not be signalled.
    if (!reaped_) kill_group_and_reap(pid_);
}

// Fills the piece up to `max`, so a shorter one means the output has ended. `max` must be above 0:
// with 0 nothing is read and the call goes straight to waiting for git's exit.
Result<std::string> OutputStream::read(std::size_t max) {
    std::string piece(max, '\0');
    std::size_t filled = 0;
    while (filled < max) {
        ssize_t n = ::read(fd_, piece.data() + filled, max - filled);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return std::unexpected(common::os_error_text(errno));
        }
    }
    piece.resize(filled);
    // The exit status is checked only by the call that finds nothing more to read. With 10 bytes
    // of output and `max` 4, the pieces are 4, 4 and 2 bytes, and the fourth call returns an empty
    // piece or the error.
    if (filled > 0 || reaped_) return piece;
    // The output has ended: it is complete only when git exited cleanly.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) < 0 && errno == EINTR) {
    }
    // Set before the status is judged, so the destructor does not signal the pid again. A failure
    // is therefore reported once; later calls give an empty piece.
    reaped_ = true;
    if (info.si_code != CLD_EXITED || info.si_status != 0)
        return std::unexpected(std::string("git failed"));
    return piece;
}

// Takes the first regular file called "git" on PATH and runs it with --version. Finding the file
// is not enough: it must start and exit with 0.
bool probe() {
    const char* path_var = std::getenv("PATH");
    if (path_var == nullptr) return false;
    std::string_view rest(path_var);
    std::optional<std::filesystem::path> found;
    for (;;) {
        auto colon = rest.find(':');
        std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "git";
        std::error_code ec;
        // The error_code overload treats a directory that cannot be examined as having no git,
        // where the other overload would throw.
        if (std::filesystem::is_regular_file(candidate, ec)) {
            found = candidate;
            break;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (!found) return false;

    std::vector<std::string> argv_items = {found->string(), "--version"};
    auto argv = c_array(argv_items);
    const common::SpawnAttr attr(common::SpawnAttr::Detach::ProcessGroup);
    const common::SpawnFileActions actions(common::SpawnFileActions::kNull,
                                           common::SpawnFileActions::kNull,
                                           common::SpawnFileActions::kNull);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv_items[0].c_str(), actions.get(), attr.get(), argv.data(),
                      environ) != 0)
        return false;
    int status = 0;
    // A signal may interrupt the wait, so only other errors give up.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool available() {
    int known = g_available.load(std::memory_order_acquire);
    // Once the answer is known, callers return here without touching the mutex.
    if (known >= 0) return known == 1;
    std::lock_guard lock(g_available_mutex);
    // Read again under the lock, because another thread may have finished the probe while this one
    // waited; so simultaneous first callers start git only once.
    known = g_available.load(std::memory_order_relaxed);
    if (known < 0) {
        // A negative answer is cached as well: a git installed later goes unnoticed until
        // override_available clears the value.
        known = probe() ? 1 : 0;
        g_available.store(known, std::memory_order_release);
    }
    return known == 1;
}

void override_available(std::optional<bool> value) {
    // Waits for a probe in progress, whose result would otherwise overwrite the value set here.
    // Passing nullopt stores -1, so the next available() probes again.
    std::lock_guard lock(g_available_mutex);
    g_available.store(value ? (*value ? 1 : 0) : -1, std::memory_order_release);
}

}  // namespace tw::server::revisions::git
