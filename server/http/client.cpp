/*
 * Fetches a URL with GET over Boost.Asio coroutines and reports failures as texts in the result.
 * The URL is split into a target, one fresh connection is made for it, and the request and answer
 * pass over plain TCP or TLS through the same exchange step. The outer loop examines the answer,
 * resolves a redirect against the current target and goes round again with the same deadline. The
 * TLS context is shared by copies of a client and is set up before the first request, while the
 * host name check is set per connection.
 */
#include "server/http/client.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <optional>

#include "server-common/ascii.hpp"

namespace tw::server::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Answer = std::expected<ClientResponse, std::string>;

// With this token an operation returns its error code as the first tuple element instead of
// throwing, so each step below tests that element before going on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Where one request goes.
struct Target {
    bool https = false;
    std::string host;  // without brackets, for resolving and TLS
    std::string port;
    std::string authority;  // the Host header
    std::string resource;   // path and query
    boost::urls::url url;
};

std::expected<Target, std::string> parse_target(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return std::unexpected(fmt::format("invalid URL: {}", parsed.error().message()));
    Target target;
    const auto scheme = parsed->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
        return std::unexpected(std::string("invalid URL: only http and https are supported"));
    target.https = scheme == boost::urls::scheme::https;
    target.host = parsed->host_address();
    if (target.host.empty()) return std::unexpected(std::string("invalid URL: no host"));
    target.port = parsed->has_port() ? std::string(parsed->port()) : (target.https ? "443" : "80");
    // Taken as written in the URL, so IPv6 brackets and an explicit port stay, while user
    // information is left out.
    target.authority = parsed->encoded_host_and_port();
    target.resource = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) target.resource += "?" + std::string(parsed->encoded_query());
    // The parse result only views the caller's text. This owning copy serves as the base for
    // relative redirects after that text is gone.
    target.url = boost::urls::url(*parsed);
    return target;
}

// Ports are compared as text and host names without regard to case. A change from http to https on
// the same host is already another origin.
bool same_origin(const Target& a, const Target& b) {
    return a.https == b.https && common::ascii::iequals(a.host, b.host) && a.port == b.port;
}

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string error_text(const boost::system::error_code& error) {
    // Beast reports an expired stream deadline with its own error code; it and the body limit get
    // fixed wording, and the rest keep the library's message.
    if (error == beast::error::timeout) return "operation timed out";
    if (error == bhttp::error::body_limit) return "body exceeds limit";
    return error.message();
}

// Works on both the plain and the TLS stream. It sets no timeout itself, so the caller must have
// put the deadline on the TCP layer before calling.
template <class Stream>
asio::awaitable<Answer> exchange(Stream& stream, const bhttp::request<bhttp::empty_body>& request,
                                 std::size_t body_limit) {
    auto [written, sent] = co_await bhttp::async_write(stream, request, kTuple);
    if (written) co_return std::unexpected(error_text(written));
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Must be set before reading starts, as it replaces the parser's built-in limit; a longer body
    // ends the read with body_limit.
    parser.body_limit(body_limit);
    auto [read, got] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    if (read) co_return std::unexpected(error_text(read));
    auto& response = parser.get();
    ClientResponse answer;
    answer.status = response.result_int();
    answer.location = std::string(response[bhttp::field::location]);
    answer.body = std::move(response.body());
    co_return answer;
}

}  // namespace

struct HttpClient::Tls {
    asio::ssl::context context{asio::ssl::context::tls_client};
};

// The context setup calls throw on failure; the catch turns that into the error text.
std::expected<HttpClient, std::string> HttpClient::create(ClientOptions options) {
    try {
        auto tls = std::make_shared<Tls>();
        tls->context.set_default_verify_paths();
        // Makes the handshake fail on an untrusted certificate chain. Whether the certificate
        // belongs to the host is checked separately, by the callback in get_once.
        tls->context.set_verify_mode(asio::ssl::verify_peer);
        return HttpClient(options, std::move(tls));
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

namespace {

// One request on a connection of its own. Connecting, the TLS handshake,
// writing and reading end at `deadline`; name resolution is bounded by the
// system's resolver.
asio::awaitable<Answer> get_once(const Target& target, const Headers& headers,
                                 Clock::time_point deadline, std::size_t body_limit,
                                 asio::ssl::context& tls) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolved, endpoints] = co_await resolver.async_resolve(target.host, target.port, kTuple);
    if (resolved) co_return std::unexpected(error_text(resolved));

    bhttp::request<bhttp::empty_body> request{bhttp::verb::get, target.resource, 11};
    request.set(bhttp::field::host, target.authority);
    request.set(bhttp::field::connection, "close");
    // set replaces an earlier field of the same name, so a caller's header overrides the two
    // above, and of two entries with one name the last is sent.
    for (const auto& [name, value] : headers) request.set(name, value);

    beast::tcp_stream stream(executor);
    // An absolute time, so whatever name resolution used up is already taken off what remains for
    // connecting.
    stream.expires_at(deadline);
    auto [connected, endpoint] = co_await stream.async_connect(endpoints, kTuple);
    if (connected) co_return std::unexpected(error_text(connected));
    if (!target.https) co_return co_await exchange(stream, request, body_limit);

    beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), tls);
    // The timer belongs to the TCP layer, which now sits inside the TLS stream; the handshake,
    // write and read all run against it.
    beast::get_lowest_layer(secure).expires_at(deadline);
    // Parsing serves as a test: an error means the host is a name. Server name indication carries
    // DNS names, not address literals, so it is skipped for addresses.
    boost::system::error_code not_an_address;
    (void)asio::ip::make_address(target.host, not_an_address);
    if (not_an_address && !SSL_set_tlsext_host_name(secure.native_handle(), target.host.c_str()))
        co_return std::unexpected(std::string("TLS: cannot name the server"));
    // Has to be in place before the handshake, which runs it. It is set on this stream because the
    // shared context serves other hosts too.
    secure.set_verify_callback(asio::ssl::host_name_verification(target.host));
    auto [shaken] = co_await secure.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (shaken) co_return std::unexpected(error_text(shaken));
    co_return co_await exchange(secure, request, body_limit);
}

}  // namespace

asio::awaitable<std::expected<ClientResponse, std::string>> HttpClient::get(std::string url,
                                                                            Headers headers) const {
    // Computed once, outside the loop, so a redirect does not earn more time.
    const auto deadline = Clock::now() + options_.timeout;
    auto target = parse_target(url);
    if (!target) co_return std::unexpected(target.error());
    for (int redirects = 0;; ++redirects) {
        auto answer =
            co_await get_once(*target, headers, deadline, options_.body_limit, tls_->context);
        if (!answer || options_.max_redirects == 0 || !is_redirect(answer->status) ||
            answer->location.empty())
            co_return answer;
        // With a limit of 10, redirects is 10 when the eleventh answer arrives; if that is one
        // more redirect, the request fails.
        if (redirects == options_.max_redirects)
            co_return std::unexpected(std::string("too many redirects"));
        auto reference = boost::urls::parse_uri_reference(answer->location);
        if (!reference) co_return std::unexpected(std::string("invalid redirect location"));
        boost::urls::url next;
        if (!boost::urls::resolve(target->url, *reference, next))
            co_return std::unexpected(std::string("invalid redirect location"));
        auto next_target = parse_target(next.buffer());
        if (!next_target) co_return std::unexpected(next_target.error());
        // A credential stays with the origin it was given for.
        if (!same_origin(*target, *next_target)) {
            // Erases from this call's own copy, so the credentials stay dropped even if a later
            // redirect leads back to the first origin.
            std::erase_if(headers, [](const auto& header) {
                return common::ascii::iequals(header.first, "authorization") ||
                       common::ascii::iequals(header.first, "cookie");
            });
        }
        // Replaced last, because resolving the reference and comparing origins both need the old
        // target.
        target = std::move(next_target);
    }
}

}  // namespace tw::server::http
