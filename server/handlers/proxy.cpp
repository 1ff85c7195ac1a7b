#include "server/handlers/proxy.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server-common/ascii.hpp"
#include "server-common/curl_transfer.hpp"
#include "server/state.hpp"

namespace tw::server::handlers::proxy {

namespace {

namespace asio = boost::asio;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The remote side is paused while this much of its body waits for the
// caller, and resumed once the caller has taken it down to the low mark.
constexpr std::size_t kDownloadHighWater = 1024 * 1024;
constexpr std::size_t kDownloadLowWater = 256 * 1024;
// At most this much of the caller's body is read ahead of the remote side.
constexpr std::size_t kUploadBuffer = 1024 * 1024;
constexpr long kMaxRedirects = 10;

const std::regex& localhost_pattern() {
    static const std::regex pattern(
        std::string(R"(^(?:localhost|127\.0\.0\.1|\d+\.\d+\.\d+\.\d+|)") +
        std::regex_replace(std::string(kContainerHostAlias), std::regex(R"(\.)"), R"(\.)") + ")");
    return pattern;
}

using http::is_header_name;
using http::is_safe_header_value;

// Headers that frame the message or the connection. The client builds them
// from the body it sends and from its own connection; taken from a caller
// they would let one request redraw the boundaries of the next on a shared
// upstream connection.
bool is_framing_header(std::string_view lower_name) {
    static constexpr std::string_view kFraming[] = {
        "content-length", "transfer-encoding", "connection", "keep-alive", "te",
        "trailer",        "upgrade",           "host",
    };
    return lower_name.starts_with("proxy-") ||
           std::ranges::find(kFraming, lower_name) != std::end(kFraming);
}

// The headers of one response of a transfer (a redirect, an informational
// answer, or the final one).
struct HeaderBlock {
    long status = 0;
    HeaderList fields;
};

// Wakes the task waiting on a transfer, from any thread; a wake-up that
// arrives while nobody waits is kept (one at most).
using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One proxied request, shared between the request task (and later its
// response stream) and the client thread. The curl handle is used by the
// client thread only once the transfer is started; everything else is
// guarded by `mutex`. The doorbell belongs to the request side
// (TransferHandle), so that the transfer never touches the request's
// executor after the request side is gone.
class Transfer {
  public:
    Transfer() = default;
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
        if (url) curl_url_cleanup(url);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy = nullptr;
    CURLU* url = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    HeaderBlock receiving;  // client thread only

    std::mutex mutex;
    std::optional<HeaderBlock> head;  // the final response's head
    std::deque<std::string> body;
    std::size_t body_bytes = 0;
    bool receive_paused = false;
    std::deque<std::string> upload;
    std::size_t upload_bytes = 0;
    bool upload_ended = false;
    bool send_paused = false;
    bool finished = false;
    std::optional<std::string> error;
    // The request side's doorbell; null once the request side is gone.
    Doorbell* bell = nullptr;

    // With `mutex` held.
    bool detached() const { return bell == nullptr; }
    void ring() {
        if (bell) bell->try_send(boost::system::error_code{});
    }
};

std::string describe(CURLcode code, const Transfer& transfer) {
    std::string text = curl_easy_strerror(code);
    if (transfer.error_buffer[0] != '\0') text += fmt::format(": {}", transfer.error_buffer);
    return text;
}

// The process-wide HTTP client of the proxy: one thread driving a curl multi
// handle, which keeps the connection cache shared by all transfers. Created
// on first use; at process exit it abandons what is still running and joins
// its thread.
class ProxyClient {
  public:
    static ProxyClient& shared() {
        static ProxyClient client;
        return client;
    }

    void start(std::shared_ptr<Transfer> transfer) { submit(Op::Start, std::move(transfer)); }
    // Lifts the pauses the request task has cleared.
    void resume(std::shared_ptr<Transfer> transfer) { submit(Op::Resume, std::move(transfer)); }
    void cancel(std::shared_ptr<Transfer> transfer) { submit(Op::Cancel, std::move(transfer)); }

  private:
    enum class Op { Start, Resume, Cancel };
    struct Command {
        Op op;
        std::shared_ptr<Transfer> transfer;
    };

    ProxyClient() {
        (void)common::init_curl_once();
        multi_ = curl_multi_init();
        thread_ = std::thread([this] { run(); });
    }
    ~ProxyClient() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        thread_.join();
        for (auto& [easy, transfer] : active_) curl_multi_remove_handle(multi_, easy);
        active_.clear();
        curl_multi_cleanup(multi_);
    }

    void submit(Op op, std::shared_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back({op, std::move(transfer)});
        }
        curl_multi_wakeup(multi_);
    }

    void run() {
        pthread_setname_np(pthread_self(), "tw-proxy-client");
        for (;;) {
            std::vector<Command> batch;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                batch.swap(commands_);
            }
            for (Command& command : batch) apply(command);
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg == CURLMSG_DONE)
                    finish(message->easy_handle, message->data.result);
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    void apply(Command& command) {
        Transfer& transfer = *command.transfer;
        switch (command.op) {
            case Op::Start:
                if (CURLMcode code = curl_multi_add_handle(multi_, transfer.easy);
                    code != CURLM_OK) {
                    std::lock_guard lock(transfer.mutex);
                    transfer.finished = true;
                    transfer.error = curl_multi_strerror(code);
                    transfer.ring();
                    return;
                }
                active_.emplace(transfer.easy, command.transfer);
                return;
            case Op::Resume: {
                if (!active_.contains(transfer.easy)) return;
                int mask = CURLPAUSE_CONT;
                {
                    std::lock_guard lock(transfer.mutex);
                    if (transfer.receive_paused) mask |= CURLPAUSE_RECV;
                    if (transfer.send_paused) mask |= CURLPAUSE_SEND;
                }
                curl_easy_pause(transfer.easy, mask);
                return;
            }
            case Op::Cancel:
                if (active_.erase(transfer.easy) > 0)
                    curl_multi_remove_handle(multi_, transfer.easy);
                return;
        }
    }

    void finish(CURL* easy, CURLcode result) {
        auto it = active_.find(easy);
        if (it == active_.end()) return;
        std::shared_ptr<Transfer> transfer = std::move(it->second);
        active_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        std::lock_guard lock(transfer->mutex);
        transfer->finished = true;
        if (result != CURLE_OK) {
            transfer->error = describe(result, *transfer);
        } else if (!transfer->head) {
            transfer->head = transfer->receiving;
        }
        transfer->ring();
    }

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Command> commands_;
    bool stopping_ = false;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // client thread only
};

// The responses curl follows by itself when they carry a Location.
bool is_followed_redirect(const HeaderBlock& block) {
    switch (block.status) {
        case 300:
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            return std::ranges::any_of(block.fields,
                                       [](const auto& f) { return f.first == "location"; });
        default:
            return false;
    }
}

// Header lines of every response of the transfer; the block that is neither
// informational nor a followed redirect is the final head.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    auto line = common::read_header_line(std::string_view(data, length));
    switch (line.kind) {
        case common::HeaderLine::Kind::Status:
            transfer.receiving = HeaderBlock{};
            transfer.receiving.status = line.status;
            break;
        case common::HeaderLine::Kind::End: {
            const long status = transfer.receiving.status;
            if ((status >= 100 && status < 200) || is_followed_redirect(transfer.receiving)) break;
            std::lock_guard lock(transfer.mutex);
            if (!transfer.head) {
                transfer.head = transfer.receiving;
                transfer.ring();
            }
            break;
        }
        case common::HeaderLine::Kind::Field:
            transfer.receiving.fields.emplace_back(std::move(line.name), std::move(line.value));
            break;
        case common::HeaderLine::Kind::Other:
            break;
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::lock_guard lock(transfer.mutex);
    if (transfer.detached()) return 0;  // ends the transfer
    if (!transfer.head) transfer.head = transfer.receiving;
    if (transfer.body_bytes >= kDownloadHighWater) {
        transfer.receive_paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    transfer.body.emplace_back(data, length);
    transfer.body_bytes += length;
    transfer.ring();
    return length;
}

std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t capacity = size * count;
    std::lock_guard lock(transfer.mutex);
    if (transfer.detached()) return CURL_READFUNC_ABORT;
    if (transfer.upload.empty()) {
        if (transfer.upload_ended) return 0;
        transfer.send_paused = true;
        transfer.ring();
        return CURL_READFUNC_PAUSE;
    }
    std::size_t copied = 0;
    while (copied < capacity && !transfer.upload.empty()) {
        std::string& front = transfer.upload.front();
        const std::size_t n = std::min(capacity - copied, front.size());
        std::memcpy(buffer + copied, front.data(), n);
        copied += n;
        if (n == front.size()) {
            transfer.upload.pop_front();
        } else {
            front.erase(0, n);
        }
    }
    transfer.upload_bytes -= copied;
    transfer.ring();
    return copied;
}

// Prepares the curl handle of a transfer; the error is the client's
// description of what is wrong with the request.
std::expected<void, std::string> configure(Transfer& transfer, const std::string& method,
                                           const std::string& url, const HeaderList& headers,
                                           std::optional<std::uint64_t> body_size) {
    transfer.easy = curl_easy_init();
    transfer.url = curl_url();
    if (!transfer.easy || !transfer.url) return std::unexpected("could not create an HTTP request");
    CURL* easy = transfer.easy;
    // The path arrives decoded: blanks and non-ASCII characters are encoded
    // again, as a URL parser of the WHATWG kind would.
    if (CURLUcode code = curl_url_set(transfer.url, CURLUPART_URL, url.c_str(),
                                      CURLU_ALLOW_SPACE | CURLU_URLENCODE);
        code != CURLUE_OK) {
        return std::unexpected(fmt::format("invalid URL \"{}\": {}", url, curl_url_strerror(code)));
    }
    curl_easy_setopt(easy, CURLOPT_CURLU, transfer.url);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    bool has_content_type = false;
    bool has_expect = false;
    for (const auto& [name, value] : headers) {
        if (!is_header_name(name))
            return std::unexpected(fmt::format("invalid HTTP header name: \"{}\"", name));
        has_content_type = has_content_type || name == "content-type";
        has_expect = has_expect || name == "expect";
        // "name;" is curl's form of a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        transfer.header_list = curl_slist_append(transfer.header_list, line.c_str());
    }

    if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        // Every other method streams the caller's body.
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_upload);
        curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
        if (body_size)
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(*body_size));
        // curl would otherwise add a form content type and a 100-continue wait.
        if (!has_content_type)
            transfer.header_list = curl_slist_append(transfer.header_list, "Content-Type:");
        if (!has_expect) transfer.header_list = curl_slist_append(transfer.header_list, "Expect:");
    }
    common::set_transfer_options(easy, {.error_buffer = transfer.error_buffer,
                                        .on_header = on_header,
                                        .header_data = &transfer,
                                        .on_body = on_body,
                                        .body_data = &transfer,
                                        .headers = transfer.header_list,
                                        .max_redirects = kMaxRedirects});
    return {};
}

// The request side of a transfer, owned by the request task and then by the
// response stream. When the last owner goes (the answer was sent, or the
// caller went away) the transfer is abandoned.
class TransferHandle {
  public:
    TransferHandle(std::shared_ptr<Transfer> t, asio::any_io_executor executor)
        : transfer(std::move(t)), bell_(std::move(executor), 1) {
        std::lock_guard lock(transfer->mutex);
        transfer->bell = &bell_;
    }
    ~TransferHandle() {
        {
            std::lock_guard lock(transfer->mutex);
            transfer->bell = nullptr;
        }
        ProxyClient::shared().cancel(transfer);
    }
    TransferHandle(const TransferHandle&) = delete;
    TransferHandle& operator=(const TransferHandle&) = delete;

    // Until the next ring (at once when one is pending).
    http::Task<void> wait() {
        co_await bell_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    }

    const std::shared_ptr<Transfer> transfer;

  private:
    Doorbell bell_;
};

// Until the transfer's next ring; false when the client went away first (the
// caller then drops the handle, which abandons the transfer).
http::Task<bool> wait_for_client(TransferHandle& handle,
                                 const std::shared_ptr<http::BodyReader>& client) {
    if (!client) {
        co_await handle.wait();
        co_return true;
    }
    using namespace asio::experimental::awaitable_operators;
    auto race = handle.wait() || client->client_gone();
    auto first = co_await std::move(race);
    co_return first.index() == 0;
}

// The next piece of the remote body; nullopt at its end, also when it ended
// with an error or the client went away.
http::Task<std::optional<std::string>> next_piece(std::shared_ptr<TransferHandle> handle,
                                                  std::shared_ptr<http::BodyReader> client) {
    Transfer& transfer = *handle->transfer;
    for (;;) {
        std::optional<std::string> piece;
        bool resume = false;
        {
            std::lock_guard lock(transfer.mutex);
            if (!transfer.body.empty()) {
                piece = std::move(transfer.body.front());
                transfer.body.pop_front();
                transfer.body_bytes -= piece->size();
                if (transfer.receive_paused && transfer.body_bytes <= kDownloadLowWater) {
                    transfer.receive_paused = false;
                    resume = true;
                }
            } else if (transfer.finished) {
                if (transfer.error) spdlog::warn("Proxy body ended early: {}", *transfer.error);
                co_return std::nullopt;
            }
        }
        if (resume) ProxyClient::shared().resume(handle->transfer);
        if (piece) co_return piece;
        const bool rang = co_await wait_for_client(*handle, client);
        if (!rang) co_return std::nullopt;
    }
}

// The size of the caller's body: its Content-Length; unknown (sent on in
// chunks) when it comes chunked; none at all without either header.
std::optional<std::uint64_t> declared_length(const http::Headers& headers) {
    auto value = headers.get("Content-Length");
    if (!value) {
        if (headers.contains("Transfer-Encoding")) return std::nullopt;
        return 0;
    }
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return length;
}

}  // namespace

std::string proxy_target_url(std::string_view path, const std::optional<std::string>& query) {
    const bool plain = std::regex_search(path.begin(), path.end(), localhost_pattern());
    std::string url = plain ? "http://" : "https://";
    url.append(path);
    if (query) url.append("?").append(*query);
    return url;
}

http::Task<http::Response> handle_proxy(std::shared_ptr<const ServerState> state,
                                        http::Request& request) {
    if (state->boot_config.read_only)
        co_return http::Response::text(405, "Read only mode, no proxy allowed");
    auto param = request.params.find("path");
    const std::string path = param == request.params.end() ? std::string() : param->second;
    if (path.empty()) co_return http::Response::text(400, "No URI provided");
    // A NUL would end the target early on its way to the remote side.
    if (path.find('\0') != std::string::npos)
        co_return http::Response::text(400, "Invalid URI: NUL byte in path");
    const std::string url = proxy_target_url(path, request.query);

    HeaderList forwarded;
    bool agent_chosen = false;
    for (const auto& [name, value] : request.headers.fields()) {
        std::string lower = common::ascii::to_lower(name);
        if (!lower.starts_with(kHeaderPrefix)) continue;
        std::string target = lower.substr(kHeaderPrefix.size());
        if (is_framing_header(target)) continue;
        if (target == "user-agent") agent_chosen = true;
        if (is_safe_header_value(value)) forwarded.emplace_back(std::move(target), value);
    }
    if (!agent_chosen) forwarded.emplace_back("user-agent", kDefaultUserAgent);
    spdlog::info("Proxying to {}", url);

    auto client_gone = [] { return http::Response::text(500, "The client went away"); };
    auto failure = [](std::string description) {
        spdlog::error("Proxy error: {}", description);
        return http::Response::text(500, std::move(description));
    };
    const bool sends_body = request.method != "GET" && request.method != "HEAD";
    auto transfer = std::make_shared<Transfer>();
    if (auto configured = configure(*transfer, request.method, url, forwarded,
                                    sends_body ? declared_length(request.headers) : std::nullopt);
        !configured) {
        co_return failure(configured.error());
    }
    if (!sends_body || !request.body_reader) transfer->upload_ended = true;
    auto handle = std::make_shared<TransferHandle>(transfer, co_await asio::this_coro::executor);
    ProxyClient::shared().start(transfer);

    // Feed the caller's body while waiting for the remote head. Once the head
    // is there the rest of the body is no longer read: the remote side has
    // answered.
    bool body_open = sends_body && request.body_reader != nullptr;
    for (;;) {
        bool want_body = false;
        {
            std::lock_guard lock(transfer->mutex);
            if (transfer->head || transfer->finished) {
                transfer->upload_ended = true;
                break;
            }
            want_body = body_open && transfer->upload_bytes < kUploadBuffer;
        }
        if (!want_body) {
            const bool rang = co_await wait_for_client(*handle, request.body_reader);
            if (!rang) co_return client_gone();
            continue;
        }
        auto piece = co_await request.body_reader->read_some();
        if (!piece) co_return http::body_error_response(piece.error());
        bool resume = false;
        {
            std::lock_guard lock(transfer->mutex);
            if (piece->empty()) {
                body_open = false;
                transfer->upload_ended = true;
            } else {
                transfer->upload_bytes += piece->size();
                transfer->upload.push_back(std::move(*piece));
            }
            resume = std::exchange(transfer->send_paused, false);
        }
        if (resume) ProxyClient::shared().resume(transfer);
    }

    HeaderBlock head;
    {
        std::lock_guard lock(transfer->mutex);
        if (!transfer->head) co_return failure(transfer->error.value_or("no response"));
        head = *transfer->head;
        // The request body stopped with the head: let a paused upload end.
        if (std::exchange(transfer->send_paused, false)) ProxyClient::shared().resume(transfer);
    }
    if (state->metrics) state->metrics->proxy_responses.fetch_add(1, std::memory_order_relaxed);

    http::Response response;
    response.status = 200;
    response.headers.add("x-proxy-status-code", std::to_string(head.status));
    std::string content_type = "application/octet-stream";
    for (const auto& [name, value] : head.fields) {
        if (name == "content-type" && is_safe_header_value(value)) {
            content_type = value;
            break;
        }
    }
    response.headers.add("content-type", content_type);
    for (const auto& [name, value] : head.fields) {
        if (is_safe_header_value(value))
            response.headers.add(std::string(kHeaderPrefix) + name, value);
    }
    response.stream = [handle, client = request.body_reader] { return next_piece(handle, client); };
    co_return response;
}

}  // namespace tw::server::handlers::proxy
