#include "desktop-backend/management.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "desktop-backend/dashboard.hpp"
#include "desktop-backend/space_resolution.hpp"
#include "desktop-backend/transport.hpp"
#include "server/async/blocking.hpp"

namespace tw::backend {

namespace {

namespace asio = boost::asio;
namespace async = tw::server::async;

// Runs `work` on the blocking pool and answers its outcome; a job that could
// not run is answered with the pool's error text.
template <class F>
asio::awaitable<transport::Outcome> blocking(async::BlockingPool& pool, F work) {
    auto done = co_await async::run_blocking(pool, std::move(work));
    if (!done) co_return std::unexpected(done.error().message());
    co_return std::move(*done);
}

// Runs the coroutine that `start()` makes to its end on a thread of the
// blocking pool, driven by a private io_context there; its own blocking jobs
// go to the same pool.
template <class Start>
asio::awaitable<transport::Outcome> on_pool(async::BlockingPool& pool, Start start) {
    auto job = [&pool, start = std::move(start)]() mutable {
        asio::io_context context;
        async::attach_blocking_pool(context, pool);
        std::optional<transport::Outcome> outcome;
        std::exception_ptr failure;
        asio::co_spawn(context, start(), [&](std::exception_ptr error, transport::Outcome value) {
            failure = error;
            if (!error) outcome.emplace(std::move(value));
        });
        context.run();
        if (failure) std::rethrow_exception(failure);
        return std::move(*outcome);
    };
    co_return co_await blocking(pool, std::move(job));
}

dashboard::RunningSpaces running_spaces(const Supervisor& supervisor) {
    dashboard::RunningSpaces running;
    running.ids = supervisor.running_ids();
    running.folders = supervisor.running_folders();
    for (const auto& id : running.ids) {
        if (auto diagnostics = supervisor.diagnostics_of(id))
            running.diagnostics.emplace(id, std::move(diagnostics));
    }
    return running;
}

asio::awaitable<transport::Outcome> dashboard_command(Supervisor& supervisor,
                                                      async::BlockingPool& pool,
                                                      const Command::Dashboard& command) {
    const dashboard::CommandRow* row = dashboard::find_command(command.command);
    auto run = [name = command.command, args = command.args,
                running = running_spaces(supervisor)]() mutable {
        return dashboard::dispatch(std::move(name), std::move(args), std::move(running));
    };
    if (row != nullptr && row->placement == dashboard::Placement::BlockingPool)
        co_return co_await on_pool(pool, std::move(run));
    co_return co_await run();
}

// The running spaces that the command would change, in table order; reading
// them may read the registry.
asio::awaitable<transport::Outcome> mutation_scope(Supervisor& supervisor,
                                                   async::BlockingPool& pool,
                                                   const Command::MutationScope& scope) {
    auto job = [&scope, running = supervisor.running_ids()] {
        return transport::Outcome(
            Json(dashboard::affected_spaces(scope.command, scope.args).affected_ids(running)));
    };
    co_return co_await blocking(pool, std::move(job));
}

// Every pipe command but "dashboard" runs whole on the blocking pool; the
// jobs are named before they are awaited (see CONTRIBUTING.md).
asio::awaitable<transport::Outcome> outcome_of(Supervisor& supervisor, async::BlockingPool& pool,
                                               const Command& command) {
    if (const auto* dash = std::get_if<Command::Dashboard>(&command.value))
        co_return co_await dashboard_command(supervisor, pool, *dash);
    if (const auto* scope = std::get_if<Command::MutationScope>(&command.value))
        co_return co_await mutation_scope(supervisor, pool, *scope);
    auto job = [&]() -> transport::Outcome {
        if (const auto* open = std::get_if<Command::Open>(&command.value))
            return supervisor.open(open->space);
        if (const auto* suspend = std::get_if<Command::Suspend>(&command.value))
            return supervisor.suspend(suspend->ids);
        if (const auto* resolve = std::get_if<Command::ResolveSpace>(&command.value))
            return resolution::resolve_space(resolve->folder, resolve->single_file);
        if (std::holds_alternative<Command::RestoreSpaces>(command.value))
            return resolution::restore_spaces();
        return Json();
    };
    co_return co_await blocking(pool, std::move(job));
}

}  // namespace

std::string command_not_available(std::string_view what) {
    return fmt::format("Command not available: {}", what);
}

boost::asio::awaitable<void> execute(Supervisor& supervisor, async::BlockingPool& pool,
                                     const Command& command) {
    // "result" and "shutdown" get no reply.
    if (std::holds_alternative<Command::Result>(command.value)) co_return;
    auto request = command.request();
    if (!request) co_return;
    auto outcome = co_await outcome_of(supervisor, pool, command);
    transport::reply(*request, outcome);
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
    auto suspend_all = [&supervisor] {
        (void)supervisor->suspend(std::nullopt);
        supervisor.reset();
    };
    co_await async::run_blocking(pool, std::move(suspend_all));
}

}  // namespace tw::backend
