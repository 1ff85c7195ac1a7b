// The HTTP client of the desktop's proxies to a synced space's remote server
// (accounts and revision history): one request, buffered whole, with a total
// time limit, on the blocking pool.
//
// Each proxy module keeps one client of its own, made on first use and shared
// by all its spaces. A transfer follows redirects (http and https only) up to
// the client's limit; the credential headers the caller adds ("Authorization",
// "Cookie") go only to the origin (scheme, host and port) of the first URL:
// libcurl leaves them out of a request to any other origin, and the client
// never allows it to do otherwise. The remote answer's body is held in memory
// up to the client's size limit; a larger one, like a transfer that outlasts
// the time limit (a slow drip included), ends the transfer with an error, so
// no remote answer holds a request or its memory without bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server-common/space/conditional.hpp"
#include "server/http/message.hpp"

namespace tw::desktop::http_server {

struct RemoteRequest {
    bool post = false;  // POST, else GET
    std::string url;
    // Header lines to send; names and values must be safe header text.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body of a POST (none: an empty one).
    std::string body;
};

struct RemoteAnswer {
    // The head of the final response (after redirects): its status and its
    // header fields, names in lower case, in arrival order. Absent when no
    // final head arrived.
    struct Head {
        long status = 0;
        std::vector<std::pair<std::string, std::string>> fields;
        // The first value of a field; name in lower case.
        std::optional<std::string_view> first(std::string_view name) const;
    };
    std::optional<Head> head;
    std::string body;
    // The client's description of a failed transfer: no connection, time-out,
    // too many redirects, an answer over the size limit, a broken body. With
    // a head present it failed while the body was read.
    std::optional<std::string> error;
};

class RemoteClient {
  public:
    struct Options {
        std::chrono::milliseconds timeout = std::chrono::seconds(30);
        long max_redirects = 10;
        std::size_t max_body = 64 * 1024 * 1024;
    };

    explicit RemoteClient(Options options);

    // Sends the request and waits for the whole answer; blocks the calling
    // thread for at most the time limit.
    RemoteAnswer send_blocking(const RemoteRequest& request) const;
    // The same, ended early with an error (within about a second) once `stop`
    // is requested: for a caller that no longer waits for the answer.
    RemoteAnswer send_blocking(const RemoteRequest& request, std::stop_token stop) const;

    // send_blocking on the awaiting task's blocking pool; a pool that cannot
    // run it gives an answer with only an error.
    server::http::Task<RemoteAnswer> send(RemoteRequest request) const;

    const Options& options() const { return options_; }

  private:
    Options options_;
};

// The header that carries a synced space's credential to its remote server:
// "Authorization: Bearer {token}" or "Cookie: {value}"; nothing without one.
std::optional<std::pair<std::string, std::string>> credential_header(
    const std::optional<common::space::AuthCredential>& credential);

}  // namespace tw::desktop::http_server
