#include "desktop-backend/management.hpp"

#include <fmt/format.h>

#include "desktop-backend/transport.hpp"
#include "desktop-services/brisel_assets.hpp"

namespace tw::backend {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

transport::Outcome dashboard(const Command::Dashboard& command) {
    // No space runs, so the list of running folders is empty and no command
    // can affect a running space.
    if (command.command == "get_running_spaces") return Json::array();
    return std::unexpected(command_not_available(fmt::format("dashboard {}", command.command)));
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

void execute(const Command& command) {
    std::visit(
        Overloaded{
            [](const Command::Open& open) {
                transport::reply(open.request, std::unexpected(command_not_available("open")));
            },
            [](const Command::ResolveSpace& resolve) {
                transport::reply(resolve.request,
                                 std::unexpected(command_not_available("resolve_space")));
            },
            [](const Command::RestoreSpaces& restore) {
                transport::reply(restore.request,
                                 std::unexpected(command_not_available("restore_spaces")));
            },
            [](const Command::Dashboard& dash) { transport::reply(dash.request, dashboard(dash)); },
            [](const Command::MutationScope& scope) {
                // The running spaces the command would change: none run.
                transport::reply(scope.request, Json::array());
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
        execute(*command);
    }
    // Suspending every running space happens here; none run.
}

}  // namespace tw::backend
