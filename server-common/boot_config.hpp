// The configuration a space's browser client reads when it starts, written as
// the first keys of the `/.config` answer.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tw::common {

// How a space's history is recorded.
enum class RevisionsMode { Managed, Unmanaged, Disabled };

// "managed", "unmanaged" or "disabled".
std::string_view revisions_mode_name(RevisionsMode mode);

// Defaults are the values of the desktop composition.
struct BootConfig {
    std::string space_folder_path;
    std::string space_name;
    std::string index_page = "index";
    bool read_only = false;
    bool log_push = false;
    bool enable_client_encryption = false;
    bool account_managed = false;
    std::string shell_backend = "local";
    bool disable_service_worker = true;
    std::uint32_t sync_protocol_version = 2;
    RevisionsMode revisions = RevisionsMode::Disabled;

    bool operator==(const BootConfig&) const = default;
};

// Appends the eleven keys, in their fixed order, to an open JSON object whose
// own other keys the caller writes. There is no reader: the record is only
// ever sent.
void write_boot_config(nlohmann::ordered_json& object, const BootConfig& config);

// What decides the history mode of a space when it is opened.
struct RevisionsModeInputs {
    bool single_file_or_help = false;    // a single-file space or the built-in Help space
    std::optional<std::string> setting;  // the space's "revisions" setting, when given
    bool inside_git_repository = false;  // the folder lies inside an existing git repository
    bool sync_enabled = false;           // desktop sync is set up for the space
};

// The history mode of a space: "disabled" for a single-file or Help space;
// else the setting when it is exactly "managed" or "unmanaged" (any other
// value is "disabled", with a warning); else "unmanaged" inside a git
// repository and "disabled" outside one. A synced space without a setting is
// "unmanaged" whatever the earlier steps gave.
RevisionsMode resolve_revisions_mode(const RevisionsModeInputs& inputs);

}  // namespace tw::common
