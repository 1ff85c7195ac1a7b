#include "desktop-backend/management.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>

#include "desktop-backend/transport.hpp"
#include "desktop-services/brisel_assets.hpp"
#include "server/async/blocking.hpp"

namespace tw::backend {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

transport::Outcome dashboard(const Supervisor& supervisor, const Command::Dashboard& command) {
    if (command.command == "get_running_spaces") return Json(supervisor.running_folders());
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

void execute(Supervisor& supervisor, const Command& command) {
    std::visit(
        Overloaded{
            [&](const Command::Open& open) {
                transport::reply(open.request, supervisor.open(open.space));
            },
            [](const Command::ResolveSpace& resolve) {
                transport::reply(resolve.request,
                                 std::unexpected(command_not_available("resolve_space")));
            },
            [](const Command::RestoreSpaces& restore) {
                transport::reply(restore.request,
                                 std::unexpected(command_not_available("restore_spaces")));
            },
            [&](const Command::Dashboard& dash) {
                transport::reply(dash.request, dashboard(supervisor, dash));
            },
            [](const Command::MutationScope& scope) {
                // The running spaces the command would change: none run.
                transport::reply(scope.request, Json::array());
            },
            [&](const Command::Suspend& suspend) {
                transport::reply(suspend.request, supervisor.suspend(suspend.ids));
            },
            [](const Command::Result&) {},
            [](const Command::Shutdown&) {},
        },
        command.value);
}

boost::asio::awaitable<void> management(CommandReceiver commands, Bridge bridge,
                                        tw::server::async::Runtime& runtime) {
    auto& pool = runtime.blocking();
    auto supervisor = std::make_shared<Supervisor>(runtime, std::move(bridge));
    for (;;) {
        auto command = co_await commands.receive();
        if (!command || std::holds_alternative<Command::Shutdown>(command->value)) break;
        auto done = co_await tw::server::async::run_blocking(
            pool, [&supervisor, &command] { execute(*supervisor, *command); });
        // A command that failed unexpectedly is still answered.
        if (!done) {
            if (auto request = command->request())
                transport::reply(*request, std::unexpected(done.error().message()));
        }
    }
    // "shutdown" and the end of the queue suspend every running space.
    co_await tw::server::async::run_blocking(pool, [&supervisor] {
        (void)supervisor->suspend(std::nullopt);
        supervisor.reset();
    });
}

}  // namespace tw::backend
