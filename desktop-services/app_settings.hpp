// The user's application-wide settings, kept in "app_settings.json" in the
// application data directory: the client id of this installation, the meta
// space, the semantic-search switch and the author profile.
//
// Nothing is kept in memory: every read loads the whole file, every change
// loads it, changes one field and writes it back atomically (a 0600
// temporary sibling "app_settings.json.{uuid}.tmp", flushed, renamed over
// it). The setters and get_client_id hold one process-wide mutex around
// load, change and save, so changes made at the same time from different
// threads (the supervisor's commands, the blocking pool) are never lost. A
// settings file that exists but cannot be read or parsed is never silently
// replaced: the first save sets it aside as "app_settings.json.corrupt-{ms}"
// with a warning, so the client id and profile it held can be recovered.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server-common/strict_json.hpp"

namespace tw::desktop {

// The stored author profile; the strings exactly as given (cleaning belongs
// to the identity's validation).
struct AppProfile {
    std::string fullName;
    std::string email;

    bool operator==(const AppProfile&) const = default;
};

struct AppSettings {
    std::string clientId;                    // empty until one is created
    std::optional<std::string> metaSpaceId;  // absent: no meta space (null reads as absent)
    bool semanticSearchEnabled = false;
    AppProfile profile;

    bool operator==(const AppSettings&) const = default;
};

namespace app_settings {

using Json = common::json::Json;

// "clientId", "metaSpaceId" (only when set), "semanticSearchEnabled",
// "profile" {"fullName", "email"}.
Json to_json(const AppSettings& settings);
Json to_json(const AppProfile& profile);
// Every key optional; unknown keys ignored (and not kept); a key given twice,
// a wrong type or trailing content makes the whole text invalid.
std::expected<AppSettings, std::string> settings_from_text(std::string_view text);
std::expected<AppSettings, std::string> settings_from_json(const Json& value);
std::expected<AppProfile, std::string> profile_from_json(const Json& value);

// The application data directory joined with "app_settings.json".
std::filesystem::path settings_path();

// The stored settings; the defaults when the file is missing, unreadable or
// invalid (nothing is logged).
AppSettings load_settings();
// Creates the data directory when needed and replaces the file. The error is
// the I/O error's text alone; the previous file is then unchanged and no
// temporary file is left behind.
std::expected<void, std::string> try_save_settings(const AppSettings& settings);

// The client id, created (random UUID v4) and stored on first use. When the
// save fails the new id is still returned (and not stored).
std::string get_client_id();
std::optional<std::string> get_meta_space_id();
// Each setter answers the error text of a failed save; the stored file is
// then unchanged.
std::expected<void, std::string> set_meta_space_id(std::optional<std::string> id);
std::expected<void, std::string> set_profile(const AppProfile& profile);
std::expected<void, std::string> set_semantic_search_enabled(bool enabled);

}  // namespace app_settings
}  // namespace tw::desktop
