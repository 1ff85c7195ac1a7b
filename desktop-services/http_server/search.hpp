// The search routes of a space window: GET "/.app-search/status" and POST
// "/.app-search/query", answered from the process-wide search service for the
// space registered under the window's space id.
//
// A query runs on the blocking pool, at most two at once across every space
// of the process: a third is refused at once with 429 {"error":"Search is
// busy; try again"}, never queued. Its caller waits at most 30 seconds (then
// 504 "Search timed out"; the search still ends in the background and keeps
// its place until then). Successful answers carry Cache-Control "no-store";
// errors are the JSON object {"error": text}, except the rejections of an
// unreadable body, which are plain text:
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to parse the request body as JSON: {reason}"
//   422 "Failed to deserialize the JSON body into the target type: {reason}"
//       (wrong types, a negative limit, a key given twice, another shape)
// A refused request leaves nothing behind and starts no search.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "server-common/strict_json.hpp"
#include "server/http/message.hpp"

namespace tw::desktop {
struct SpaceAppState;
}

namespace tw::desktop::semantic_search {
class SearchService;
struct SearchRequest;
}  // namespace tw::desktop::semantic_search

namespace tw::desktop::http_server::search {

// 200, Cache-Control "no-store", the search status as the requesting space
// sees it: {"revision","enabled","phase","completedPages","totalPages","error"}.
server::http::Task<server::http::Response> status(std::shared_ptr<const SpaceAppState> app,
                                                  server::http::Request& request);

// The body {"query","page","mode","limit"} (each may be missing: "", none,
// "hybrid", 20; "page" may be null; other keys are ignored), or the same four
// values as an array in this order (query and mode and limit may be left
// off the end; the page must be there, null for none); the text of a 422
// otherwise.
std::expected<semantic_search::SearchRequest, std::string> read_request(
    const common::json::Json& body);

// 200 with {"waitingForIndex","results","status"} and Cache-Control
// "no-store", or an error: 400 for a request out of bounds or without search
// text and related page, 503 "Semantic search is disabled" while search is
// off, 429 while two searches run, 504 after 30 seconds, 500 "Search worker
// failed", 503 with the search's own error text.
server::http::Task<server::http::Response> query(std::shared_ptr<const SpaceAppState> app,
                                                 server::http::Request& request);

// The query route over `service` for the space registered under `key`,
// waiting at most `wait` for the search: what `query` runs with the
// process-wide service and 30 seconds.
server::http::Task<server::http::Response> query_service(
    std::shared_ptr<semantic_search::SearchService> service, std::string key,
    server::http::Request& request, std::chrono::milliseconds wait);

}  // namespace tw::desktop::http_server::search
