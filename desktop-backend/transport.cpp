#include "desktop-backend/transport.hpp"

#include <unistd.h>

#include <cerrno>

#include "server-common/strict_json.hpp"

namespace tw::backend::transport {

std::expected<void, common::IoError> LineWriter::write(const Json& message) {
    std::string line = common::json::to_compact(message);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    // One write call per message where the pipe allows it; the descriptor is
    // unbuffered, so a completed write is already flushed to the pipe.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(common::IoError::from_errno(errno));
        }
        if (n == 0) {
            return std::unexpected(common::IoError::custom(common::IoErrorKind::Other,
                                                           "failed to write whole buffer"));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, common::IoError> emit(const Json& message) {
    static LineWriter stdout_writer(STDOUT_FILENO);
    return stdout_writer.write(message);
}

Json reply_message(std::uint64_t request, const Outcome& outcome) {
    Json message = Json::object();
    message["type"] = "reply";
    message["request"] = request;
    if (outcome) {
        message["result"] = *outcome;
    } else {
        message["error"] = outcome.error();
    }
    return message;
}

Json eval_message(std::uint64_t request, std::string_view space, std::string_view js,
                  std::uint64_t deadline_ms) {
    Json message = Json::object();
    message["type"] = "eval";
    message["request"] = request;
    message["space"] = space;
    message["js"] = js;
    message["deadline_ms"] = deadline_ms;
    return message;
}

Json event_message(std::string_view event, Json payload) {
    Json message = Json::object();
    message["type"] = "event";
    message["event"] = event;
    message["payload"] = std::move(payload);
    return message;
}

Json new_window_message(std::string_view space, std::string_view path) {
    Json message = Json::object();
    message["type"] = "new_window";
    message["space"] = space;
    message["path"] = path;
    return message;
}

void reply(std::uint64_t request, const Outcome& outcome) {
    (void)emit(reply_message(request, outcome));
}

}  // namespace tw::backend::transport
