/*
 * Performs one HTTP exchange through libcurl and returns head, body and error as a single value.
 * The blocking call sets up the handle, and while curl_easy_perform runs, libcurl feeds the header
 * and body callbacks, which share one Transfer on that call's stack. Transport failures are
 * reported in the answer's error field. The awaitable variant runs the same blocking call on the
 * pool, so the two differ only in the thread that waits.
 */
#include "desktop-services/http_server/remote_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "server-common/ascii.hpp"
#include "server-common/curl_transfer.hpp"
#include "server/async/blocking.hpp"

namespace tw::desktop::http_server {

namespace {

// One transfer's state, reached from libcurl's callbacks.
struct Transfer {
    // Must be set before the transfer starts: at 0, on_body refuses the first chunk that holds any
    // bytes.
    std::size_t max_body = 0;
    RemoteAnswer::Head receiving;  // the head being read
    RemoteAnswer answer;
    bool too_large = false;
    // libcurl writes its detailed message here, so the array must outlive the transfer. It starts
    // zeroed, which lets send_blocking tell that no detail was written.
    char error_buffer[CURL_ERROR_SIZE] = {};
};

// Collects header lines into the head being read. It returns the full length even for lines it
// ignores, because libcurl aborts the transfer on any other count.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    auto line = common::read_header_line(std::string_view(data, length));
    switch (line.kind) {
        // Starting over drops the fields of the previous head, so the headers of a redirect don't
        // mix with those of the final answer.
        case common::HeaderLine::Kind::Status:
            // A new response: an interim one, a followed redirect, or the final.
            transfer.receiving = RemoteAnswer::Head{};
            transfer.receiving.status = line.status;
            break;
        case common::HeaderLine::Kind::Field:
            transfer.receiving.fields.emplace_back(std::move(line.name), std::move(line.value));
            break;
        default:
            break;
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // The body never grows past max_body, so the subtraction can't wrap, whereas adding the two
    // lengths could. With a limit of 100 and 90 bytes held, a chunk of 10 is appended and one of
    // 11 is refused.
    if (length > transfer.max_body - transfer.answer.body.size()) {
        transfer.too_large = true;
        return 0;  // ends the transfer
    }
    transfer.answer.body.append(data, length);
    return length;
}

RemoteAnswer failed(std::string description) {
    RemoteAnswer answer;
    answer.error = std::move(description);
    return answer;
}

// libcurl asks about once a second and at every step of the transfer; a
// non-zero answer ends it.
int on_progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

}  // namespace

// Compares names byte for byte. The returned view points into fields, so it is valid only while
// this head lives unchanged.
std::optional<std::string_view> RemoteAnswer::Head::first(std::string_view name) const {
    for (const auto& [field, value] : fields) {
        if (field == name) return value;
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> credential_header(
    const std::optional<common::space::AuthCredential>& credential) {
    if (!credential) return std::nullopt;
    // Any kind other than Cookie is sent as a bearer token.
    if (credential->kind == common::space::AuthCredential::Kind::Cookie)
        return std::pair<std::string, std::string>("Cookie", credential->value);
    return std::pair<std::string, std::string>("Authorization", "Bearer " + credential->value);
}

RemoteClient::RemoteClient(Options options) : options_(options) {}

RemoteAnswer RemoteClient::send_blocking(const RemoteRequest& request) const {
    return send_blocking(request, std::stop_token());
}

RemoteAnswer RemoteClient::send_blocking(const RemoteRequest& request, std::stop_token stop) const {
    common::CurlEasy handle;
    if (handle.easy == nullptr) return failed("could not create an HTTP request");
    Transfer transfer;
    transfer.max_body = options_.max_body;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        // curl_slist_append copies the text, so line may go away at the end of each round.
        handle.headers = curl_slist_append(handle.headers, line.c_str());
    }
    CURL* easy = handle.easy;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    if (request.post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        // libcurl keeps this pointer without copying the bytes, so request must stay unchanged
        // until the transfer ends. The explicit size above lets the body contain zero bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        // No form content type of libcurl's own and no 100-continue wait.
        const bool typed = std::ranges::any_of(request.headers, [](const auto& field) {
            return common::ascii::to_lower(field.first) == "content-type";
        });
        // A name with a colon and no value tells libcurl to leave out the header it would
        // otherwise add itself.
        if (!typed) handle.headers = curl_slist_append(handle.headers, "Content-Type:");
        handle.headers = curl_slist_append(handle.headers, "Expect:");
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    // The credential headers stay with the first URL's origin: libcurl drops
    // them on a redirect to another host, port or scheme unless
    // CURLOPT_UNRESTRICTED_AUTH is set, which this client never does.
    common::set_transfer_options(easy, {.error_buffer = transfer.error_buffer,
                                        .on_header = on_header,
                                        .header_data = &transfer,
                                        .on_body = on_body,
                                        .body_data = &transfer,
                                        .headers = handle.headers,
                                        .max_redirects = options_.max_redirects});
    // This limit covers the whole transfer, connecting and redirects included, not each step
    // separately.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    // The default token of the shorter overload can't be stopped, so that call runs without a
    // progress callback. libcurl calls the callback only when CURLOPT_NOPROGRESS is 0, and the
    // address of stop stays valid because the parameter outlives the transfer.
    if (stop.stop_possible()) {
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &stop);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    RemoteAnswer answer = std::move(transfer.answer);
    // A status of 0 means that no response arrived. The comparison keeps the head only when it
    // belongs to the response libcurl reports; otherwise it stays absent, and a caller can see
    // that there is nothing to relay.
    if (status != 0 && status == transfer.receiving.status) answer.head = transfer.receiving;
    if (code != CURLE_OK) {
        // Refusing a chunk shows up in libcurl as a generic write error, so the flag is needed to
        // name the real cause.
        if (transfer.too_large) {
            answer.error =
                fmt::format("the remote answer is larger than {} bytes", options_.max_body);
        } else {
            std::string text = curl_easy_strerror(code);
            if (transfer.error_buffer[0] != '\0')
                text += fmt::format(": {}", transfer.error_buffer);
            answer.error = std::move(text);
        }
        // A partial body is never handed on, although the head may remain beside the error.
        answer.body.clear();
    }
    return answer;
}

server::http::Task<RemoteAnswer> RemoteClient::send(RemoteRequest request) const {
    // The job captures this, so the client must outlive the awaited call; the request is moved in
    // and owned by the job.
    auto job = [this, request = std::move(request)] { return send_blocking(request); };
    auto answer = co_await server::async::run_blocking(std::move(job));
    if (!answer) co_return failed(answer.error().message());
    co_return std::move(*answer);
}

}  // namespace tw::desktop::http_server
