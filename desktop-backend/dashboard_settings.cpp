/*
 * Implements the settings, profile, identity and semantic search commands as thin handlers over
 * the desktop services. The two setters follow one order: read the argument, store it, and only
 * then change the live shared services, so a failed save leaves those services untouched. The two
 * search repairs share one coroutine that differs only in a flag.
 */
#include "desktop-backend/dashboard_settings.hpp"

#include "desktop-services/app_settings.hpp"
#include "desktop-services/brisel_libraries.hpp"
#include "desktop-services/identity.hpp"
#include "desktop-services/semantic_search/service.hpp"
#include "server/async/blocking.hpp"

namespace tw::backend::dashboard {

namespace {

namespace app_settings = desktop::app_settings;
namespace identity = desktop::identity;

// The result has two layers: the outer error means the blocking run itself failed, the inner one
// is the reset's own error. Only when both hold a value does the double dereference reach the
// status.
boost::asio::awaitable<Outcome> reset_search(bool redownload) {
    auto job = [redownload] { return desktop::semantic_search::shared()->reset(redownload); };
    auto reset = co_await tw::server::async::run_blocking(std::move(job));
    if (!reset) co_return std::unexpected(reset.error().message());
    if (!*reset) co_return std::unexpected(reset->error());
    co_return desktop::semantic_search::to_json(**reset);
}

}  // namespace

Outcome get_app_settings(const Json&) {
    return app_settings::to_json(app_settings::load_settings());
}

Outcome get_profile_settings(const Json&) {
    return app_settings::to_json(app_settings::load_settings().profile);
}

Outcome set_profile_settings(const Json& args) {
    auto profile = arg(args, "profile", app_settings::profile_from_json);
    if (!profile) return std::unexpected(profile.error());
    // The validated copy, not the raw argument, is used for both the stored profile and the live
    // identity.
    auto cleaned = identity::validate_profile(*profile);
    if (!cleaned) return std::unexpected(cleaned.error());
    // The identity of open spaces changes only once the profile is stored,
    // so they never show a name that the next start would not.
    if (auto saved = app_settings::set_profile(*cleaned); !saved)
        return std::unexpected(saved.error());
    identity::shared()->set(identity::effective_profile(*cleaned, identity::detect_git_identity()));
    return Json();
}

Outcome detect_git_identity(const Json&) {
    return app_settings::to_json(identity::detect_git_identity());
}

Outcome get_client_id(const Json&) { return Json(app_settings::get_client_id()); }

Outcome get_semantic_search_status(const Json&) {
    return desktop::semantic_search::to_json(desktop::semantic_search::shared()->status());
}

Outcome set_semantic_search_enabled(const Json& args) {
    auto enabled = arg(args, "enabled", boolean);
    if (!enabled) return std::unexpected(enabled.error());
    if (auto saved = app_settings::set_semantic_search_enabled(*enabled); !saved)
        return std::unexpected(saved.error());
    // Read back after the save, so both services follow the stored setting and not the argument.
    const bool setting = app_settings::load_settings().semanticSearchEnabled;
    auto service = desktop::semantic_search::shared();
    if (service->status().enabled != setting) service->set_enabled(setting);
    desktop::brisel_libraries::shared()->set_enabled(setting);
    // The status is taken after the switch, so the answer already reflects it.
    return desktop::semantic_search::to_json(service->status());
}

boost::asio::awaitable<Outcome> rebuild_semantic_search_indexes(const Json&) {
    co_return co_await reset_search(false);
}

boost::asio::awaitable<Outcome> redownload_semantic_search_model(const Json&) {
    co_return co_await reset_search(true);
}

}  // namespace tw::backend::dashboard
