// The supervisor task: executes the shell's commands strictly one at a time,
// in arrival order, and writes each command's reply itself.
//
// Every pipe command except "result" and the dashboard command
// "begin_browser_auth" reaches it through the command queue. It ends after it
// has carried out a "shutdown" command or when the queue is closed and empty
// (treated exactly like "shutdown"), suspending every running space first.
//
// Each command runs to its end, reply included, before the next is taken.
// Work that blocks (opening and suspending spaces, which touch the disk and
// wait for servers to drain; resolution, restore and "mutation_scope", which
// read the registry; every dashboard command the command table places there)
// runs on the runtime's blocking pool, never on an I/O worker, so the spaces
// the workers serve keep accepting and answering while a command waits.
// "open" and "suspend" act on the table of running spaces (supervisor.hpp);
// "resolve_space" and "restore_spaces" are answered by space_resolution, the
// dashboard commands by the dashboard's command table (dashboard.hpp), which
// also answers "mutation_scope".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-backend/bridge.hpp"
#include "desktop-backend/command.hpp"
#include "desktop-backend/dashboard.hpp"
#include "desktop-backend/supervisor.hpp"
#include "desktop-backend/transport.hpp"
#include "server/async/blocking.hpp"
#include "server/async/channels.hpp"
#include "server/async/runtime.hpp"

namespace tw::backend {

// The supervisor's command queue: unbounded, first in first out, filled by
// the reading loop (see server/async/channels.hpp).
using CommandQueue = tw::server::async::Queue<Command>;
using CommandSender = tw::server::async::QueueSender<Command>;
using CommandReceiver = tw::server::async::QueueReceiver<Command>;

inline CommandQueue make_command_queue() { return CommandQueue::make(); }

// Runs until "shutdown" or the end of the queue; see the file comment. Spaces
// are served on `runtime`, which must outlive the task.
boost::asio::awaitable<void> management(CommandReceiver commands, Bridge bridge,
                                        tw::server::async::Runtime& runtime);

// One row per pipe message type, in the order of Command::Variant (a
// static_assert holds it there, as it holds command.cpp's reading table, the
// rows' argument readers).
struct PipeRow {
    std::string_view type;
    // The handler, in one of two forms; neither: the message gets no reply
    // here ("result" is answered in the reading loop, "shutdown" ends the loop).
    transport::Outcome (*immediate)(Supervisor& supervisor, const Command& command) = nullptr;
    boost::asio::awaitable<transport::Outcome> (*awaited)(Supervisor& supervisor,
                                                          tw::server::async::BlockingPool& pool,
                                                          const Command& command) = nullptr;
    // The ids among `running` that it would change; null: none.
    std::vector<std::string> (*affects)(const Command& command,
                                        std::span<const std::string> running) = nullptr;
    // An immediate handler runs whole on the blocking pool unless placed on
    // the supervisor; "dashboard" is placed per command by the dashboard's table.
    dashboard::Placement placement = dashboard::Placement::BlockingPool;
};

// Every pipe message type, in the order of Command::Variant.
std::span<const PipeRow> pipe_table();
// The row of the command's type.
const PipeRow& pipe_row(const Command& command);

// The reply to `command`, or none for a type that gets no reply here.
boost::asio::awaitable<std::optional<transport::Outcome>> answer(
    Supervisor& supervisor, tw::server::async::BlockingPool& pool, const Command& command);

// Carries out one command (anything but "shutdown" and "result") on the table
// of running spaces and writes its reply; blocking work goes to `pool`.
boost::asio::awaitable<void> execute(Supervisor& supervisor, tw::server::async::BlockingPool& pool,
                                     const Command& command);

// "Command not available: {what}", the error answered for a command this
// backend cannot carry out.
std::string command_not_available(std::string_view what);

}  // namespace tw::backend
