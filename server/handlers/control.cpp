/*
 * Answers three small requests about the server itself: the client's configuration, the web app
 * manifest and a ping. The first two adapt their answer to the caller record that the
 * access-control middleware leaves in the request's extensions, so they must run behind it and
 * answer 500 without it. The ping reads no caller record. All of them only read the shared state.
 */
#include "server/handlers/control.hpp"

#include "server-common/revision.hpp"
#include "server-common/strict_json.hpp"
#include "server/auth/middleware.hpp"
#include "server/state.hpp"

namespace tw::server::handlers::control {

namespace {

using Json = nlohmann::ordered_json;

// The shared form of the configuration and manifest answers. Both depend on the caller's level,
// hence the no-cache.
http::Response json_response(const Json& body) {
    http::Response response =
        http::Response::text(200, common::json::to_compact(body), "application/json");
    response.headers.set("Cache-Control", "no-cache");
    return response;
}

// The answer when a route runs without the access-control middleware in
// front of it, which never happens on a correctly built router.
http::Response missing_actor() {
    return http::Response::text(500,
                                "Missing request extension: the caller record was not attached");
}

}  // namespace

http::Task<http::Response> handle_config(std::shared_ptr<const ServerState> state,
                                         http::Request& request) {
    const auto* actor = request.extensions.get<auth::Actor>();
    if (actor == nullptr) co_return missing_actor();
    // This record may be absent, unlike the actor; revisions then stay as configured.
    const auto* revision_access = request.extensions.get<auth::RevisionAccess>();

    // A copy, because the state is shared between requests and the changes below hold for this
    // caller only.
    common::BootConfig config = state->boot_config;
    if (revision_access != nullptr && !revision_access->identified)
        config.revisions = common::RevisionsMode::Disabled;
    // Callers below write level are told that the space is read-only and has no working shell
    // backend, whatever the configuration says.
    if (actor->level < auth::kWriteAccess) {
        config.read_only = true;
        config.shell_backend = "noop";
    }

    Json body = Json::object();
    common::write_boot_config(body, config);
    body["spacePrefixes"] = state->space_prefixes.current();
    std::string owner = state->space_path;
    // The NUL marks where the path ends. Without it, path "/s" with user "x1" and path "/sx" with
    // user "1" would both hash "/sx1" and share an id.
    owner.push_back('\0');
    // Callers without a user name get one common id per space path.
    owner.append(actor->user ? *actor->user : std::string("single-user"));
    body["shareOwnerId"] = common::sha256_hex(owner);
    co_return json_response(body);
}

http::Task<http::Response> handle_manifest(std::shared_ptr<const ServerState> state,
                                           http::Request& request) {
    const auto* actor = request.extensions.get<auth::Actor>();
    if (actor == nullptr) co_return missing_actor();

    const common::BootConfig& config = state->boot_config;
    const std::string& prefix = state->host_prefix;
    // Sharing into the app is offered only when the caller can write, the space is writable,
    // client encryption is off and the service worker is enabled. Otherwise the manifest omits the
    // entry entirely.
    bool share_target = actor->level >= auth::kWriteAccess && !config.read_only &&
                        !config.enable_client_encryption && !config.disable_service_worker;

    Json icon;
    icon["src"] = prefix + "/.client/logo-dock.png";
    icon["type"] = "image/png";
    icon["sizes"] = "512x512";

    // Starts as null and becomes an object at the first key; the ordered JSON type keeps the keys
    // in the order written here.
    Json body;
    body["short_name"] = config.space_name;
    body["name"] = config.space_name;
    body["icons"] = Json::array({icon});
    body["capture_links"] = "new-client";
    body["start_url"] = prefix + "/#boot";
    body["display"] = "standalone";
    body["display_override"] = Json::array({"window-controls-overlay"});
    body["scope"] = prefix + "/";
    body["theme_color"] = state->theme_color;
    body["description"] = state->description;
    if (share_target) {
        Json file;
        file["name"] = "files";
        file["accept"] = Json::array({"*/*"});
        Json params;
        params["title"] = "title";
        // Each key is what the browser shares, each value the form field it arrives in.
        params["text"] = "text";
        params["url"] = "url";
        params["files"] = Json::array({file});
        Json target;
        target["action"] = prefix + "/.client/share-target";
        target["method"] = "POST";
        target["enctype"] = "multipart/form-data";
        target["params"] = params;
        body["share_target"] = target;
    }
    co_return json_response(body);
}

http::Task<http::Response> handle_ping(std::shared_ptr<const ServerState> state, http::Request&) {
    std::string version = state->version.text();
    // Both values are checked before any header is set, so a space path or version that a header
    // cannot carry gives a plain 500, not a partly filled answer.
    if (!http::is_writable_header_value(state->space_path) ||
        !http::is_writable_header_value(version)) {
        co_return http::Response::text(500, "invalid header value");
    }
    http::Response response = http::Response::text(200, "OK");
    response.headers.set("Cache-Control", "no-cache");
    response.headers.set("X-Space-Path", state->space_path);
    response.headers.set("X-Server-Version", version);
    co_return response;
}

}  // namespace tw::server::handlers::control
