// An asynchronous HTTP/1.1 client for short GET requests of the task that
// awaits them (the backend's supervisor checking a remote server, for
// example): no thread is held while the request waits for the network.
//
// One connection per request (http, or https with the system's trusted
// certificates and the host name checked), closed after the answer. Each
// request, redirects included, has one deadline. Redirects (301, 302, 303,
// 307, 308 with a Location) are followed up to the client's limit; the
// headers "Authorization" and "Cookie" are not sent on to another origin
// (scheme, host and port), so a credential never leaves the server it was
// meant for. Bodies larger than the client's limit fail the request.
//
// A client is immutable once built; several tasks may use it at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tw::server::http {

struct ClientOptions {
    std::chrono::milliseconds timeout{10'000};  // per request, redirects included
    int max_redirects = 10;                     // 0: a redirect is answered as it is
    std::size_t body_limit = 8 * 1024 * 1024;
};

struct ClientResponse {
    unsigned status = 0;
    std::string location;  // the "Location" header of an answer, when present
    std::string body;
};

class HttpClient {
  public:
    // Fails with the TLS library's text when its context cannot be set up.
    static std::expected<HttpClient, std::string> create(ClientOptions options);

    // GET `url` (http or https) with the header lines given (name, value).
    // Errors are texts: an unusable URL, the resolver's, the connection's or
    // the TLS layer's error, "operation timed out", "too many redirects",
    // "body exceeds limit".
    boost::asio::awaitable<std::expected<ClientResponse, std::string>> get(
        std::string url, std::vector<std::pair<std::string, std::string>> headers) const;

  private:
    struct Tls;
    HttpClient(ClientOptions options, std::shared_ptr<Tls> tls)
        : options_(options), tls_(std::move(tls)) {}

    ClientOptions options_;
    std::shared_ptr<Tls> tls_;
};

}  // namespace tw::server::http
