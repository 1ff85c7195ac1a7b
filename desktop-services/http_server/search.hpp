// The search routes of a space window: GET "/.app-search/status" and POST
// "/.app-search/query".
//
// The status answers from the process-wide search service. Queries are not
// answered yet: every query that could be read is refused with 503
// {"error":"Semantic search is disabled"}. Both answers change no state.
#pragma once

#include <memory>

#include "server/http/message.hpp"

namespace tw::desktop {
struct SpaceAppState;
}

namespace tw::desktop::http_server::search {

// 200, Cache-Control "no-store", the search status as the requesting space
// sees it: {"revision","enabled","phase","completedPages","totalPages","error"}.
server::http::Task<server::http::Response> status(std::shared_ptr<const SpaceAppState> app,
                                                  server::http::Request& request);

// Reads the body within the route's limit (413 "Failed to buffer the request
// body: length limit exceeded" beyond it), then answers 503 with the JSON
// error body {"error":"Semantic search is disabled"}.
server::http::Task<server::http::Response> query(std::shared_ptr<const SpaceAppState> app,
                                                 server::http::Request& request);

}  // namespace tw::desktop::http_server::search
