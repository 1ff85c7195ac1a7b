/*
 * Streams change announcements from a remote server over HTTP and marks the announced paths in the
 * dirty queue. The spawned thread runs a loop that makes one connection at a time and picks its
 * next wait from the outcome. During a transfer libcurl calls back on that same thread: the header
 * callback must see a 200 before the body callback passes bytes to the line reader, which hands
 * each finished line to the event parser. All results leave through the sinks, whose stop flag is
 * also what ends the loop.
 */
#include "desktop-services/sync/remote_events.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "desktop-services/sync/engine.hpp"
#include "server-common/curl_transfer.hpp"
#include "server-common/space/http.hpp"
#include "server-common/strict_json.hpp"
#include "server-common/unicode.hpp"

namespace tw::desktop::sync {

// Takes the time from the caller, so a receipt can be recorded for a moment other than the
// present. The mutex is needed because the sync thread reads the value while the event thread
// writes it.
void SseHealth::record_receipt_at(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    last_ = at;
}

// Forgets the last receipt, so the stream counts as unhealthy at once instead of after the rest of
// the 45 s.
void SseHealth::mark_unhealthy() {
    std::lock_guard lock(mutex_);
    last_.reset();
}

bool SseHealth::healthy_at(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    return last_ && now - *last_ < kFresh;
}

namespace remote_events {

namespace {

using namespace std::chrono_literals;
using common::json::Json;

constexpr std::string_view kThreadName = "sync-remote-events";
// The longest single sleep, and so about the longest a stop request goes unnoticed during a wait.
constexpr std::chrono::milliseconds kSleepSlice{250};
constexpr std::chrono::seconds kNotFoundWait{300};
// Applied before doubling, so the longest back-off is twice this value, 60 s.
constexpr std::chrono::seconds kBackoffCap{30};

// One remote event as the stream carries it. Only the fields sync uses are
// kept; the others are still checked, so a malformed event is refused whole.
struct RemoteFsEvent {
    std::string action;
    std::string name;
    std::int64_t last_modified = 0;
    std::optional<std::string> display_name;
    std::optional<std::string> sha256;  // the revision's hash when its algorithm is "sha256"
};

// An object member that may be absent or null: the object, nothing, or an
// error for another type.
std::expected<const Json*, std::string> optional_object(const Json& object, std::string_view key) {
    // The returned pointer borrows from `object` and is valid only while that document lives. A
    // null pointer is a success that means there is nothing to read, so callers test the expected
    // first and the pointer second.
    auto member = object.find(key);
    if (member == object.end() || member->is_null()) return nullptr;
    if (!member->is_object())
        return std::unexpected(fmt::format("invalid type for `{}`, expected an object", key));
    return &*member;
}

// Checks the fields in turn and returns the first error, so a caller gets a complete event or
// none. The action's value and the path are not judged here; handle_line does that.
std::expected<RemoteFsEvent, std::string> read_event(std::string_view text) {
    namespace json = common::json;
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return std::unexpected("not an object");
    const Json& object = *parsed;
    RemoteFsEvent event;
    auto action = json::get_string(object, "action");
    if (!action) return std::unexpected(action.error());
    auto name = json::get_string(object, "name");
    if (!name) return std::unexpected(name.error());
    // "lastModified" may be absent but not null.
    auto modified = json::optional_i64(object, "lastModified", false);
    if (!modified) return std::unexpected(modified.error());
    event.action = std::move(*action);
    event.name = std::move(*name);
    // An absent time becomes 0, the same value as an announced time of 0.
    event.last_modified = modified->value_or(0);

    auto origin = optional_object(object, "origin");
    if (!origin) return std::unexpected(origin.error());
    if (*origin) {
        // Read only for the check: an origin without a string "kind" makes the whole event
        // invalid.
        if (auto kind = json::get_string(**origin, "kind"); !kind)
            return std::unexpected(kind.error());
        for (const char* key : {"clientId", "source"}) {
            if (auto value = json::optional_string(**origin, key); !value)
                return std::unexpected(value.error());
        }
        auto display = json::optional_string(**origin, "displayName");
        if (!display) return std::unexpected(display.error());
        event.display_name = std::move(*display);
    }

    auto revision = optional_object(object, "revision");
    if (!revision) return std::unexpected(revision.error());
    if (*revision) {
        // Both strings are required once a revision is present, even when the algorithm is one
        // whose hash is then discarded.
        auto algorithm = json::get_string(**revision, "algorithm");
        if (!algorithm) return std::unexpected(algorithm.error());
        auto hash = json::get_string(**revision, "hash");
        if (!hash) return std::unexpected(hash.error());
        for (const char* key : {"size", "lastModified"}) {
            if (auto value = json::get_i64(**revision, key); !value)
                return std::unexpected(value.error());
        }
        // A hash of another algorithm is left out rather than kept, because the queue's origin has
        // no field that says how a hash was made.
        if (*algorithm == "sha256") event.sha256 = std::move(*hash);
    }
    return event;
}

// Reads the body of a 200 answer: splits it into lines (a line feed ends
// one, a carriage return before it is dropped) and hands each to
// handle_line, keeping at most `max_line` bytes of an unfinished line.
class LineReader {
  public:
    // Keeps a reference and a view, so the sinks and the label's string must outlive the reader.
    LineReader(const Sinks& sinks, std::string_view label, std::size_t max_line)
        : sinks_(sinks), label_(label), max_line_(max_line) {}

    // False once the stop flag was seen before a line.
    bool feed(std::string_view bytes) {
        // One call may hold several lines, part of one, or the end of one and the start of the
        // next. With "ab" pending, the bytes "c\nde" complete the line "abc" and leave "de"
        // pending for the next call.
        while (!bytes.empty()) {
            const std::size_t end = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, end);
            // Tested before appending, so the buffer never grows past the limit. The carriage
            // return counts too: with a limit of 65536, a line of 65535 bytes plus its carriage
            // return still fits.
            if (!overlong_ && pending_.size() + piece.size() > max_line_) {
                spdlog::warn("[sync:{}] Dropping a remote event line longer than {} bytes", label_,
                             max_line_);
                // Stays set across calls until the line feed arrives, so the rest of the long line
                // is skipped and the warning is logged once for it.
                overlong_ = true;
                pending_.clear();
                pending_.shrink_to_fit();
            }
            if (!overlong_) pending_.append(piece);
            // No line feed in what is left: the piece is already stored or dropped, and the next
            // call continues the line.
            if (end == std::string_view::npos) return true;
            bytes.remove_prefix(end + 1);
            // Looked at for each finished line, so a large block with many lines does not delay a
            // stop until all are handled.
            if (sinks_.stop.load()) return false;
            if (overlong_) {
                overlong_ = false;
                // The dropped line never reaches handle_line, which would otherwise record the
                // receipt; it still proves that the stream is alive.
                sinks_.health.record_receipt();
                continue;
            }
            // A view into the buffer, so the buffer may be cleared only after handle_line has
            // returned.
            std::string_view line = pending_;
            if (line.ends_with('\r')) line.remove_suffix(1);
            handle_line(line, sinks_, label_);
            pending_.clear();
        }
        return true;
    }

  private:
    const Sinks& sinks_;
    std::string_view label_;
    const std::size_t max_line_;
    std::string pending_;
    bool overlong_ = false;
};

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
    // Borrowed: connect_and_stream owns the handle and keeps it until the transfer is over.
    CURL* easy = nullptr;
    const RemoteEventsConfig& config;
    const Sinks& sinks;
    bool reconnect = false;
    // The final HTTP status, or 0 while no complete response head has been seen.
    long status = 0;
    bool streaming = false;  // a 200 arrived and its body is being read
    LineReader lines;
};

// libcurl passes one header line per call, without a terminating NUL. Only the blank line that
// closes a head is acted on; returning the full size lets the transfer go on.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line != "\r\n" && line != "\n") return size * count;
    // The end of a response head: act on the final status once.
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx head also ends with a blank line; the real answer follows it.
    if (status < 200) return size * count;
    transfer.status = status;
    // The flag keeps a later blank header line from asking for a second full cycle. Headers come
    // before the body, so on a reconnect the full cycle is requested before the first new event is
    // queued.
    if (status == 200 && !transfer.streaming) {
        transfer.streaming = true;
        if (transfer.reconnect) transfer.sinks.queue.mark_full_scan();
        spdlog::info("[sync:{}] Remote event stream connected", transfer.config.label);
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    // The body of any other answer is not read: ending the transfer here
    // keeps an endless error page from holding the thread.
    if (!transfer.streaming) return 0;
    // Accepting fewer bytes than were offered makes libcurl abort the transfer, which is how a
    // stop seen between lines gets out of curl_easy_perform.
    if (!transfer.lines.feed(std::string_view(data, size * count))) return 0;
    return size * count;
}

// Called about once a second, also while nothing arrives: a stop request
// ends an open but silent stream without waiting for its next line.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& transfer = *static_cast<Transfer*>(user);
    // Any value other than 0 makes libcurl abort the transfer.
    return transfer.sinks.stop.load() ? 1 : 0;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// Starting from 1 s, repeated failures give 2, 4, 8, 16, 32 and then 60 s, since 32 s is first cut
// to 30 s. The 300 s wait after a 404 also becomes 60 s when a failure follows it.
std::chrono::milliseconds doubled(std::chrono::milliseconds backoff) {
    return 2 * std::min<std::chrono::milliseconds>(backoff, kBackoffCap);
}

}  // namespace

Options Options::standard() {
    Options options;
    options.sleep = &sleep_interruptible;
    // This call gets no stop flag, so the loop sees a stop only after the sign-in has returned.
    options.authenticate = [](std::string_view url, std::string_view username,
                              std::string_view password) {
        return common::space::http::authenticate_blocking(url, username, password);
    };
    return options;
}

void handle_line(std::string_view line, const Sinks& sinks, std::string_view label) {
    // Comes before any filtering, so blank lines, keep-alive lines and invalid events count as
    // receipts too.
    sinks.health.record_receipt();
    if (!line.starts_with("data: ")) return;
    line.remove_prefix(6);
    if (!common::unicode::is_valid_utf8(line)) {
        spdlog::warn("[sync:{}] Ignoring a remote event that is not valid UTF-8", label);
        return;
    }
    auto event = read_event(line);
    if (!event) {
        spdlog::debug("[sync:{}] Ignoring an invalid remote event: {}", label, event.error());
        return;
    }
    // Needs no usable path, so it is handled before the path check. The event must still have a
    // string "name", because read_event refuses it otherwise.
    if (event->action == "resync") {
        sinks.queue.mark_full_scan();
        return;
    }
    if (event->action != "change" && event->action != "delete") {
        spdlog::debug("[sync] Ignoring unknown remote event action \"{}\"", event->action);
        return;
    }
    if (!engine::is_safe_sync_path(event->name)) {
        // Written as a JSON string, so control characters in the path are escaped and cannot break
        // up the log line.
        spdlog::warn("[sync:{}] Ignoring a remote event for the unsafe path {}", label,
                     common::json::to_compact(Json(event->name)));
        return;
    }
    // Noted before the path is queued, so the name is already there when the sync thread takes the
    // path. It also has to come first because the mark below moves the path out of the event.
    if (event->action == "change" && event->display_name)
        sinks.origins.note(event->name, std::move(*event->display_name));
    // A delete is queued just like a change; the entry does not say which of the two was
    // announced.
    sinks.queue.mark(std::move(event->name),
                     SyncOrigin::remote(std::move(event->sha256), event->last_modified));
}

Outcome connect_and_stream(const RemoteEventsConfig& config, const Sinks& sinks, bool reconnect,
                           const Options& options) {
    if (!common::init_curl_once()) {
        spdlog::debug("[sync:{}] SSE connect error: HTTP library unavailable", config.label);
        return Outcome::Failed;
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        spdlog::debug("[sync:{}] SSE connect error: no HTTP handle", config.label);
        return Outcome::Failed;
    }
    // libcurl keeps only a pointer to this list, so it must live until the transfer has ended.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto append = [&](const std::string& line) {
        // After the first append libcurl returns the same head again. Without the release, reset
        // would free the very list it is about to hold. On failure the result is null and the old
        // list stays owned.
        if (curl_slist* grown = curl_slist_append(headers.get(), line.c_str())) {
            headers.release();
            headers.reset(grown);
        }
    };
    append("Accept: text/event-stream");
    if (config.credential) {
        using Kind = common::space::AuthCredential::Kind;
        if (config.credential->kind == Kind::Bearer)
            append("Authorization: Bearer " + config.credential->value);
        else
            append("Cookie: " + config.credential->value);
    }

    Transfer transfer{.easy = easy.get(),
                      .config = config,
                      .sinks = sinks,
                      .reconnect = reconnect,
                      .lines = LineReader(sinks, config.label, options.max_line_bytes)};
    // Starts zeroed, so an empty first byte later shows that libcurl wrote no message of its own.
    std::array<char, CURL_ERROR_SIZE> error{};
    const std::string url = config.remote_url + "/.events";
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
    common::set_transfer_options(easy.get(), {.error_buffer = error.data(),
                                              .on_header = &on_header,
                                              .header_data = &transfer,
                                              .on_body = &on_body,
                                              .body_data = &transfer,
                                              .headers = headers.get()});
    curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    // Together with the time below, this drops a stream that stays under 1 byte per second for the
    // silence limit, 90 s by default. Keep-alive lines are enough to hold a quiet stream open.
    curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(options.silence_limit.count()));
    // libcurl's progress calls are off by default; without this on_progress would never run and a
    // silent stream would not notice a stop.
    curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &transfer);

    const CURLcode code = curl_easy_perform(easy.get());
    // Once a 200 was seen, the transfer's error code no longer matters: a closed, broken or silent
    // stream all count as ended, so the caller starts again with the short wait.
    if (transfer.streaming || sinks.stop.load()) return Outcome::Ended;
    // With a status at hand the error code is ignored, because on_body deliberately aborts answers
    // other than 200. A 404 with an error page thus still gives NotFound. Only without a status
    // does the code decide.
    if (transfer.status == 0) {
        if (code != CURLE_OK) {
            spdlog::debug("[sync:{}] SSE connect error: {}", config.label,
                          error[0] != '\0' ? error.data() : curl_easy_strerror(code));
            return Outcome::Failed;
        }
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &transfer.status);
    }
    switch (transfer.status) {
        case 401:
        case 403:
            return Outcome::Unauthorized;
        case 404:
            return Outcome::NotFound;
        default:
            spdlog::debug("[sync:{}] SSE unexpected status {}", config.label, transfer.status);
            return Outcome::Failed;
    }
}

void sleep_interruptible(std::chrono::milliseconds duration, const std::atomic<bool>& stop) {
    // A fixed end on the steady clock, so slices that oversleep do not add up and changes of the
    // system time have no effect. A wait of 600 ms sleeps about 250, 250 and 100 ms.
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        if (stop.load()) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, kSleepSlice));
    }
}

void run(RemoteEventsConfig config, const Sinks& sinks, const Options& options) {
    // Doubled before it is used, so the first failure waits 2 s; 1 s is the wait after a stream
    // that was open.
    std::chrono::milliseconds backoff = 1s;
    // Set once a stream has been open and never cleared. Failed attempts before the first stream
    // therefore do not lead to a full-cycle request.
    bool reconnect = false;
    // The last connection came right after a new sign-in, without a wait.
    bool retried_after_sign_in = false;
    bool offline = false;
    while (!sinks.stop.load()) {
        const Outcome outcome = connect_and_stream(config, sinks, reconnect, options);
        if (sinks.stop.load()) break;
        // Reads and clears the flag in one step, so it covers only the connection right after the
        // sign-in. A 401, a good sign-in and another 401 lead to a wait; a 401 after that wait may
        // sign in again.
        const bool after_sign_in = std::exchange(retried_after_sign_in, false);
        switch (outcome) {
            case Outcome::Ended:
                reconnect = true;
                backoff = 1s;
                offline = false;
                break;
            case Outcome::NotFound:
                spdlog::info("[sync:{}] Remote /.events unavailable (404), retrying in 5 min",
                             config.label);
                backoff = kNotFoundWait;
                break;
            case Outcome::Unauthorized:
                if (config.reauth && !after_sign_in) {
                    const common::space::ReAuthInfo& login = *config.reauth;
                    auto token =
                        options.authenticate(config.remote_url, login.username, login.password);
                    if (token) {
                        // Replaces the credential in the thread's own copy of the config, so later
                        // reconnects use the new session too.
                        config.credential = common::space::AuthCredential{
                            common::space::AuthCredential::Kind::Cookie,
                            common::space::http::auth_cookie_header(config.remote_url, *token)};
                        retried_after_sign_in = true;
                        // Skips the wait and the health reset below, and leaves the back-off as it
                        // was.
                        continue;
                    }
                    spdlog::warn("[sync:{}] SSE re-auth failed: {}", config.label, token.error());
                } else if (after_sign_in) {
                    spdlog::warn(
                        "[sync:{}] Remote event stream refused again after a new sign-in; "
                        "retrying later",
                        config.label);
                }
                backoff = doubled(backoff);
                break;
            case Outcome::Failed:
                // Logs only the first failure of a row at this level; an opened stream arms the
                // message again.
                if (!offline) {
                    spdlog::info("[sync:{}] Remote event stream offline; retrying with back-off",
                                 config.label);
                    offline = true;
                }
                backoff = doubled(backoff);
                break;
        }
        // Done before the wait, so the sync thread does not count on a closed stream for up to 45
        // s more.
        sinks.health.mark_unhealthy();
        options.sleep(backoff, sinks.stop);
    }
    // Leaving the loop on a stop skips the reset above, so it is done here for every way out.
    sinks.health.mark_unhealthy();
}

std::expected<std::thread, std::string> spawn_remote_events(RemoteEventsConfig config,
                                                            std::shared_ptr<DirtyQueue> queue,
                                                            std::shared_ptr<OriginTracker> origins,
                                                            std::shared_ptr<SseHealth> health,
                                                            std::shared_ptr<std::atomic<bool>> stop,
                                                            Options options) {
    try {
        // The lambda owns the shared pointers, which keeps the references in Sinks valid for the
        // whole run. It is mutable so that the config can be moved on into run. The caller must
        // join or detach the returned thread before destroying it.
        return std::thread([config = std::move(config), queue = std::move(queue),
                            origins = std::move(origins), health = std::move(health),
                            stop = std::move(stop), options = std::move(options)]() mutable {
            // Linux keeps 15 bytes of a thread's name; logs carry the full one.
            const std::string os_name(kThreadName.substr(0, 15));
            pthread_setname_np(pthread_self(), os_name.c_str());
            // Copied because the config is moved into run, while the last log line still needs the
            // label.
            const std::string label = config.label;
            spdlog::debug("[sync:{}] {} started", label, kThreadName);
            const Sinks sinks{*queue, *origins, *health, *stop};
            run(std::move(config), sinks, options);
            spdlog::debug("[sync:{}] {} ended", label, kThreadName);
        });
    } catch (const std::system_error&) {
        return std::unexpected(std::string("failed to spawn remote events thread"));
    }
}

}  // namespace remote_events

}  // namespace tw::desktop::sync
