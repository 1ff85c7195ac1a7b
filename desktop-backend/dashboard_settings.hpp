// The dashboard commands for the user's settings and profile, the author
// identity found in git's configuration, the installation's client id, and
// the process-wide semantic search service (status, switch, and the two
// repairs: rebuild every index, fetch the embedding model again).
//
// None is refused by the running-space guard. The reading commands never
// fail (a missing or unreadable settings file reads as the defaults). The
// settings file has no lock of its own; the supervisor's one-at-a-time
// execution keeps these setters from overlapping. Settings, identity and
// status calls run on the supervisor's task; the search reset runs on the
// blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "desktop-backend/dashboard.hpp"

namespace tw::backend::dashboard {

// → AppSettings.
Outcome get_app_settings(const Json& args);
// → the stored AppProfile.
Outcome get_profile_settings(const Json& args);
// "profile" (AppProfile) → null. The cleaned profile is stored and, over the
// git identity read afresh, becomes the author identity of every space.
// Errors: the refusal of the profile's validation, or the save's error text;
// either way nothing is stored and the author identity stays as it was.
Outcome set_profile_settings(const Json& args);
// → AppProfile from git's "user.name" and "user.email"; nothing is stored.
Outcome detect_git_identity(const Json& args);
// → the client id, created and stored on first use.
Outcome get_client_id(const Json& args);
// → SearchStatus of the shared search service.
Outcome get_semantic_search_status(const Json& args);
// "enabled" (boolean) → SearchStatus. Stores the setting (a failed save is
// answered with its text and nothing else changes), then applies the stored
// value to the search service (only when it differs) and, in every case, to
// the library pages of every space.
Outcome set_semantic_search_enabled(const Json& args);
// → the SearchStatus after discarding every index (and, for the second, the
// model), or the reset's error; on the blocking pool.
boost::asio::awaitable<Outcome> rebuild_semantic_search_indexes(const Json& args);
boost::asio::awaitable<Outcome> redownload_semantic_search_model(const Json& args);

}  // namespace tw::backend::dashboard
