/*
 * Builds the account listing as a JSON array, from the identity component's list when it supplies
 * one and otherwise from the caller record attached to the request.
 */
#include "server/handlers/accounts.hpp"

#include "server-common/strict_json.hpp"
#include "server/auth/authorizer.hpp"
#include "server/auth/identity.hpp"
#include "server/state.hpp"

namespace tw::server::handlers::accounts {

namespace {

using Json = nlohmann::ordered_json;

Json entry(const std::optional<std::string>& username, const std::optional<std::string>& full_name,
           bool me) {
    Json out;
    out["username"] = username ? Json(*username) : Json(nullptr);
    if (full_name) out["fullName"] = *full_name;
    if (me) out["me"] = true;
    return out;
}

}  // namespace

http::Task<http::Response> handle_accounts(std::shared_ptr<const ServerState> state,
                                           http::Request& request) {
    const auto* actor = request.extensions.get<server::auth::Actor>();
    if (actor == nullptr) {
        co_return http::Response::text(
            500, "Missing request extension: the caller record was not attached");
    }
    // No list and an empty list differ: without a list even an anonymous caller is returned, while
    // with an empty one only a caller with a user name is added.
    std::optional<std::vector<server::auth::UserProfile>> list;
    if (state->identity) list = state->identity->accounts();

    Json body = Json::array();
    if (!list) {
        body.push_back(entry(actor->user, actor->full_name, true));
    } else if (actor->user) {
        bool found = false;
        for (const auto& profile : *list) {
            // A profile without a user name never matches, so it is listed but cannot be marked as
            // the caller.
            bool me = profile.username && *profile.username == *actor->user;
            found = found || me;
            body.push_back(entry(profile.username, profile.full_name, me));
        }
        // Reached after the whole list was compared, so the caller comes last and is not listed
        // twice.
        if (!found) body.push_back(entry(actor->user, actor->full_name, true));
    }
    co_return http::Response::text(200, common::json::to_compact(body), "application/json");
}

}  // namespace tw::server::handlers::accounts
