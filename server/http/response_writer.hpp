// The response writer of the HTTP server: serialises the project's Response
// onto a connection's stream (a head block and a body in memory, a file body,
// or a streamed body). Internal to server/http.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>
#include <string>
#include <string_view>

#include "server/http/message.hpp"

namespace tw::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace detail {

// Asynchronous operations of the HTTP layer hand back their error with their
// result instead of throwing.
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Checks every header of the answer; replaces an answer that cannot be sent.
void validate_headers(Response& response, std::string_view target);

// Writes the answer. False when the connection failed or can no longer be
// used (a streamed body ended before its declared size, or its peer left).
Task<bool> write_response(beast::tcp_stream& stream, Response& response, unsigned version,
                          bool head, bool keep_alive);

// Writes a plain-text answer with `status`, then the connection is to close.
Task<void> write_error_and_close(beast::tcp_stream& stream, int status, std::string text);

}  // namespace detail

}  // namespace tw::server::http
