/*
 * Runs the backend process from start to exit. It checks the environment, starts the supervisor
 * coroutine on the runtime, and then reads commands line by line from standard input on the
 * calling thread. Each line is parsed and routed: results go to the bridge, commands placed on
 * their own task to the sign-in tasks, and the rest through the queue to the supervisor. End of
 * input, a shutdown command or a closed queue leads to the ordered shutdown, while a startup or
 * read failure becomes a ProcessError, is printed and ends the process without waiting for the
 * supervisor.
 */
#include "desktop-backend/entry.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>

#include "desktop-backend/bridge.hpp"
#include "desktop-backend/command.hpp"
#include "desktop-backend/dashboard.hpp"
#include "desktop-backend/management.hpp"
#include "desktop-backend/sign_in.hpp"
#include "server-common/ascii.hpp"
#include "server-common/unicode.hpp"
#include "server/async/runtime.hpp"

namespace tw::backend {

namespace asio = boost::asio;

namespace {

// The kind name of an errno value.
std::string_view os_kind(int code) {
    // The names appear in the text that ProcessError::render prints, so changing one changes that
    // output. Codes not listed share "Uncategorized"; the number printed beside it still tells
    // them apart.
    switch (code) {
        case ENOENT:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case EEXIST:
            return "AlreadyExists";
        case ENOTDIR:
            return "NotADirectory";
        case EISDIR:
            return "IsADirectory";
        case EROFS:
            return "ReadOnlyFilesystem";
        case ENOSPC:
            return "StorageFull";
        case EDQUOT:
            return "FilesystemQuotaExceeded";
        case ENAMETOOLONG:
            return "InvalidFilename";
        case ELOOP:
            return "FilesystemLoop";
        case EINVAL:
            return "InvalidInput";
        case EPIPE:
            return "BrokenPipe";
        case EINTR:
            return "Interrupted";
        case EAGAIN:
            return "WouldBlock";
        default:
            return "Uncategorized";
    }
}

// Relies on the GNU form of strerror_r, which returns a pointer to the text and may leave the
// buffer unused. Building the string copies the text before the buffer goes away.
std::string os_message(int code) {
    char buffer[256];
    return strerror_r(code, buffer, sizeof buffer);
}

// Non-empty value of an environment variable, bytes as they are.
std::optional<std::string> non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// An unknown command gives false and so goes to the supervisor's queue like an ordinary one.
bool runs_on_own_task(std::string_view command) {
    const dashboard::CommandRow* row = dashboard::find_command(command);
    return row != nullptr && row->placement == dashboard::Placement::OwnTask;
}

// Logs go to standard error; standard output carries pipe messages only.
void log_to_stderr() {
    // spdlog's default logger writes to standard output, so it has to be replaced before anything
    // is logged. Registering the same name twice throws, so this may run once per process.
    auto logger = spdlog::stderr_color_mt("tarnwick");
    spdlog::set_default_logger(std::move(logger));
}

// Bypasses the logger, so the line appears without a timestamp or level.
void write_stderr_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

ProcessError ProcessError::message(std::string text) {
    return ProcessError(Form::Message, {}, std::move(text), 0);
}

// Takes the errno value itself, which the caller must save before another call can overwrite it;
// kind and message are both derived from it here.
ProcessError ProcessError::os(int code) {
    return ProcessError(Form::Os, std::string(os_kind(code)), os_message(code), code);
}

ProcessError ProcessError::custom(std::string_view kind, std::string text) {
    return ProcessError(Form::Custom, std::string(kind), std::move(text), 0);
}

// The doubled braces are fmt's escape for single ones. An ENOENT error on Linux starts with
// "Error: Os { code: 2, kind: NotFound, message: ".
std::string ProcessError::render() const {
    switch (form_) {
        case Form::Message:
            return "Error: " + common::ascii::debug_quoted(text_);
        case Form::Os:
            return fmt::format("Error: Os {{ code: {}, kind: {}, message: {} }}", code_, kind_,
                               common::ascii::debug_quoted(text_));
        case Form::Custom:
            return fmt::format("Error: Custom {{ kind: {}, error: {} }}", kind_,
                               common::ascii::debug_quoted(text_));
    }
    return "Error";
}

// The checks run from cheap to costly, and nothing is created on disk until the path is known to
// be set and absolute. A relative path would depend on the directory the process was started in.
std::expected<void, ProcessError> prepare_app_data() {
    auto data = non_empty_env("TW_APP_DATA");
    if (!data)
        return std::unexpected(
            ProcessError::message("TW_APP_DATA must specify an isolated Electron backend profile"));
    if (!data->starts_with('/'))
        return std::unexpected(ProcessError::message("TW_APP_DATA must be an absolute directory"));
    std::error_code ec;
    std::filesystem::create_directories(*data, ec);
    if (ec) return std::unexpected(ProcessError::os(ec.value()));
    // create_directories accepts an existing path only when it is a directory.
    if (!std::filesystem::is_directory(*data, ec))
        return std::unexpected(ProcessError::os(ec ? ec.value() : EEXIST));
    return {};
}

std::expected<desktop::resources::ResourcePaths, ProcessError> resource_paths_from_env() {
    desktop::resources::ResourcePaths paths;
    const std::pair<const char*, std::string*> variables[] = {
        {"TW_APP_CLIENT_BUNDLE", &paths.client_bundle},
        {"TW_APP_DOCS", &paths.docs},
        {"TW_APP_ASSETS", &paths.assets},
    };
    // Stops at the first variable that is unset or empty. Whether the paths exist is not checked
    // here.
    for (const auto& [name, target] : variables) {
        auto value = non_empty_env(name);
        if (!value)
            return std::unexpected(ProcessError::custom(
                "Other", fmt::format("{} must be configured before startup", name)));
        *target = std::move(*value);
    }
    return paths;
}

// Reads in blocks and keeps what follows the newline for the next call, so nothing else may read
// from the same descriptor. With "ab\ncd" as the whole input, the calls return "ab", then "cd",
// then no value.
std::expected<std::optional<std::string>, ProcessError> LineReader::next_line() {
    std::string line;
    for (;;) {
        if (start_ < end_) {
            const char* begin = buffer_.data() + start_;
            const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
            if (newline != nullptr) {
                // The newline is kept for now, so that a blank line is not mistaken for the end of
                // input by the emptiness check below.
                line.append(begin, static_cast<std::size_t>(newline - begin) + 1);
                start_ += static_cast<std::size_t>(newline - begin) + 1;
                break;
            }
            // No newline in the buffer: the partial line is saved before the next read overwrites
            // the buffer.
            line.append(begin, end_ - start_);
            start_ = end_ = 0;
        }
        if (eof_) break;
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply tried again.
            if (errno == EINTR) continue;
            return std::unexpected(ProcessError::os(errno));
        }
        if (n == 0) {
            eof_ = true;
            continue;
        }
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
    }
    if (line.empty()) return std::optional<std::string>{};
    // Checked on the whole line, since a multi-byte character may be split between two reads.
    if (!common::unicode::is_valid_utf8(line)) {
        return std::unexpected(
            ProcessError::custom("InvalidData", "stream did not contain valid UTF-8"));
    }
    // A carriage return is removed only together with the newline after it; a last line without a
    // newline keeps its own.
    if (line.ends_with('\n')) {
        line.pop_back();
        if (line.ends_with('\r')) line.pop_back();
    }
    return std::optional<std::string>(std::move(line));
}

// Returns the process exit code: 101 when the runtime cannot be built, 1 for a later startup or
// read failure, and 0 after an ordered shutdown.
int run() {
    // A write after the shell closed the pipe must fail with EPIPE, not kill
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    log_to_stderr();

    auto built = tw::server::async::Runtime::build();
    if (!built) {
        write_stderr_line(fmt::format("Failed building the Runtime: {}", built.error()));
        return 101;
    }
    std::unique_ptr<tw::server::async::Runtime> runtime = std::move(*built);

    auto fail = [&runtime](const ProcessError& error) {
        runtime->stop();
        // The process ends at once: the tasks the stop abandoned (the
        // supervisor and its running spaces among them) are not torn down,
        // since tearing a space down waits for connections no worker serves.
        (void)runtime.release();
        write_stderr_line(error.render());
        return 1;
    };

    // Profile folder and resources are settled before the supervisor starts, so a bad environment
    // ends the process before any command is read.
    if (auto data = prepare_app_data(); !data) return fail(data.error());
    auto paths = resource_paths_from_env();
    if (!paths) return fail(paths.error());
    if (auto configured = desktop::resources::configure(*paths); !configured) {
        return fail(ProcessError::custom("Other", configured.error()));
    }

    Bridge bridge;
    auto queue = make_command_queue();
    CommandSender sender = std::move(queue.sender);
    auto supervisor_ended = std::make_shared<std::promise<void>>();
    auto supervisor_done = supervisor_ended->get_future();
    // The strand keeps the supervisor's own steps from running at the same time on several
    // threads. The completion handler ignores the exception pointer, so the future becomes ready
    // however the supervisor ends.
    asio::co_spawn(asio::make_strand(runtime->executor()),
                   management(std::move(queue.receiver), bridge, *runtime),
                   [supervisor_ended](std::exception_ptr) { supervisor_ended->set_value(); });
    SignInTasks sign_ins(runtime->executor());
    LineReader reader(STDIN_FILENO);

    for (;;) {
        auto line = reader.next_line();
        if (!line) {
            // Ends at once: no orderly suspend, the supervisor is not waited for.
            sign_ins.discard();
            sender.release();
            return fail(line.error());
        }
        // No value means standard input was closed, which is handled like a shutdown command; a
        // blank line still reaches the parser.
        if (!*line) break;
        auto command = parse_command(**line);
        if (!command) {
            // A line that cannot be parsed is reported and skipped, so one bad message does not
            // end the process.
            write_stderr_line(fmt::format("Invalid pipe message: {}", command.error()));
            continue;
        }
        // Results skip the queue and go straight to the bridge, so an evaluation waiting for one
        // does not depend on the supervisor reaching it.
        if (auto* result = std::get_if<Command::Result>(&command->value)) {
            bridge.reply(result->request, std::move(result->result), std::move(result->error));
            continue;
        }
        // A dashboard command that runs as a task of its own (the browser
        // sign-in) is started here, beside the supervisor.
        if (auto* dashboard = std::get_if<Command::Dashboard>(&command->value);
            dashboard != nullptr && runs_on_own_task(dashboard->command)) {
            sign_ins.start(dashboard->request, std::move(dashboard->args));
            sign_ins.reap_finished();
            continue;
        }
        // The command is not forwarded; the sequence below sends its own, so all three ways out of
        // the loop share one path.
        if (std::holds_alternative<Command::Shutdown>(command->value)) break;
        // The supervisor is gone: drop the command unanswered and shut down.
        if (!sender.send(std::move(*command))) break;
    }

    // Ordered shutdown: sign-ins first, then every waiting evaluation, then
    // the supervisor drains its queue and suspends every running space.
    sign_ins.abort_all();
    bridge.close();
    (void)sender.send(Command{Command::Shutdown{}});
    sender.release();
    // Blocks this thread until the supervisor has ended. The bridge and the runtime it was given
    // are locals of this function and must not be destroyed earlier.
    supervisor_done.wait();
    std::fflush(stderr);
    return 0;
}

}  // namespace tw::backend
