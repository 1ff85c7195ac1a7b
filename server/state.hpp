// The shared state of one space server: every request and every long-lived
// task of the server reads it through one reference-counted handle
// (std::shared_ptr<const ServerState>). It is filled completely by the
// space's composition and never changes afterwards; the fields that change at
// run time are shared objects with their own locking (FsGuard, the prefix
// list, the metrics counters, the channels).
//
// Dropping the last handle releases the fields in declaration order:
// releasing `revisions` lets the history engine commit what is pending, and
// releasing `fs_events` closes the event channel once the watcher's weak
// handle finds no other sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "server-common/boot_config.hpp"
#include "server-common/types.hpp"
#include "server-merge/myers.hpp"
#include "server/async/channels.hpp"
#include "server/shell.hpp"
#include "server/watcher.hpp"

namespace tw::server {

class FsGuard;

namespace auth {
class RequestAuthorizer;
class AccessPolicy;
class IdentityResolver;
class LoginManager;
}  // namespace auth

namespace revisions {
class RevisionEngine;
}

namespace runtime {
class RuntimeBackend;
}

// The server version: a fixed text, or a function asked anew every time.
class ServerVersion {
  public:
    ServerVersion() = default;
    ServerVersion(std::string fixed) : value_(std::move(fixed)) {}
    ServerVersion(const char* fixed) : value_(std::string(fixed)) {}
    ServerVersion(std::function<std::string()> producer) : value_(std::move(producer)) {}

    // The version text now.
    std::string text() const;

  private:
    std::variant<std::string, std::function<std::string()>> value_;
};

// The space path prefixes reported by "/.config" as "spacePrefixes": a
// shared list behind a reader-writer lock (copies of this object share the
// list). Nothing in the space server changes it after creation.
class SpacePrefixes {
  public:
    SpacePrefixes() : SpacePrefixes(std::vector<std::string>{}) {}
    explicit SpacePrefixes(std::vector<std::string> initial)
        : shared_(std::make_shared<Shared>(std::move(initial))) {}

    // A copy of the list, taken under the read lock.
    std::vector<std::string> current() const;

  private:
    struct Shared {
        explicit Shared(std::vector<std::string> v) : list(std::move(v)) {}
        mutable std::shared_mutex mutex;
        std::vector<std::string> list;
    };
    std::shared_ptr<Shared> shared_;
};

// Request and work counters of a space server; present only when the
// composition wants them counted. The counters only ever grow.
struct Metrics {
    std::atomic<std::uint64_t> requests{0};               // every request reaching the server
    std::atomic<std::uint64_t> local_commands{0};         // local commands completed
    std::atomic<std::uint64_t> proxy_responses{0};        // proxy responses received
    std::atomic<std::uint64_t> runtime_eval_requests{0};  // runtime evaluation requests
};

struct ServerState {
    // The served storage: every file-API read, write, delete and reconcile.
    common::SpaceHandle space;
    // The client-bundle storage of the fallback route and the sign-in pages.
    common::SpaceHandle bundle;
    common::BootConfig boot_config;
    SpacePrefixes space_prefixes;
    // The space folder path, sent by "/.ping" as X-Space-Path.
    std::string space_path;
    // Sent by "/.ping" as X-Server-Version.
    ServerVersion version;
    // URL prefix under which the server is mounted ("" at the root).
    std::string host_prefix;
    // HTML for the head of the page template.
    std::string additional_head_html;
    std::string theme_color;
    std::string description;
    // Per-request authentication; absent: every request passes at level 2.
    std::shared_ptr<const auth::RequestAuthorizer> authorizer;
    std::shared_ptr<const auth::AccessPolicy> access_policy;
    // The sign-in server; absent switches the sign-in endpoints off.
    std::shared_ptr<auth::LoginManager> login;
    ShellConfig shell;
    // Absent: nothing is counted.
    std::shared_ptr<Metrics> metrics;
    // The client runtime bridge of "/.runtime/*".
    std::shared_ptr<runtime::RuntimeBackend> runtime;
    // Sending end of the file-event channel (capacity 256); "/.events"
    // subscribes to it.
    std::shared_ptr<async::BroadcastChannel<FsEvent>> fs_events;
    // Receiving end of the server's shutdown signal; long-lived responses end
    // when it fires.
    std::optional<async::ShutdownReceiver> shutdown;
    std::shared_ptr<FsGuard> fs_guard;
    // The history engine of the space, when it has one.
    std::shared_ptr<revisions::RevisionEngine> revisions;
    std::shared_ptr<const auth::IdentityResolver> identity;
    bool ssr_enabled = false;
    bool ssr_suppressed = false;
    // Work budget of one three-way merge of the reconcile endpoint.
    std::uint64_t merge_work_units = merge::myers::WorkBudget::kDefault;
};

// The shared handle of a complete state: `fields` with its required parts
// present, or the text naming the first one missing: "a space server needs
// its storage" (`space`), "... its file guard" (`fs_guard`), "... its file
// event channel" (`fs_events`) or "... its identity resolver" (`identity`).
// Every assembly of a served space builds its state here.
std::expected<std::shared_ptr<const ServerState>, std::string> make_server_state(
    ServerState fields);

// Capacity of the file-event channel of a space server.
inline constexpr std::size_t kFsEventCapacity = 256;

}  // namespace tw::server
