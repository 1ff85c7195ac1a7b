#include "server-common/curl_transfer.hpp"

#include <curl/curl.h>

#include <type_traits>

namespace tw::common {

static_assert(std::is_same_v<CurlWriteCallback, curl_write_callback>);

void set_transfer_options(void* easy, const CurlTransfer& transfer) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, transfer.on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.header_data);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, transfer.on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.body_data);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, transfer.max_redirects > 0 ? 1L : 0L);
    if (transfer.max_redirects > 0)
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, transfer.max_redirects);
}

}  // namespace tw::common
