/*
 * Turns the settings file into an AppSettings value and back. Text passes through
 * settings_from_text and settings_from_json on the way in, and through to_json and
 * try_save_settings on the way out. The setters hand a small lambda to update, which holds the
 * mutex over load, change and save; get_client_id takes the same mutex itself. try_save_settings
 * takes no lock, so a load followed by a direct call to it is not ordered against the setters.
 */
#include "desktop-services/app_settings.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "desktop-services/file_io.hpp"
#include "desktop-services/json_record.hpp"
#include "desktop-services/random_id.hpp"
#include "desktop-services/resources.hpp"
#include "desktop-services/space_registry.hpp"

namespace tw::desktop::app_settings {

namespace json = common::json;
using json_record::bool_or;
using json_record::string_or;

namespace {

// Orders load-change-save of the setters within the process.
std::mutex g_update_mutex;

// Uses the same parser as load_settings, so text that loading would turn into defaults also counts
// as corrupt when saving.
bool is_valid_settings_text(std::string_view text) { return settings_from_text(text).has_value(); }

// Loads, lets `change` edit the settings, saves; all under the update mutex.
template <class Change>
std::expected<void, std::string> update(Change change) {
    // std::mutex is not recursive: `change` must not call a setter or get_client_id, or the thread
    // would lock the mutex twice.
    std::lock_guard lock(g_update_mutex);
    AppSettings settings = load_settings();
    change(settings);
    return try_save_settings(settings);
}

}  // namespace

Json to_json(const AppProfile& profile) {
    Json j = Json::object();
    j["fullName"] = profile.fullName;
    j["email"] = profile.email;
    return j;
}

Json to_json(const AppSettings& settings) {
    Json j = Json::object();
    j["clientId"] = settings.clientId;
    // An unset id leaves the key out, so reading the text back gives an empty optional again.
    if (settings.metaSpaceId) j["metaSpaceId"] = *settings.metaSpaceId;
    j["semanticSearchEnabled"] = settings.semanticSearchEnabled;
    j["profile"] = to_json(settings.profile);
    return j;
}

std::expected<AppProfile, std::string> profile_from_json(const Json& value) {
    TW_TRY_CHECK(json_record::expect_struct(value, "struct AppProfile"));
    AppProfile profile;
    profile.fullName = TW_TRY_FIELD(string_or(value, "fullName"));
    profile.email = TW_TRY_FIELD(string_or(value, "email"));
    return profile;
}

std::expected<AppSettings, std::string> settings_from_json(const Json& value) {
    TW_TRY_CHECK(json_record::expect_struct(value, "struct AppSettings"));
    AppSettings settings;
    settings.clientId = TW_TRY_FIELD(string_or(value, "clientId"));
    settings.metaSpaceId = TW_TRY_FIELD(json::optional_string(value, "metaSpaceId"));
    settings.semanticSearchEnabled = TW_TRY_FIELD(bool_or(value, "semanticSearchEnabled", false));
    // Without a "profile" key the default profile stays; a profile that is present but invalid
    // fails the whole settings.
    if (auto it = value.find("profile"); it != value.end())
        settings.profile = TW_TRY_FIELD(profile_from_json(*it));
    return settings;
}

std::expected<AppSettings, std::string> settings_from_text(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return std::unexpected(value.error());
    return settings_from_json(*value);
}

std::filesystem::path settings_path() { return resources::app_data_dir() / "app_settings.json"; }

AppSettings load_settings() {
    auto text = file_io::read_whole(settings_path());
    if (!text) return {};
    auto settings = settings_from_text(*text);
    if (!settings) return {};
    return std::move(*settings);
}

std::expected<void, std::string> try_save_settings(const AppSettings& settings) {
    const auto path = settings_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(common::IoError::from_errno(ec.value()).text);
    // This must come before the write: the rename would otherwise replace the damaged file and
    // lose its content. If setting it aside fails, nothing is written.
    if (auto aside =
            space_registry::set_aside_if_corrupt(path, "settings file", is_valid_settings_text);
        !aside) {
        return std::unexpected(aside.error());
    }
    // The random part keeps two saves from sharing a temporary file, and the common directory lets
    // the rename stay within one file system.
    const auto temporary =
        path.parent_path() / fmt::format("app_settings.json.{}.tmp", random_id::uuid_v4());
    auto written =
        space_registry::write_atomic(temporary, path, json::to_pretty(to_json(settings)));
    if (!written) {
        // A failed removal only lands in ec, which is not read again; the caller gets the write
        // error.
        std::filesystem::remove(temporary, ec);
        return std::unexpected(written.error().text);
    }
    return {};
}

std::string get_client_id() {
    // Held from the load to the save, so two threads asking for the first time cannot each store a
    // different id.
    std::lock_guard lock(g_update_mutex);
    AppSettings settings = load_settings();
    if (settings.clientId.empty()) {
        settings.clientId = random_id::uuid_v4();
        if (auto saved = try_save_settings(settings); !saved) {
            spdlog::warn("Could not store the new client id: {}", saved.error());
        }
    }
    return settings.clientId;
}

// Needs no lock: it is a single load, and the file is replaced by a rename.
std::optional<std::string> get_meta_space_id() { return load_settings().metaSpaceId; }

std::expected<void, std::string> set_meta_space_id(std::optional<std::string> id) {
    // Capturing by reference is fine because update runs the lambda before it returns. An empty id
    // clears the meta space.
    return update([&](AppSettings& settings) { settings.metaSpaceId = std::move(id); });
}

std::expected<void, std::string> set_profile(const AppProfile& profile) {
    return update([&](AppSettings& settings) { settings.profile = profile; });
}

std::expected<void, std::string> set_semantic_search_enabled(bool enabled) {
    return update([&](AppSettings& settings) { settings.semanticSearchEnabled = enabled; });
}

}  // namespace tw::desktop::app_settings
