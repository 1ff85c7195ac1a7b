/*
 * Each command becomes an outcome by way of a table with one row per message type. management()
 * receives a command and awaits execute(), which gets the outcome from answer() and writes the
 * reply. answer() picks the row by the index of the command's variant alternative, then awaits the
 * row's coroutine or runs its plain handler on the blocking pool. Handlers act on the one
 * Supervisor that management() owns, while a row's affects function only works out ids from the
 * command and a given list of running ones.
 */
#include "desktop-backend/management.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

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
    // Two failures are kept apart: this one belongs to the pool, while an error the job itself
    // answered travels inside *done and is passed on unchanged.
    if (!done) co_return std::unexpected(done.error().message());
    co_return std::move(*done);
}

// Runs the coroutine that `start()` makes to its end on a thread of the
// blocking pool, driven by a private io_context there; its own blocking jobs
// go to the same pool.
template <class Start>
asio::awaitable<transport::Outcome> on_pool(async::BlockingPool& pool, Start start) {
    // The job owns `start`, so whatever the coroutine borrows from that closure lives until
    // context.run() has returned. It is mutable because `start` may move its captures out, which
    // also means that it can run only once.
    auto job = [&pool, start = std::move(start)]() mutable {
        asio::io_context context;
        async::attach_blocking_pool(context, pool);
        std::optional<transport::Outcome> outcome;
        std::exception_ptr failure;
        // The completion handler runs inside context.run() below, on this same thread, so it may
        // write to the two locals by reference without a lock.
        asio::co_spawn(context, start(), [&](std::exception_ptr error, transport::Outcome value) {
            failure = error;
            if (!error) outcome.emplace(std::move(value));
        });
        // Returns once the coroutine has finished and the context has no work left; by then either
        // `failure` or `outcome` is set.
        context.run();
        // Must come before the dereference: after an exception `outcome` is still empty.
        if (failure) std::rethrow_exception(failure);
        return std::move(*outcome);
    };
    co_return co_await blocking(pool, std::move(job));
}

// Gathers what a dashboard command is told about the running spaces. A space without diagnostics
// gets no entry in that map, though its id is still listed.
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

// The running spaces are read here, before any move to the pool, and travel inside the closure.
// Name and arguments are copied, so `command` stays intact, and the closure then moves its copies
// into dispatch(), so it is good for one call.
asio::awaitable<transport::Outcome> dashboard_command(Supervisor& supervisor,
                                                      async::BlockingPool& pool,
                                                      const Command::Dashboard& command) {
    const dashboard::CommandRow* row = dashboard::find_command(command.command);
    auto run = [name = command.command, args = command.args,
                running = running_spaces(supervisor)]() mutable {
        return dashboard::dispatch(std::move(name), std::move(args), std::move(running));
    };
    // A name that is not in the table has no row and is awaited in place, which leaves the answer
    // for it to dispatch().
    if (row != nullptr && row->placement == dashboard::Placement::BlockingPool)
        co_return co_await on_pool(pool, std::move(run));
    co_return co_await run();
}

// The running spaces that the command would change, in table order; reading
// them may read the registry.
transport::Outcome mutation_scope(Supervisor& supervisor, const Command::MutationScope& scope) {
    return Json(dashboard::affected_spaces(scope.command, scope.args)
                    .affected_ids(supervisor.running_ids()));
}

transport::Outcome open_space(Supervisor& supervisor, const Command::Open& open) {
    return supervisor.open(open.space);
}

transport::Outcome suspend_spaces(Supervisor& supervisor, const Command::Suspend& suspend) {
    return supervisor.suspend(suspend.ids);
}

// The supervisor is not used, but with<> accepts only handlers of this signature; the same holds
// for restore_spaces.
transport::Outcome resolve_space(Supervisor&, const Command::ResolveSpace& resolve) {
    return resolution::resolve_space(resolve.folder, resolve.single_file);
}

transport::Outcome restore_spaces(Supervisor&, const Command::RestoreSpaces&) {
    return resolution::restore_spaces();
}

// Fits dashboard_command to the signature of PipeRow::awaited. `command` is held by reference
// across the suspension, so the caller must keep it alive until the outcome is there.
asio::awaitable<transport::Outcome> dashboard_of(Supervisor& supervisor, async::BlockingPool& pool,
                                                 const Command& command) {
    co_return co_await dashboard_command(supervisor, pool,
                                         std::get<Command::Dashboard>(command.value));
}

// A row handler of one message type, called with its alternative.
template <class Type, transport::Outcome (*Run)(Supervisor&, const Type&)>
transport::Outcome with(Supervisor& supervisor, const Command& command) {
    // std::get throws on any other alternative; this cannot happen for a row found through
    // pipe_row(), which selects by the same index.
    return Run(supervisor, std::get<Type>(command.value));
}

// Opening changes a running space only if that very id is already running: with a and b running,
// opening b gives {b} and opening c gives nothing.
std::vector<std::string> opened_space(const Command& command,
                                      std::span<const std::string> running) {
    const auto& id = std::get<Command::Open>(command.value).space.id;
    if (std::ranges::find(running, id) == running.end()) return {};
    return {id};
}

std::vector<std::string> suspended_spaces(const Command& command,
                                          std::span<const std::string> running) {
    const auto& ids = std::get<Command::Suspend>(command.value).ids;
    // Absent ids mean every running space, whereas a list that is present but empty matches none.
    if (!ids) return {running.begin(), running.end()};
    std::vector<std::string> affected;
    // Walking `running` rather than the request keeps table order and drops unknown or repeated
    // ids: a, b, c running and c, a, c, x requested gives a, c.
    for (const auto& id : running) {
        if (std::ranges::find(*ids, id) != ids->end()) affected.push_back(id);
    }
    return affected;
}

// Uses the same calculation as mutation_scope, so both name the same spaces for the same command,
// arguments and running ids.
std::vector<std::string> dashboard_spaces(const Command& command,
                                          std::span<const std::string> running) {
    const auto& dash = std::get<Command::Dashboard>(command.value);
    return dashboard::affected_spaces(dash.command, dash.args).affected_ids(running);
}

// In the order of Command::Variant, as the pipe's reading table is.
constexpr PipeRow kPipeRows[] = {
    {.type = "open", .immediate = with<Command::Open, open_space>, .affects = opened_space},
    {.type = "resolve_space", .immediate = with<Command::ResolveSpace, resolve_space>},
    {.type = "restore_spaces", .immediate = with<Command::RestoreSpaces, restore_spaces>},
    // Placed per dashboard command by the dashboard's own table.
    {.type = "dashboard",
     .awaited = dashboard_of,
     .affects = dashboard_spaces,
     .placement = dashboard::Placement::Supervisor},
    {.type = "mutation_scope", .immediate = with<Command::MutationScope, mutation_scope>},
    {.type = "suspend",
     .immediate = with<Command::Suspend, suspend_spaces>,
     .affects = suspended_spaces},
    // Answers an evaluation in the reading loop (entry.cpp); no reply.
    {.type = "result", .placement = dashboard::Placement::OwnTask},
    // Ends the supervisor's loop (management()); no reply.
    {.type = "shutdown", .placement = dashboard::Placement::Supervisor},
};

template <std::size_t... I>
constexpr bool rows_follow_variant(std::index_sequence<I...>) {
    return ((kPipeRows[I].type == std::variant_alternative_t<I, Command::Variant>::kType) && ...);
}
// The order check covers only as many alternatives as there are rows, so a missing last row would
// pass it and pipe_row() would read past the end.
static_assert(std::size(kPipeRows) == std::variant_size_v<Command::Variant>);
static_assert(rows_follow_variant(std::make_index_sequence<std::size(kPipeRows)>{}),
              "kPipeRows must list the message types in the order of Command::Variant");

}  // namespace

std::span<const PipeRow> pipe_table() { return kPipeRows; }

const PipeRow& pipe_row(const Command& command) { return kPipeRows[command.value.index()]; }

// The jobs are named before they are awaited (see CONTRIBUTING.md).
boost::asio::awaitable<std::optional<transport::Outcome>> answer(Supervisor& supervisor,
                                                                 async::BlockingPool& pool,
                                                                 const Command& command) {
    const PipeRow& row = pipe_row(command);
    // Tested first, so the placement of a row with a coroutine is not consulted here.
    if (row.awaited != nullptr) co_return co_await row.awaited(supervisor, pool, command);
    if (row.immediate == nullptr) co_return std::nullopt;
    // Capturing by reference works because this coroutine stays suspended, with its frame intact,
    // until the job has ended.
    auto job = [&] { return row.immediate(supervisor, command); };
    if (row.placement == dashboard::Placement::BlockingPool)
        co_return co_await blocking(pool, std::move(job));
    co_return job();
}

std::string command_not_available(std::string_view what) {
    return fmt::format("Command not available: {}", what);
}

boost::asio::awaitable<void> execute(Supervisor& supervisor, async::BlockingPool& pool,
                                     const Command& command) {
    // "result" and "shutdown" get no reply.
    auto request = command.request();
    auto outcome = co_await answer(supervisor, pool, command);
    // An outcome that holds an error still counts as present and is sent; only a missing request
    // or a missing outcome suppresses the reply.
    if (request && outcome) transport::reply(*request, *outcome);
}

boost::asio::awaitable<void> management(CommandReceiver commands, Bridge bridge,
                                        async::Runtime& runtime) {
    auto& pool = runtime.blocking();
    auto supervisor = std::make_shared<Supervisor>(runtime, std::move(bridge));
    for (;;) {
        auto command = co_await commands.receive();
        // The empty case is tested first because the second test dereferences the command.
        if (!command || std::holds_alternative<Command::Shutdown>(command->value)) break;
        co_await execute(*supervisor, pool, *command);
    }
    // "shutdown" and the end of the queue suspend every running space.
    auto suspend_all = [&supervisor] {
        (void)supervisor->suspend(std::nullopt);
        // Dropped inside the job, so if this is the last reference, the Supervisor is destroyed on
        // a pool thread and not on an I/O worker.
        supervisor.reset();
    };
    // Awaited because the job refers to the local `supervisor`.
    co_await async::run_blocking(pool, std::move(suspend_all));
}

}  // namespace tw::backend
