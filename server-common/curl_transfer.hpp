// The options every HTTP transfer of this system sets on its libcurl handle,
// in one place: the remote space client (space/http) and the URL proxy
// endpoint differ only in what they pass here and in how they send a body.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

// libcurl's own types, named without its header so that only the files that
// make transfers include it.
struct curl_slist;

namespace tw::common {

// libcurl's process-wide set-up, made once for the whole process by whichever
// caller comes first; libcurl's description of the failure when it failed.
std::expected<void, std::string> init_curl_once();

// One easy handle (null when libcurl could not make one) and its request
// header lines, both released with it.
struct CurlEasy {
    CurlEasy();
    ~CurlEasy();
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;

    void* easy = nullptr;  // a CURL handle
    curl_slist* headers = nullptr;
};

// libcurl's write-callback signature (curl_write_callback).
using CurlWriteCallback = std::size_t (*)(char* data, std::size_t size, std::size_t count,
                                          void* user);

struct CurlTransfer {
    // Receives curl's own description of a failure (CURL_ERROR_SIZE bytes).
    char* error_buffer = nullptr;
    // Every header line of every response, interim ones included.
    CurlWriteCallback on_header = nullptr;
    void* header_data = nullptr;
    // The response body, piece by piece.
    CurlWriteCallback on_body = nullptr;
    void* body_data = nullptr;
    // The request's header lines ("name: value"); may be null.
    curl_slist* headers = nullptr;
    // Redirects followed, each again to http or https only; 0 follows none.
    long max_redirects = 0;
};

// Sets on `easy` (a CURL handle): no signals (the handle is used from many threads), the
// protocols http and https only (redirects too), the error buffer, the header
// and body callbacks with their data, the request header lines, and whether
// and how far redirects are followed. The URL, the method and the body are
// the caller's.
void set_transfer_options(void* easy, const CurlTransfer& transfer);

// One line as libcurl hands it to a header callback, read. A status line
// ("HTTP/…") starts a new head, interim or final, and gives its code (0 when
// unreadable); a field line gives its name in lower case and its value
// without surrounding whitespace; a blank line ends a head. Anything else (a
// folded continuation, a line without a colon) is `Other` and is skipped.
struct HeaderLine {
    enum class Kind { Status, Field, End, Other };
    Kind kind = Kind::Other;
    long status = 0;
    std::string name;
    std::string value;
};
HeaderLine read_header_line(std::string_view line);

}  // namespace tw::common
