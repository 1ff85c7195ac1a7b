/*
 * Prepares libcurl handles for HTTP transfers and parses the header lines that come back. A
 * CurlEasy runs the process-wide set-up before making its handle, set_transfer_options then
 * configures a handle, and read_header_line classifies one raw line. Only the set-up result is
 * shared between calls.
 */
#include "server-common/curl_transfer.hpp"

#include <curl/curl.h>

#include <charconv>
#include <mutex>
#include <type_traits>

#include "server-common/ascii.hpp"

namespace tw::common {

// curl_easy_setopt is variadic and would accept a mismatched callback type, so the header's own
// signature is checked against libcurl's here.
static_assert(std::is_same_v<CurlWriteCallback, curl_write_callback>);

std::expected<void, std::string> init_curl_once() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    // Runs once even when it fails: later calls return the same error without retrying.
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(result)));
    return {};
}

CurlEasy::CurlEasy() {
    if (init_curl_once()) easy = curl_easy_init();
}

CurlEasy::~CurlEasy() {
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
}

void set_transfer_options(void* easy, const CurlTransfer& transfer) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, transfer.on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.header_data);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, transfer.on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.body_data);
    // libcurl keeps this pointer without copying the list, so the list must outlive the transfer.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, transfer.max_redirects > 0 ? 1L : 0L);
    if (transfer.max_redirects > 0)
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, transfer.max_redirects);
}

HeaderLine read_header_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    HeaderLine read;
    if (line.starts_with("HTTP/")) {
        read.kind = HeaderLine::Kind::Status;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            // "HTTP/1.1 404 Not Found" yields "404" here; status stays 0 when no digits follow.
            const std::string_view code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), read.status);
        }
        return read;
    }
    if (line.empty()) {
        read.kind = HeaderLine::Kind::End;
        return read;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') return read;
    read.kind = HeaderLine::Kind::Field;
    // Splitting at the first colon keeps later ones: "Host: a:80" gives "host" and "a:80".
    read.name = ascii::to_lower(line.substr(0, colon));
    read.value = std::string(ascii::trim_ows(line.substr(colon + 1)));
    return read;
}

}  // namespace tw::common
