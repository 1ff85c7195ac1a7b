// Browser sessions of the sign-in server. Sign-out is guarded by a
// same-origin test so another site cannot sign a user out.
#pragma once

#include "server/http/message.hpp"

namespace tw::server::auth::browser_sessions {

// Whether a sign-out request may proceed: a "sec-fetch-site" header must be
// exactly "none" or "same-origin"; an "origin" header must equal the server's
// own origin (ASCII case ignored); a "referer" header must be an absolute
// URL of that origin. A request with none of the three is allowed.
bool logout_allowed(const http::Headers& headers);

}  // namespace tw::server::auth::browser_sessions
