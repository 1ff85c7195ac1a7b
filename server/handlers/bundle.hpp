// The fallback route of the space server: the browser client's files and its
// page. A GET (or HEAD) whose path no other route takes is answered with the
// file of that name from the state's `bundle` storage when there is one
// (scripts, styles, images: to every caller, whatever its access level), and
// otherwise with the page template ".client/index.html" of the same storage,
// rendered with the host prefix, a title, the composition's head HTML and,
// when server-side rendering is on, the requested Markdown page as HTML.
//
// The handler only reads: it takes no write-guard lock, records nothing and
// keeps nothing between requests; every storage call runs on the blocking
// pool, one after the other. A page written concurrently may be rendered in
// its old or its new state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/http/message.hpp"

namespace tw::server {
struct ServerState;
}

namespace tw::server::handlers::bundle {

inline constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
inline constexpr std::string_view kNoCache = "no-cache";

// Never fails; every outcome is an HTTP answer:
// - a bundle file: 200 with its content type, Cache-Control and
//   Last-Modified, or an empty 304 when If-Modified-Since equals that date
//   byte for byte (no date is parsed, no entity tag is used);
// - no template in the bundle: 404 "Not found" without headers;
// - a caller who may not see pages, for any path but the root: 401
//   "Unauthorized" with Location {prefix}/.auth for a ".md" path, else 302 to
//   {prefix}/.auth?from={percent-encoded prefix, path and query};
// - otherwise 200 "text/html" (no charset) with Cache-Control "no-cache".
http::Task<http::Response> handle_client_bundle(std::shared_ptr<const ServerState> state,
                                                http::Request& request);

// kImmutable for a name ending in "-" + eight characters A-Z or 0-9 + ".js"
// (content-hashed script chunks), kNoCache for everything else.
std::string_view cache_control_for(std::string_view path);

// Renders the page template with the values "host_prefix", "title",
// "description" (empty), "additional_head_html" and "content", all plain text
// (the template marks with "safe" what it wants verbatim). The template bytes
// are read as UTF-8 with invalid sequences replaced. A template that does not
// parse or render is logged ("index.html template render failed: …") and its
// own text is returned.
std::string template_index_html(std::string_view template_bytes, std::string_view host_prefix,
                                std::string_view title, std::string_view additional_head_html,
                                std::string_view content);

// The HTML of the page `page_name` + ".md" of the served space, its wiki links
// resolved against the space's listing; empty when the page cannot be read
// or is empty. An unreadable listing leaves wiki links unresolved.
http::Task<std::string> server_side_content(std::shared_ptr<const ServerState> state,
                                            std::string page_name);

// The request target as the "from" value of a sign-in redirect: controls,
// DEL, bytes from 0x80 and the characters space " # % & + < = > ? ` { } are
// percent-encoded (upper-case hex); everything else, '/' included, is kept.
std::string encode_from(std::string_view text);

}  // namespace tw::server::handlers::bundle
