/*
 * Settles which history mode a space opens with and writes the boot settings as JSON members. The
 * writer sends the mode by the same three names that the resolver accepts as a setting, so a new
 * mode has to be added to both functions.
 */
#include "server-common/boot_config.hpp"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "server-common/ascii.hpp"

namespace tw::common {

std::string_view revisions_mode_name(RevisionsMode mode) {
    switch (mode) {
        case RevisionsMode::Managed:
            return "managed";
        case RevisionsMode::Unmanaged:
            return "unmanaged";
        case RevisionsMode::Disabled:
            return "disabled";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "disabled";
}

void write_boot_config(nlohmann::ordered_json& object, const BootConfig& config) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys sent.
    object["spaceFolderPath"] = config.space_folder_path;
    object["spaceName"] = config.space_name;
    object["indexPage"] = config.index_page;
    object["readOnly"] = config.read_only;
    object["logPush"] = config.log_push;
    object["enableClientEncryption"] = config.enable_client_encryption;
    object["accountManaged"] = config.account_managed;
    object["shellBackend"] = config.shell_backend;
    object["disableServiceWorker"] = config.disable_service_worker;
    object["syncProtocolVersion"] = config.sync_protocol_version;
    object["revisions"] = revisions_mode_name(config.revisions);
}

RevisionsMode resolve_revisions_mode(const RevisionsModeInputs& inputs) {
    // Must stay ahead of the single-file test: a synced single-file space without a setting
    // becomes Unmanaged, not Disabled.
    if (inputs.sync_enabled && !inputs.setting) return RevisionsMode::Unmanaged;
    if (inputs.single_file_or_help) return RevisionsMode::Disabled;
    // An empty string counts as given: it gets the warning and Disabled, even inside a git
    // repository. The match is case-sensitive, so "Managed" ends the same way.
    if (inputs.setting) {
        if (*inputs.setting == "managed") return RevisionsMode::Managed;
        if (*inputs.setting == "unmanaged") return RevisionsMode::Unmanaged;
        if (*inputs.setting == "disabled") return RevisionsMode::Disabled;
        spdlog::warn("Unknown revisions mode {}; treating as disabled",
                     ascii::debug_quoted(*inputs.setting));
        return RevisionsMode::Disabled;
    }
    return inputs.inside_git_repository ? RevisionsMode::Unmanaged : RevisionsMode::Disabled;
}

}  // namespace tw::common
