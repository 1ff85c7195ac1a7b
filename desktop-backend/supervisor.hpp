// The table of running spaces and the two commands that change it: "open",
// which serves a registered space on 127.0.0.1, and "suspend", which stops
// running spaces (also run for "shutdown" and at the end of the command
// queue).
//
// The table belongs to the supervisor task alone (management.hpp), which
// calls these operations one at a time; no lock guards it, and the class is
// not safe for concurrent use. The operations block (registry and disk
// access, the assembly of a space, waiting for servers to drain), so they run
// on the blocking pool, never on one of the runtime's I/O workers.
//
// Open refuses, in this order and with these texts: an id already running
// ("Space already open", before the registry is read); a token shorter than
// 32 bytes ("A private token of at least 32 bytes is required"); a port that
// cannot be bound (the system's text); an id the registry does not know
// ("Space not found"); a folder that cannot be canonicalised (the system's
// text); a folder that a running space already serves, both canonicalised
// (symbolic links resolved, a trailing separator ignored): "Space folder
// already open"; and an assembly that cannot complete (its text). A refused
// open leaves nothing behind: the listener is closed again and the table is
// unchanged. A successful one answers {"id","port","folder","single_file"}
// with the port actually bound and the folder as registered.
//
// Suspend stops the sync of every target first, then signals every target's
// server (event streams end at once, the listener stops accepting), then per
// target, in order: removes it from the table and joins its sync. The
// servers then get one grace of 5 seconds together for their connections;
// whatever is still open after it is cut, in every space at once, and the
// suspend waits only for the cuts (at most ServedSpace::kAbortWait), never
// for a handler still at work (a script evaluation the window never
// answers). It answers null, or the text of the last failed sync join.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-backend/bridge.hpp"
#include "desktop-backend/command.hpp"
#include "desktop-backend/served_space.hpp"
#include "desktop-backend/transport.hpp"
#include "desktop-services/sync/diagnostics.hpp"
#include "desktop-services/sync/runtime.hpp"
#include "server/async/runtime.hpp"

namespace tw::backend {

// The minimum length of the shell's bearer token of a space, in bytes.
inline constexpr std::size_t kMinTokenBytes = 32;
// Capacity of a space's new-window queue; a request that finds it full is lost.
inline constexpr std::size_t kNewWindowCapacity = 16;

// One open space in the table.
struct RunningSpace {
    std::string folder;  // the entry's folderPath as registered (not canonicalised)
    // Serves the space; its shutdown() is the space's shutdown signal, its
    // stop() the bounded wait and the abort of the suspend.
    std::unique_ptr<ServedSpace> server;
    std::shared_ptr<desktop::sync::SyncManager> sync;             // when sync is set up
    std::shared_ptr<desktop::sync::SyncDiagnostics> diagnostics;  // when sync is enabled
};

class Supervisor {
  public:
    // Spaces are served on `runtime`, which must outlive the supervisor.
    // Every opened space's script transport shares `bridge`.
    Supervisor(tw::server::async::Runtime& runtime, Bridge bridge);
    // Suspends whatever still runs.
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // "open"; see the file comment.
    transport::Outcome open(const OpenSpace& space);
    // "suspend": the given ids (none: every running space; an empty list: no
    // space). Ids not running are skipped without error.
    transport::Outcome suspend(const std::optional<std::vector<std::string>>& ids);

    // The ids and the registered folders of the running spaces, in table order.
    std::vector<std::string> running_ids() const;
    std::vector<std::string> running_folders() const;
    // The sync diagnostics of a running space, if it has any.
    std::shared_ptr<desktop::sync::SyncDiagnostics> diagnostics_of(const std::string& id) const;

  private:
    tw::server::async::Runtime& runtime_;
    Bridge bridge_;
    std::map<std::string, RunningSpace> table_;
};

}  // namespace tw::backend
