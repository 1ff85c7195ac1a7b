// Reading of URL-encoded forms and query strings into a fixed set of keys, as
// the sign-in and history endpoints receive them: unknown keys are ignored,
// an absent key is absent, and a known key given twice makes the input
// unreadable. Refusals are complete HTTP answers.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/message.hpp"

namespace tw::server::auth::form {

// The values of the known keys that were present, decoded ('+' is a space,
// "%XX" a byte; invalid UTF-8 is replaced).
class Fields {
  public:
    std::optional<std::string> get(std::string_view key) const;
    // The value, or the empty text when the key was absent.
    std::string value_or_empty(std::string_view key) const;

  private:
    friend std::expected<Fields, std::string> parse_pairs(std::string_view,
                                                          std::span<const std::string_view>);
    std::map<std::string, std::string, std::less<>> values_;
};

// `keys` must outlive the call (static arrays of literals in practice).

// Decodes "a=1&b=2" keeping only `keys`; "duplicate field `{key}`" when a
// known key occurs twice.
std::expected<Fields, std::string> parse_pairs(std::string_view text,
                                               std::span<const std::string_view> keys);

// The request's query: 400 "Failed to deserialize query string: {reason}"
// when it cannot be read.
std::expected<Fields, http::Response> read_query(const http::Request& request,
                                                 std::span<const std::string_view> keys);

// The request's form body: 415 without the content type
// "application/x-www-form-urlencoded", 413 beyond the route's body limit, 422
// "Failed to deserialize form body: {reason}" when it cannot be read.
http::Task<std::expected<Fields, http::Response>> read_form(http::Request& request,
                                                            std::span<const std::string_view> keys);

// The request's whole body: 413 "Failed to buffer the request body: length
// limit exceeded" beyond the route's limit, 400 when the connection fails.
http::Task<std::expected<std::string, http::Response>> read_body(http::Request& request);

// True when the request's Content-Type essence is the given type (ASCII case
// ignored, parameters allowed).
bool has_content_type(const http::Request& request, std::string_view essence);

// True when the request's Content-Type is a JSON media type: application/json
// or an application type with the suffix "+json" (ASCII case ignored,
// parameters allowed).
bool has_json_content_type(const http::Request& request);

}  // namespace tw::server::auth::form
