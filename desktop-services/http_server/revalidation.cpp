/*
 * Strips the conditions from a GET, lets the inner handler answer in full, then hashes the body
 * and decides between the full answer and a 304. The order matters: the condition has to be saved
 * and removed before the inner handler runs, and a stream has to be drained before its tag can be
 * known. A consumed stream can't be sent again, so the answer leaves as a plain one with its body
 * in memory.
 */
#include "desktop-services/http_server/revalidation.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "server-common/ascii.hpp"
#include "server-common/revision.hpp"

namespace tw::desktop::http_server {

namespace http = server::http;

namespace {

// "/.client/app.js" and "/notes" qualify, while "/.fs/notes" does not.
bool revalidated_path(std::string_view path) {
    return path.starts_with("/.client/") || !path.starts_with("/.");
}

// A body that isn't streamed has a known length by itself; a stream needs either the header or a
// declared size.
bool length_known(const http::Response& response) {
    return response.headers.contains("Content-Length") || !response.stream ||
           response.stream_size.has_value();
}

bool tagged_answer(const http::Response& response) {
    auto cache_control = response.headers.get("Cache-Control");
    return response.status == 200 && length_known(response) && cache_control &&
           *cache_control == "no-cache";
}

// The whole body of `response`, pulling a streamed one to its end; none when
// the stream fails.
http::Task<std::optional<std::string>> read_whole_body(http::Response& response) {
    // This empties response.body, so the caller has to put the text back or answer without it.
    if (!response.stream) co_return std::move(response.body);
    std::string body;
    try {
        for (;;) {
            std::optional<std::string> piece = co_await response.stream();
            // An empty optional marks the end of the stream; an empty string is just a piece that
            // adds nothing.
            if (!piece) break;
            body += *piece;
        }
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    co_return body;
}

}  // namespace

std::string body_tag(std::string_view body) {
    std::string tag = "\"";
    tag += common::sha256_hex(body);
    tag += '"';
    return tag;
}

bool if_none_match_hits(std::string_view if_none_match, std::string_view tag) {
    if (common::ascii::trim(if_none_match) == "*") return true;
    std::string_view rest = if_none_match;
    // For the value W/"a", "b" and the tag "b" with its quotes, the first piece becomes "a" and
    // misses, and the second matches. Without a comma, substr takes the whole remainder and the
    // loop ends after that piece.
    for (;;) {
        auto comma = rest.find(',');
        std::string_view piece = common::ascii::trim(rest.substr(0, comma));
        while (piece.starts_with("W/")) piece.remove_prefix(2);
        if (piece == tag) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

http::Task<http::Response> revalidate_client_assets(http::Request& request,
                                                    const http::Handler& next) {
    if (request.method != "GET" || !revalidated_path(request.raw_path)) {
        co_return co_await next(request);
    }
    std::optional<std::string> if_none_match;
    if (auto value = request.headers.get("If-None-Match");
        value && http::is_safe_header_value(*value)) {
        // Takes a copy, because the header it comes from is removed below.
        if_none_match = std::string(*value);
    }
    request.headers.remove("If-None-Match");
    request.headers.remove("If-Modified-Since");

    http::Response response = co_await next(request);
    if (!tagged_answer(response)) co_return response;

    std::optional<std::string> body = co_await read_whole_body(response);
    response.stream = nullptr;
    response.stream_size.reset();
    if (!body) {
        // The inner handler's status was 200, so it has to be replaced before an answer without
        // its body goes out.
        response.status = 500;
        response.headers.remove("Content-Length");
        response.body.clear();
        co_return response;
    }

    const std::string tag = body_tag(*body);
    response.headers.set("ETag", tag);
    if (if_none_match && if_none_match_hits(*if_none_match, tag)) {
        response.status = 304;
        response.headers.remove("Content-Length");
        // The text was already moved or streamed into the local body; clearing makes sure that the
        // 304 carries none.
        response.body.clear();
        co_return response;
    }
    response.body = std::move(*body);
    co_return response;
}

}  // namespace tw::desktop::http_server
