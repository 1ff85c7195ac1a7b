// The history endpoints under "/.revisions". A server whose space keeps no
// history answers every route with 404 {"error":"revisions disabled"}; the
// two writing routes of a read-only space refuse first with an empty 403.
// A malformed query or resolution body is refused before that, as the
// request readers do for every endpoint.
//
// History queries, snapshots, sync runs and conflict resolution need the
// engine's repository, which this build's engine does not keep, so a server
// with an engine answers as one without history.
#pragma once

#include <memory>

#include "server/http/message.hpp"

namespace tw::server {
struct ServerState;
}

namespace tw::server::handlers::revisions {

// 404, {"error":"revisions disabled"}.
http::Response disabled();

// GET "/.revisions/_sync".
http::Task<http::Response> handle_sync_status(std::shared_ptr<const ServerState> state,
                                              http::Request& request);
// POST "/.revisions/_sync".
http::Task<http::Response> handle_sync_now(std::shared_ptr<const ServerState> state,
                                           http::Request& request);
// GET "/.revisions/_conflicts".
http::Task<http::Response> handle_conflicts(std::shared_ptr<const ServerState> state,
                                            http::Request& request);
// POST "/.revisions/_conflicts/{id}": a JSON body of at most the route's limit.
http::Task<http::Response> handle_resolve_conflict(std::shared_ptr<const ServerState> state,
                                                   http::Request& request);
// GET "/.revisions/_conflicts/{id}/{side}".
http::Task<http::Response> handle_conflict_side(std::shared_ptr<const ServerState> state,
                                                http::Request& request);
// GET "/.revisions/".
http::Task<http::Response> handle_space_log(std::shared_ptr<const ServerState> state,
                                            http::Request& request);
// POST "/.revisions/".
http::Task<http::Response> handle_snapshot(std::shared_ptr<const ServerState> state,
                                           http::Request& request);
// GET "/.revisions/{*path}".
http::Task<http::Response> handle_file_revisions(std::shared_ptr<const ServerState> state,
                                                 http::Request& request);

}  // namespace tw::server::handlers::revisions
