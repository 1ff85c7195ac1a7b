/*
 * Turns URL-encoded text into a Fields object and maps each way of failing to an HTTP status.
 * Queries and form bodies share parse_pairs, which reports only a reason; read_query wraps it as
 * 400 and read_form as 422. A form passes the content type check, then the body read, then the
 * parsing, and the first refusal ends the chain.
 */
#include "server/auth/form.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "server-common/ascii.hpp"
#include "server-common/unicode.hpp"

namespace tw::server::auth::form {

namespace {

// "a+b%2Bc" gives "a b+c". UTF-8 is repaired last, on the decoded bytes, because one character may
// arrive as several escapes, such as "%C3%A9".
std::string decode_component(std::string_view text) {
    // '+' is a space; an escaped plus ("%2B") has no '+' left to replace.
    std::string spaced(text);
    std::ranges::replace(spaced, '+', ' ');
    return common::unicode::to_valid_utf8_lossy(common::ascii::percent_decode_lenient(spaced));
}

}  // namespace

std::optional<std::string> Fields::get(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

// An absent key and a key sent with an empty value look the same here; use get to tell them apart.
std::string Fields::value_or_empty(std::string_view key) const {
    return get(key).value_or(std::string());
}

std::expected<Fields, std::string> parse_pairs(std::string_view text,
                                               std::span<const std::string_view> keys) {
    Fields fields;
    for (;;) {
        // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its key or
        // value. Empty pieces, as in "a=1&&b=2", are skipped.
        auto amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        if (!piece.empty()) {
            // Only the first '=' splits: "a=b=c" gives the value "b=c". A piece without '=' is a
            // key with an empty value.
            auto eq = piece.find('=');
            std::string key = decode_component(piece.substr(0, eq));
            std::string value = eq == std::string_view::npos
                                    ? std::string()
                                    : decode_component(piece.substr(eq + 1));
            // Keys are compared decoded, so "%61=1" counts as "a" and "a=1&%61=1" is a duplicate.
            // Unknown keys may repeat freely.
            if (std::ranges::find(keys, std::string_view(key)) != keys.end()) {
                if (fields.values_.contains(key))
                    return std::unexpected(fmt::format("duplicate field `{}`", key));
                fields.values_.emplace(std::move(key), std::move(value));
            }
        }
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return fields;
}

std::expected<Fields, http::Response> read_query(const http::Request& request,
                                                 std::span<const std::string_view> keys) {
    // A missing query reads as an empty one. The temporary text may end with this statement, since
    // Fields keeps decoded copies.
    auto fields = parse_pairs(request.query.value_or(std::string()), keys);
    if (!fields) {
        return std::unexpected(
            http::Response::text(400, "Failed to deserialize query string: " + fields.error()));
    }
    return std::move(*fields);
}

bool has_content_type(const http::Request& request, std::string_view essence) {
    auto value = request.headers.get("content-type");
    if (!value) return false;
    std::string_view type = common::ascii::trim_ows(value->substr(0, value->find(';')));
    return !type.empty() && common::ascii::iequals(type, essence);
}

bool has_json_content_type(const http::Request& request) {
    auto value = request.headers.get("content-type");
    if (!value) return false;
    // Lower-cased first because the prefix and suffix tests are case-sensitive.
    // "application/problem+json" passes, "text/json" does not.
    const std::string type =
        common::ascii::to_lower(common::ascii::trim_ows(value->substr(0, value->find(';'))));
    return type == "application/json" ||
           (type.starts_with("application/") && type.ends_with("+json"));
}

http::Task<std::expected<std::string, http::Response>> read_body(http::Request& request) {
    auto body = co_await request.read_body();
    if (body) co_return std::move(*body);
    if (body.error() == http::BodyError::TooLarge) {
        co_return std::unexpected(
            http::Response::text(413, "Failed to buffer the request body: length limit exceeded"));
    }
    co_return std::unexpected(http::Response::text(400, "Failed to buffer the request body"));
}

// The coroutine keeps only a reference and a span while it is suspended, so the request and the
// array behind `keys` must live until the task finishes. The type is checked first, so a wrong one
// is refused without reading the body.
http::Task<std::expected<Fields, http::Response>> read_form(
    http::Request& request, std::span<const std::string_view> keys) {
    if (!has_content_type(request, "application/x-www-form-urlencoded")) {
        co_return std::unexpected(http::Response::text(
            415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"));
    }
    auto body = co_await read_body(request);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto fields = parse_pairs(*body, keys);
    if (!fields) {
        co_return std::unexpected(
            http::Response::text(422, "Failed to deserialize form body: " + fields.error()));
    }
    co_return std::move(*fields);
}

}  // namespace tw::server::auth::form
