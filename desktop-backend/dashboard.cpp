#include "desktop-backend/dashboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "desktop-backend/dashboard_settings.hpp"
#include "desktop-backend/dashboard_spaces.hpp"
#include "desktop-backend/dashboard_sync.hpp"
#include "desktop-backend/space_resolution.hpp"
#include "desktop-services/json_record.hpp"

namespace tw::backend::dashboard {

namespace {

using Immediate = Outcome (*)(const Json& args);
using Awaited = boost::asio::awaitable<Outcome> (*)(const Json& args);

struct Command {
    std::string_view name;
    Immediate immediate = nullptr;
    Awaited awaited = nullptr;
};

constexpr std::array kCommands{
    Command{"list_spaces", list_spaces},
    Command{"create_space", nullptr, create_space},
    Command{"join_space", nullptr, join_space},
    Command{"update_space", nullptr, update_space},
    Command{"delete_space", nullptr, delete_space},
    Command{"check_folder", check_folder},
    Command{"get_meta_space_id", get_meta_space_id},
    Command{"set_meta_space", set_meta_space},
    Command{"connect_sync", connect_sync},
    Command{"prepare_sync", prepare_sync},
    Command{"check_sync_status", check_sync_status},
    Command{"load_sync_credential", nullptr, load_sync_credential},
    Command{"get_app_settings", get_app_settings},
    Command{"get_profile_settings", get_profile_settings},
    Command{"set_profile_settings", set_profile_settings},
    Command{"detect_git_identity", detect_git_identity},
    Command{"get_client_id", get_client_id},
    Command{"get_semantic_search_status", get_semantic_search_status},
    Command{"set_semantic_search_enabled", set_semantic_search_enabled},
    Command{"rebuild_semantic_search_indexes", nullptr, rebuild_semantic_search_indexes},
    Command{"redownload_semantic_search_model", nullptr, redownload_semantic_search_model},
};

const Json& null_value() {
    static const Json value;
    return value;
}

}  // namespace

boost::asio::awaitable<Outcome> dispatch(std::string command, Json args) {
    const auto* found = std::ranges::find(kCommands, std::string_view(command), &Command::name);
    if (found == kCommands.end())
        co_return std::unexpected(fmt::format("Unsupported dashboard command: {}", command));
    if (found->immediate != nullptr) co_return found->immediate(args);
    co_return co_await found->awaited(args);
}

const Json& arg_value(const Json& args, std::string_view name) {
    if (!args.is_object()) return null_value();
    auto it = args.find(name);
    return it == args.end() ? null_value() : *it;
}

std::expected<std::string, std::string> text(const Json& value) {
    if (!value.is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string",
                                           desktop::json_record::describe(value)));
    return value.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const Json& value) {
    if (value.is_null()) return std::optional<std::string>();
    auto present = text(value);
    if (!present) return std::unexpected(present.error());
    return std::optional<std::string>(std::move(*present));
}

std::expected<bool, std::string> boolean(const Json& value) {
    if (!value.is_boolean())
        return std::unexpected(fmt::format("invalid type: {}, expected a boolean",
                                           desktop::json_record::describe(value)));
    return value.get<bool>();
}

bool AffectedSpaces::is_affected(std::span<const std::string> running) const {
    switch (kind_) {
        case Kind::None:
            return false;
        case Kind::One:
            return std::ranges::find(running, id_) != running.end();
        case Kind::All:
            return !running.empty();
    }
    return false;
}

std::vector<std::string> AffectedSpaces::affected_ids(std::span<const std::string> running) const {
    switch (kind_) {
        case Kind::None:
            return {};
        case Kind::One:
            if (std::ranges::find(running, id_) != running.end()) return {id_};
            return {};
        case Kind::All:
            return {running.begin(), running.end()};
    }
    return {};
}

AffectedSpaces affected_spaces(std::string_view command, const Json& args) {
    if (command == "update_space" || command == "delete_space") {
        const Json& id = arg_value(args, "id");
        return id.is_string() ? AffectedSpaces::one(id.get<std::string>()) : AffectedSpaces::none();
    }
    if (command == "prepare_sync") {
        const Json& folder = arg_value(args, "folderPath");
        if (!folder.is_string()) return AffectedSpaces::none();
        auto entry = server::registered_space(folder.get<std::string>());
        return entry ? AffectedSpaces::one(entry->id) : AffectedSpaces::none();
    }
    if (command == "set_meta_space") return AffectedSpaces::all();
    return AffectedSpaces::none();
}

}  // namespace tw::backend::dashboard
