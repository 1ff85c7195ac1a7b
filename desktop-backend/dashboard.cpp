/*
 * Looks up a dashboard command by name in one constant table and runs it. The dispatcher first
 * asks the row which spaces the arguments would change, refuses if one of them is running, and
 * otherwise calls whichever handler form the row holds. The scope query asks the same row function
 * without running the command, so it cannot disagree with the guard. Handlers fetch their
 * arguments through the lookup and typed readers at the end, where a missing key and an explicit
 * null look the same.
 */
#include "desktop-backend/dashboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "desktop-backend/dashboard_settings.hpp"
#include "desktop-backend/dashboard_spaces.hpp"
#include "desktop-backend/dashboard_sync.hpp"
#include "desktop-backend/space_resolution.hpp"
#include "desktop-services/json_record.hpp"
#include "desktop-services/space_registry.hpp"
#include "desktop-services/sync/setup.hpp"

namespace tw::backend::dashboard {

namespace {

// A single static null, so arg_value can return a reference for a missing key without pointing at
// a temporary.
const Json& null_value() {
    static const Json value;
    return value;
}

AffectedSpaces space_named_by_id(const Json& args) {
    const Json& id = arg_value(args, "id");
    // An id of the wrong type counts as no space instead of an error: {"id": 5} passes the guard,
    // and the handler, which reads "id" as text first, then answers "Invalid id: ...".
    return id.is_string() ? AffectedSpaces::one(id.get<std::string>()) : AffectedSpaces::none();
}

AffectedSpaces space_of_folder(const Json& args) {
    const Json& folder = arg_value(args, "folderPath");
    if (!folder.is_string()) return AffectedSpaces::none();
    // The guard compares ids while the argument is a folder, so the registry translates one into
    // the other; an unregistered folder affects nothing.
    auto entry = resolution::registered_space(folder.get<std::string>());
    return entry ? AffectedSpaces::one(entry->id) : AffectedSpaces::none();
}

AffectedSpaces every_space(const Json&) { return AffectedSpaces::all(); }

Outcome get_running_spaces(const Json&, const RunningSpaces& running) {
    return Json(running.folders);
}

// The sync diagnostics of the space "spaceId" (a missing or non-text id reads
// as no space): its stored configuration with the live diagnostics of its
// running sync, when it runs.
Outcome get_sync_diagnostics(const Json& args, const RunningSpaces& running) {
    const Json& id = arg_value(args, "spaceId");
    const std::string space_id = id.is_string() ? id.get<std::string>() : std::string();
    auto entry = desktop::space_registry::get_space(space_id);
    std::shared_ptr<desktop::sync::SyncDiagnostics> diagnostics;
    if (entry) {
        // Looked up only for a registered space. Without a match the pointer stays null and the
        // snapshot is built from the entry alone.
        if (auto it = running.diagnostics.find(entry->id); it != running.diagnostics.end())
            diagnostics = it->second;
    }
    auto snapshot = desktop::sync_setup::sync_diagnostics_snapshot(entry, diagnostics);
    if (!snapshot) return std::unexpected(snapshot.error());
    return desktop::sync::types::to_json(*snapshot);
}

using enum Placement;

// Each row sets exactly one handler form, except the OwnTask row, which sets none. A row that
// leaves out the placement gets BlockingPool, and one that leaves out affects is never refused by
// the guard, so a new command that changes a running space's configuration must name its affects
// function.
constexpr CommandRow kCommands[] = {
    {.name = "list_spaces", .immediate = list_spaces},
    {.name = "create_space", .awaited = create_space},
    {.name = "join_space", .awaited = join_space},
    {.name = "update_space", .awaited = update_space, .affects = space_named_by_id},
    {.name = "delete_space", .awaited = delete_space, .affects = space_named_by_id},
    {.name = "check_folder", .immediate = check_folder},
    {.name = "get_meta_space_id", .immediate = get_meta_space_id},
    {.name = "set_meta_space", .immediate = set_meta_space, .affects = every_space},
    // Its HTTP requests are awaited on the supervisor's task; its password
    // sign-in goes to the blocking pool.
    {.name = "connect_sync", .awaited = connect_sync, .placement = Supervisor},
    {.name = "prepare_sync", .awaited = prepare_sync, .affects = space_of_folder},
    {.name = "check_sync_status", .awaited = check_sync_status},
    {.name = "load_sync_credential", .awaited = load_sync_credential},
    {.name = "get_sync_diagnostics", .with_running = get_sync_diagnostics},
    {.name = "get_running_spaces", .with_running = get_running_spaces, .placement = Supervisor},
    {.name = "begin_browser_auth", .placement = OwnTask},
    {.name = "get_app_settings", .immediate = get_app_settings},
    {.name = "get_profile_settings", .immediate = get_profile_settings},
    {.name = "set_profile_settings", .immediate = set_profile_settings},
    {.name = "detect_git_identity", .immediate = detect_git_identity},
    {.name = "get_client_id", .immediate = get_client_id},
    {.name = "get_semantic_search_status", .immediate = get_semantic_search_status},
    {.name = "set_semantic_search_enabled", .immediate = set_semantic_search_enabled},
    {.name = "rebuild_semantic_search_indexes", .awaited = rebuild_semantic_search_indexes},
    {.name = "redownload_semantic_search_model", .awaited = redownload_semantic_search_model},
};

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

const CommandRow* find_command(std::string_view name) {
    // Linear search comparing only the name member of each row. The pointer refers into the
    // constant table, so callers may keep it.
    const auto* found = std::ranges::find(kCommands, name, &CommandRow::name);
    return found == std::end(kCommands) ? nullptr : found;
}

// The arguments and the running spaces are taken by value, so they live in the coroutine frame.
// The handlers receive references to them, which must stay valid while an awaited handler is
// suspended.
boost::asio::awaitable<Outcome> dispatch(std::string command, Json args, RunningSpaces running) {
    const CommandRow* row = find_command(command);
    // A command that runs as its own task never reaches the dispatcher.
    if (row == nullptr || row->placement == Placement::OwnTask)
        co_return std::unexpected(fmt::format("Unsupported dashboard command: {}", command));
    // The guard comes before the handler, so a refused command has done nothing yet. With "a" and
    // "b" running, "delete_space" for "b" is refused and for "c" goes on.
    if (row->affects != nullptr && row->affects(args).is_affected(running.ids))
        co_return std::unexpected(std::string(kSuspendAffected));
    if (row->immediate != nullptr) co_return row->immediate(args);
    if (row->with_running != nullptr) co_return row->with_running(args, running);
    // The row must have an awaited handler by now, since the other two forms and the OwnTask row
    // have already returned. A row with no handler and another placement would call a null pointer
    // here.
    co_return co_await row->awaited(args);
}

const Json& arg_value(const Json& args, std::string_view name) {
    if (!args.is_object()) return null_value();
    auto it = args.find(name);
    // Both branches are references, so the value is not copied; the result is valid only as long
    // as args lives unchanged.
    return it == args.end() ? null_value() : *it;
}

std::expected<std::string, std::string> text(const Json& value) {
    if (!value.is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string",
                                           desktop::json_record::describe(value)));
    return value.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const Json& value) {
    // Only null means absent. An empty string is a present value, and a number still fails with
    // the description from text.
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
            // With nothing running even a command that affects every space may go ahead.
            return !running.empty();
    }
    return false;
}

// Gives a non-empty list exactly when is_affected is true for the same ids; the two switches must
// be kept in step. With "a" and "b" running, one("b") gives just "b", all() gives both and
// one("c") gives nothing.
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
    const CommandRow* row = find_command(command);
    // An unknown name affects nothing here; the error for it comes from dispatch.
    if (row == nullptr || row->affects == nullptr) return AffectedSpaces::none();
    return row->affects(args);
}

}  // namespace tw::backend::dashboard
