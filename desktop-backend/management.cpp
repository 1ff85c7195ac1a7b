#include "desktop-backend/management.hpp"

#include <fmt/format.h>

#include <memory>

#include "desktop-backend/dashboard.hpp"
#include "desktop-backend/space_resolution.hpp"
#include "desktop-backend/transport.hpp"
#include "desktop-services/brisel_assets.hpp"
#include "desktop-services/space_registry.hpp"
#include "desktop-services/sync/setup.hpp"
#include "server/async/blocking.hpp"

namespace tw::backend {

namespace {

namespace async = tw::server::async;

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Runs `work` on the blocking pool and answers its outcome; a job that could
// not run is answered with the pool's error text.
template <class F>
boost::asio::awaitable<transport::Outcome> blocking(async::BlockingPool& pool, F work) {
    auto done = co_await async::run_blocking(pool, std::move(work));
    if (!done) co_return std::unexpected(done.error().message());
    co_return std::move(*done);
}

transport::Outcome sync_diagnostics(const Supervisor& supervisor, const Json& args) {
    std::string space_id;
    if (args.is_object()) {
        if (auto it = args.find("spaceId"); it != args.end() && it->is_string())
            space_id = it->get<std::string>();
    }
    auto entry = desktop::space_registry::get_space(space_id);
    std::shared_ptr<desktop::sync::SyncDiagnostics> diagnostics;
    if (entry) diagnostics = supervisor.diagnostics_of(entry->id);
    auto snapshot = desktop::sync_setup::sync_diagnostics_snapshot(entry, diagnostics);
    if (!snapshot) return std::unexpected(snapshot.error());
    return desktop::sync::types::to_json(*snapshot);
}

boost::asio::awaitable<transport::Outcome> dashboard_command(Supervisor& supervisor,
                                                             async::BlockingPool& pool,
                                                             const Command::Dashboard& command) {
    if (dashboard::affected_spaces(command.command, command.args)
            .is_affected(supervisor.running_ids()))
        co_return std::unexpected(std::string(dashboard::kSuspendAffected));
    if (command.command == "get_running_spaces") co_return Json(supervisor.running_folders());
    if (command.command == "get_sync_diagnostics") {
        co_return co_await blocking(
            pool, [&supervisor, &command] { return sync_diagnostics(supervisor, command.args); });
    }
    // Named before they are awaited: g++ 12 destroys a temporary built
    // inside the co_await expression twice.
    std::string name = command.command;
    Json args = command.args;
    co_return co_await dashboard::dispatch(std::move(name), std::move(args));
}

// The running spaces that the command would change, in table order.
Json mutation_scope(const Supervisor& supervisor, const Command::MutationScope& scope) {
    return Json(dashboard::affected_spaces(scope.command, scope.args)
                    .affected_ids(supervisor.running_ids()));
}

boost::asio::awaitable<transport::Outcome> outcome_of(Supervisor& supervisor,
                                                      async::BlockingPool& pool,
                                                      const Command& command) {
    if (const auto* open = std::get_if<Command::Open>(&command.value))
        co_return co_await blocking(pool, [&] { return supervisor.open(open->space); });
    if (const auto* suspend = std::get_if<Command::Suspend>(&command.value))
        co_return co_await blocking(pool, [&] { return supervisor.suspend(suspend->ids); });
    if (const auto* resolve = std::get_if<Command::ResolveSpace>(&command.value)) {
        co_return co_await blocking(
            pool, [&] { return server::resolve_space(resolve->folder, resolve->single_file); });
    }
    if (std::holds_alternative<Command::RestoreSpaces>(command.value))
        co_return co_await blocking(pool, [] { return server::restore_spaces(); });
    if (const auto* dash = std::get_if<Command::Dashboard>(&command.value))
        co_return co_await dashboard_command(supervisor, pool, *dash);
    if (const auto* scope = std::get_if<Command::MutationScope>(&command.value))
        co_return mutation_scope(supervisor, *scope);
    co_return Json();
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

boost::asio::awaitable<void> execute(Supervisor& supervisor, async::BlockingPool& pool,
                                     const Command& command) {
    // "result" and "shutdown" get no reply.
    if (std::holds_alternative<Command::Result>(command.value)) co_return;
    auto request = command.request();
    if (!request) co_return;
    transport::reply(*request, co_await outcome_of(supervisor, pool, command));
}

boost::asio::awaitable<void> management(CommandReceiver commands, Bridge bridge,
                                        async::Runtime& runtime) {
    auto& pool = runtime.blocking();
    auto supervisor = std::make_shared<Supervisor>(runtime, std::move(bridge));
    for (;;) {
        auto command = co_await commands.receive();
        if (!command || std::holds_alternative<Command::Shutdown>(command->value)) break;
        co_await execute(*supervisor, pool, *command);
    }
    // "shutdown" and the end of the queue suspend every running space.
    co_await async::run_blocking(pool, [&supervisor] {
        (void)supervisor->suspend(std::nullopt);
        supervisor.reset();
    });
}

}  // namespace tw::backend
