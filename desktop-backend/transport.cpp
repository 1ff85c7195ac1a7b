/*
 * Turns messages to the shell into lines on standard output and runs script evaluations over them.
 * An evaluation builds its message, sends it through the writer given to the transport (emit by
 * default) and then blocks on a future that the bridge fulfils. Callers of emit share one writer
 * and its lock, while the evaluations of a transport share its bridge and ready flag. Each
 * evaluation must register with the bridge before it writes and remove its entry before it
 * returns.
 */
#include "desktop-backend/transport.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <limits>
#include <stop_token>

#include "server-common/strict_json.hpp"

namespace tw::backend::transport {

std::expected<void, common::IoError> LineWriter::write(const Json& message) {
    std::string line = common::json::to_compact(message);
    line.push_back('\n');
    // The text is built before the lock is taken, so a large message does not hold up other
    // senders while it is converted.
    std::lock_guard lock(mutex_);
    // One write call per message where the pipe allows it; the descriptor is
    // unbuffered, so a completed write is already flushed to the pipe.
    std::size_t done = 0;
    // A pipe may take fewer bytes than asked: of a 100-byte line with 60 accepted, the next call
    // sends the remaining 40. The lock is held across the loop so that no other line lands in
    // between.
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

// A success whose value is null still carries a result key, so a reply has exactly one of result
// and error.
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

std::uint64_t deadline_ms(std::chrono::system_clock::time_point now,
                          std::chrono::milliseconds limit) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto since_epoch = now.time_since_epoch();
    const std::uint64_t now_ms =
        since_epoch.count() < 0
            ? 0
            : static_cast<std::uint64_t>(duration_cast<milliseconds>(since_epoch).count());
    const std::uint64_t limit_ms =
        limit.count() < 0 ? 0 : static_cast<std::uint64_t>(limit.count());
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The limit is compared with the room left above now_ms because the sum itself could wrap;
    // 1,000 plus 500 gives 1,500.
    return limit_ms > kMax - now_ms ? kMax : now_ms + limit_ms;
}

namespace {

// A wait of `limit`, cut to a span that cannot overflow the clock (a limit of
// centuries means "until answered" to the caller anyway).
std::chrono::milliseconds bounded_wait(std::chrono::milliseconds limit) {
    constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365);
    if (limit.count() < 0) return std::chrono::milliseconds(0);
    return limit > kLongest ? kLongest : limit;
}

// Waits at most `limit` for the answer, giving up once `stop` is requested.
// True when the answer (or the bridge's closing) has arrived.
template <class Answer>
bool answer_arrived(std::future<Answer>& answer, std::chrono::milliseconds limit,
                    const std::stop_token& stop) {
    // A token without a stop source can never fire, so one uninterrupted wait is enough; eval_js
    // takes this path.
    if (!stop.stop_possible())
        return answer.wait_for(bounded_wait(limit)) == std::future_status::ready;
    constexpr std::chrono::milliseconds kStopCheck(50);
    const auto deadline = std::chrono::steady_clock::now() + bounded_wait(limit);
    for (;;) {
        if (stop.stop_requested()) return false;
        const auto left = deadline - std::chrono::steady_clock::now();
        // The token cannot wake a wait on the future, so the wait goes in slices of at most 50 ms:
        // a limit of 120 ms gives about 50, 50 and 20. A deadline already passed gives a slice of
        // zero, which still polls once.
        const auto slice = std::min<std::chrono::steady_clock::duration>(
            std::max<std::chrono::steady_clock::duration>(left, {}), kStopCheck);
        if (answer.wait_for(slice) == std::future_status::ready) return true;
        if (left <= kStopCheck) return false;
    }
}

}  // namespace

PipeTransport::PipeTransport(std::string space, Bridge bridge, Writer writer)
    : space_(std::move(space)), bridge_(std::move(bridge)), writer_(std::move(writer)) {}

tw::server::runtime::RuntimeResult<Json> PipeTransport::eval_js(std::string_view js,
                                                                std::chrono::milliseconds limit) {
    return eval_js_until(js, limit, std::stop_token());
}

tw::server::runtime::RuntimeResult<Json> PipeTransport::eval_js_until(
    std::string_view js, std::chrono::milliseconds limit, std::stop_token stop) {
    using tw::server::runtime::RuntimeError;
    const std::uint64_t request = bridge_.next_request();
    auto answer = bridge_.wait_for_answer(request);
    // The deadline is on the system clock because another process reads it; the local wait is
    // given the limit as a duration and does not depend on this value.
    const std::uint64_t deadline = deadline_ms(std::chrono::system_clock::now(), limit);

    tw::server::runtime::RuntimeResult<Json> outcome = std::unexpected(RuntimeError::timeout());
    if (auto written = writer_(eval_message(request, space_, js, deadline)); !written) {
        outcome = std::unexpected(RuntimeError::transport(written.error().text));
    } else if (answer_arrived(answer, limit, stop)) {
        try {
            auto value = answer.get();
            if (value) {
                outcome = std::move(*value);
            } else {
                outcome = std::unexpected(RuntimeError::transport(std::move(value.error())));
            }
        } catch (const std::future_error&) {
            // The bridge dropped the entry unanswered: it was closed.
            outcome = std::unexpected(RuntimeError::transport("Electron disconnected"));
        }
    }
    bridge_.remove(request);
    // An answer that did arrive is still returned after a stop request; just a failure is
    // replaced, and the ready flag then stays untouched.
    if (stop.stop_requested() && !outcome) {
        // The caller went away: nothing is learnt about the window.
        return std::unexpected(RuntimeError::transport("the caller went away"));
    }
    ready_.store(outcome.has_value());
    return outcome;
}

}  // namespace tw::backend::transport
