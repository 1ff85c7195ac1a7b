/*
 * Answers the three requests of the device grant: `issue` hands out a code pair, `verify` renders
 * the page for a user code, and `decide` records the choice made there. The login manager's device
 * store ties them together through the user code, and the handlers keep nothing between calls.
 * Each handler checks its fields, then that sign-in is configured, and the two browser handlers
 * then need a session, all before the store is touched.
 */
#include "server/handlers/device.hpp"

#include <array>

#include "server-common/strict_json.hpp"
#include "server/auth/codes.hpp"
#include "server/auth/cookie.hpp"
#include "server/auth/device_store.hpp"
#include "server/auth/form.hpp"
#include "server/auth/login.hpp"
#include "server/handlers/auth.hpp"
#include "server/handlers/oauth.hpp"
#include "server/state.hpp"

namespace tw::server::handlers::device {

namespace cookie = server::auth::cookie;
namespace form = server::auth::form;
using server::auth::DeviceStore;

namespace {

// The names the form reader is given for `issue`. A field that did not arrive reads as an empty
// string further down.
constexpr std::array<std::string_view, 2> kCodeRequest{"client_id", "device_name"};
// Shared by the query of `verify`, which uses only "user_code", and the form of `decide`, which
// uses all three.
constexpr std::array<std::string_view, 3> kVerification{"user_code", "csrf_token", "decision"};
// Counted in bytes, not characters: 100 two-byte UTF-8 characters just fit, one more byte is
// refused.
constexpr std::size_t kMaxDeviceName = 200;
constexpr std::string_view kVerificationPath = "/.auth/device";

}  // namespace

// The status is 400 for each code, so a client tells refusals apart by the "error" member alone.
http::Response error(std::string_view code) {
    common::json::Json body;
    body["error"] = code;
    http::Response response =
        http::Response::text(400, common::json::to_compact(body), "application/json");
    response.headers.set("cache-control", "no-store");
    return response;
}

http::Task<http::Response> issue(std::shared_ptr<const ServerState> state, http::Request& request) {
    auto fields = co_await form::read_form(request, kCodeRequest);
    if (!fields) co_return std::move(fields.error());
    if (!state->login) co_return auth::authentication_not_enabled();
    server::auth::LoginManager& login = *state->login;

    // A missing client_id reads as empty and is refused like a foreign one; a missing device name,
    // in contrast, is accepted as empty.
    if (fields->value_or_empty("client_id") != "tarnwick-cli")
        co_return error("unauthorized_client");
    std::string device_name = fields->value_or_empty("device_name");
    if (device_name.size() > kMaxDeviceName) co_return error("invalid_request");
    // The verification URI is built from the Host header, so it must be
    // there and be plain text.
    const std::string host = cookie::request_host(request.headers);
    if (host.empty()) co_return error("invalid_request");

    const std::string_view scheme = cookie::is_secure_request(request.headers) ? "https" : "http";
    // With a host prefix of "/team" the path part becomes "/team/.auth/device". The prefix has to
    // be included, or the link would miss this space.
    const std::string verification_uri =
        std::string(scheme) + "://" + host + login.host_prefix() + std::string(kVerificationPath);
    // The store gets an entry only after the checks above, so a refused request leaves none
    // behind. `device_name` is moved from here on.
    auto attempt = login.devices().issue(std::move(device_name), server::auth::device::now());
    if (!attempt) co_return error(server::auth::device_error_code(attempt.error()));

    common::json::Json body;
    body["device_code"] = attempt->device_code;
    body["user_code"] = attempt->user_code;
    body["verification_uri"] = verification_uri;
    // Carries the code in the query, so `verify` can look it up at once instead of asking the user
    // to type it.
    body["verification_uri_complete"] =
        verification_uri + "?user_code=" + oauth::percent_encode(attempt->user_code);
    // Both numbers come from the store's own constants, so what the client is told follows the
    // store when they change.
    body["expires_in"] = DeviceStore::kLifetimeSecs;
    body["interval"] = DeviceStore::kFirstIntervalSecs;
    http::Response response =
        http::Response::text(200, common::json::to_compact(body), "application/json");
    // The body holds the codes of one grant, which a cache must not keep or replay.
    response.headers.set("cache-control", "no-store");
    co_return response;
}

http::Task<http::Response> verify(std::shared_ptr<const ServerState> state,
                                  http::Request& request) {
    auto fields = form::read_query(request, kVerification);
    if (!fields) co_return std::move(fields.error());
    if (!state->login) co_return auth::authentication_not_enabled();
    server::auth::LoginManager& login = *state->login;

    const std::string typed = fields->value_or_empty("user_code");
    auto username =
        oauth::session_username(*state, request.headers, kVerificationPath, request.query);
    // The return target repeats the typed code, so the user comes back to the same request after
    // signing in. Without a code it ends in "?user_code=", which leads back to the page that asks
    // for one.
    if (!username) {
        co_return oauth::sign_in_first(login.host_prefix(),
                                       login.host_prefix() + std::string(kVerificationPath) +
                                           "?user_code=" + oauth::percent_encode(typed));
    }

    // Without a code the page asks for one; the lookup window is not charged.
    TemplateValue user_code;
    TemplateValue device_name;
    if (!typed.empty()) {
        auto attempt = login.devices().lookup(typed, server::auth::device::now());
        if (!attempt) co_return error(server::auth::device_error_code(attempt.error()));
        // The page shows the code as the store holds it, not as it was typed.
        user_code = attempt->user_code;
        device_name = attempt->device_name;
    }
    // The token is derived from the request headers and the login manager; `decide` derives it
    // again in the same way, so both must keep using the same inputs.
    TemplateContext variables{
        {"host_prefix", login.host_prefix()},
        {"space_name", state->boot_config.space_name},
        {"username", *username},
        {"user_code", std::move(user_code)},
        {"device_name", std::move(device_name)},
        {"csrf_token", oauth::csrf_token(request.headers, login)},
        {"device_flow", true},
    };
    co_return co_await oauth::consent_page(state, std::move(variables));
}

http::Task<http::Response> decide(std::shared_ptr<const ServerState> state,
                                  http::Request& request) {
    auto fields = co_await form::read_form(request, kVerification);
    if (!fields) co_return std::move(fields.error());
    if (!state->login) co_return http::Response::empty(403);
    server::auth::LoginManager& login = *state->login;

    auto username =
        oauth::session_username(*state, request.headers, kVerificationPath, std::nullopt);
    if (!username) co_return http::Response::empty(401);
    // Compared in constant time, so the duration does not show how much of the token matched. It
    // comes before the decision is read, so a post without the page's token records nothing.
    if (!server::auth::oauth::constant_time_equal(fields->value_or_empty("csrf_token"),
                                                  oauth::csrf_token(request.headers, login))) {
        co_return error("invalid_request");
    }
    const std::string decision_text = fields->value_or_empty("decision");
    // Starts as a denial, and only the exact text "approve" changes it. Anything other than
    // "approve" or "deny", such as "Approve" or a missing field, is refused without reaching the
    // store.
    server::auth::DeviceDecision decision = server::auth::DeviceDenied{};
    if (decision_text == "approve") {
        // The approval names the signed-in user of this session, never a name from the form.
        decision = server::auth::DeviceApproved{*username};
    } else if (decision_text != "deny") {
        co_return error("invalid_request");
    }
    auto decided = login.devices().decide(fields->value_or_empty("user_code"), std::move(decision),
                                          server::auth::device::now());
    if (!decided) co_return error(server::auth::device_error_code(decided.error()));
    http::Response response = http::Response::text(
        200, "Decision saved. You can return to your terminal and close this page.");
    response.headers.set("cache-control", "no-store");
    co_return response;
}

}  // namespace tw::server::handlers::device
