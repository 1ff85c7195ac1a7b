// Helpers shared by every HTTP endpoint of the space server: the one mapping
// from storage errors to HTTP answers, and the one date form written into and
// compared against HTTP date headers.
#pragma once

#include <cstdint>
#include <string>

#include "server-common/types.hpp"
#include "server/http/date.hpp"
#include "server/http/message.hpp"

namespace tw::server::handlers {

// The complete answer for a storage error. The status follows the error's
// kind (NotFound 404, PathOutsideRoot and ReadOnly 403, Unauthorized 401,
// ReconcileIneligible 409, every other kind 500); the body is the error's
// message, except for NotFound, whose body is "404 page not found" and a line
// feed. The answer carries no header at all, not even a content type.
http::Response space_error_response(common::SpaceError error);

// The HTTP date of a count of milliseconds since the Unix epoch (see
// server/http/date.hpp).
using http::http_date;

}  // namespace tw::server::handlers
