#include "desktop-backend/management.hpp"

#include <fmt/format.h>

#include "desktop-backend/dashboard.hpp"
#include "desktop-backend/space_resolution.hpp"
#include "desktop-backend/transport.hpp"
#include "desktop-services/brisel_assets.hpp"

namespace tw::backend {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// The ids of the running spaces: no space runs yet.
std::vector<std::string> running_ids() { return {}; }

boost::asio::awaitable<transport::Outcome> dashboard_command(const Command::Dashboard& command) {
    if (dashboard::affected_spaces(command.command, command.args).is_affected(running_ids()))
        co_return std::unexpected(std::string(dashboard::kSuspendAffected));
    // No space runs, so the list of running folders is empty.
    if (command.command == "get_running_spaces") co_return Json::array();
    if (command.command == "get_sync_diagnostics")
        co_return std::unexpected(command_not_available("dashboard get_sync_diagnostics"));
    // Named before they are awaited: g++ 12 destroys a temporary built
    // inside the co_await expression twice.
    std::string name = command.command;
    Json args = command.args;
    co_return co_await dashboard::dispatch(std::move(name), std::move(args));
}

// The running spaces that the command would change.
Json mutation_scope(const Command::MutationScope& scope) {
    return Json(dashboard::affected_spaces(scope.command, scope.args).affected_ids(running_ids()));
}

}  // namespace

std::string command_not_available(std::string_view what) {
    return fmt::format("Command not available: {}", what);
}

std::string space_window_head_html() {
    std::string html = "<script>globalThis.twRuntime = {headless:true};</script>";
    for (std::string_view name : {"titlebar.js", "sync-status.js", "electron-menus.js"}) {
        if (auto url = desktop::brisel_assets::url(name))
            html += fmt::format("<script defer src=\"{}\"></script>", *url);
    }
    return html;
}

boost::asio::awaitable<void> execute(const Command& command) {
    if (const auto* dash = std::get_if<Command::Dashboard>(&command.value)) {
        transport::reply(dash->request, co_await dashboard_command(*dash));
        co_return;
    }
    std::visit(
        Overloaded{
            [](const Command::Open& open) {
                transport::reply(open.request, std::unexpected(command_not_available("open")));
            },
            [](const Command::ResolveSpace& resolve) {
                transport::reply(resolve.request,
                                 server::resolve_space(resolve.folder, resolve.single_file));
            },
            [](const Command::RestoreSpaces& restore) {
                transport::reply(restore.request, server::restore_spaces());
            },
            [](const Command::Dashboard&) {
                // Answered above: it awaits the dispatcher.
            },
            [](const Command::MutationScope& scope) {
                transport::reply(scope.request, mutation_scope(scope));
            },
            [](const Command::Suspend& suspend) {
                // Ids that are not running are skipped without error.
                transport::reply(suspend.request, Json());
            },
            [](const Command::Result&) {},
            [](const Command::Shutdown&) {},
        },
        command.value);
}

boost::asio::awaitable<void> management(CommandReceiver commands, Bridge bridge) {
    (void)bridge;  // handed to the script transport of every space it opens
    for (;;) {
        auto command = co_await commands.receive();
        if (!command || std::holds_alternative<Command::Shutdown>(command->value)) break;
        co_await execute(*command);
    }
    // Suspending every running space happens here; none run.
}

}  // namespace tw::backend
