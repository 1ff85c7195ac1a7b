// Revalidation of the client application's answers by entity tag.
//
// The space server sends the browser client's files and its rendered pages
// with Cache-Control "no-cache" and no entity tag; this layer gives each such
// answer a strong tag made from its body (a double quote, the lowercase
// hexadecimal SHA-256 of the body, a double quote: 66 characters, without the
// "sha256:" prefix of the file API's tags) and answers 304 to a GET whose
// If-None-Match matches it, so an unchanged file is not sent again.
//
// The tag is the hash of the very body being answered, every time: a file
// replaced by another of the same length gets a new tag, so a browser never
// keeps stale content after an edit. Hashing is cheap next to reading the
// body, and this layer keeps no state.
#pragma once

#include <string_view>

#include "server/http/message.hpp"

namespace tw::desktop::http_server {

// Middleware. Acts on a GET whose path (as sent) begins with "/.client/" or
// does not begin with "/." at all (the root and every page path); every
// other request and its answer pass untouched. For those it acts on:
// - If-None-Match (the first value, when it is tab and visible ASCII only)
//   is remembered, and every If-None-Match and If-Modified-Since is removed
//   from the request, so the inner handler always answers in full;
// - an answer with status 200, a body of known length (a plain body, or a
//   streamed one with its size declared) and a first Cache-Control of exactly
//   "no-cache" is read whole and tagged; a body that cannot be read gives 500
//   with the other headers, no Content-Length and an empty body;
// - a remembered If-None-Match that matches the tag gives 304 with the
//   answer's headers, the ETag, no Content-Length and an empty body;
//   otherwise the answer goes out with its ETag set to the tag.
// Any other answer is returned unchanged.
server::http::Task<server::http::Response> revalidate_client_assets(
    server::http::Request& request, const server::http::Handler& next);

// Whether an If-None-Match value matches `tag`: "*" (trimmed) always does;
// otherwise any of its comma-separated pieces, trimmed and stripped of every
// leading "W/", that equals the tag byte for byte. A tag without its quotes
// never matches.
bool if_none_match_hits(std::string_view if_none_match, std::string_view tag);

// The entity tag of a body as this layer makes it.
std::string body_tag(std::string_view body);

}  // namespace tw::desktop::http_server
