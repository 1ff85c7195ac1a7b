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
#include <string>
#include <string_view>

#include "desktop-backend/bridge.hpp"
#include "desktop-backend/command.hpp"
#include "desktop-backend/supervisor.hpp"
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

// Carries out one command (anything but "shutdown" and "result") on the table
// of running spaces and writes its reply; blocking work goes to `pool`.
boost::asio::awaitable<void> execute(Supervisor& supervisor, tw::server::async::BlockingPool& pool,
                                     const Command& command);

// "Command not available: {what}", the error answered for a command this
// backend cannot carry out.
std::string command_not_available(std::string_view what);

}  // namespace tw::backend
