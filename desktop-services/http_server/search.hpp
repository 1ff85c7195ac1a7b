// The search routes of a space window: GET "/.app-search/status" and POST
// "/.app-search/query".
//
// The process-wide search service indexes nothing yet and is switched off,
// so these answer as a switched-off service does: the status record of the
// phase "disabled", and every query that could be read is refused with 503
// {"error":"Semantic search is disabled"}. Both answers carry no personal
// data and change no state.
#pragma once

#include <memory>

#include "server/http/message.hpp"

namespace tw::desktop {
struct SpaceAppState;
}

namespace tw::desktop::http_server::search {

// 200, Cache-Control "no-store", the status record
// {"revision":0,"enabled":false,"phase":"disabled","completedPages":0,
//  "totalPages":0,"error":null}.
server::http::Task<server::http::Response> status(std::shared_ptr<const SpaceAppState> app,
                                                  server::http::Request& request);

// Reads the body within the route's limit (413 "Failed to buffer the request
// body: length limit exceeded" beyond it), then answers 503 with the JSON
// error body {"error":"Semantic search is disabled"}.
server::http::Task<server::http::Response> query(std::shared_ptr<const SpaceAppState> app,
                                                 server::http::Request& request);

}  // namespace tw::desktop::http_server::search
