// The space server's handle on a client script runtime: the interface the
// "/.runtime/…" endpoints call, and the error every runtime operation
// returns.
//
// A backend is shared (std::shared_ptr) between the server state, the
// desktop state of a space and any request in flight; implementations are
// safe for concurrent use from many threads. Evaluations block their thread
// until the runtime answers or the time limit passes, so callers on
// asynchronous tasks hand them to the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "server/runtime/logs.hpp"

namespace tw::server::auth {
struct Actor;
}

namespace tw::server::runtime {

using Json = nlohmann::ordered_json;

class RuntimeError {
  public:
    enum class Kind {
        Forbidden,  // the caller may not use this runtime
        NotReady,   // the runtime cannot take requests yet
        Timeout,    // no answer within the time limit
        Transport,  // the channel to the runtime failed
        Script,     // the script itself failed
    };

    static RuntimeError forbidden() { return RuntimeError(Kind::Forbidden, {}); }
    static RuntimeError not_ready() { return RuntimeError(Kind::NotReady, {}); }
    static RuntimeError timeout() { return RuntimeError(Kind::Timeout, {}); }
    static RuntimeError transport(std::string message) {
        return RuntimeError(Kind::Transport, std::move(message));
    }
    static RuntimeError script(std::string message) {
        return RuntimeError(Kind::Script, std::move(message));
    }

    Kind kind() const { return kind_; }
    // The payload of Transport and Script; empty for the others.
    const std::string& detail() const { return detail_; }
    // "runtime access denied", "runtime not ready", "runtime request timed
    // out", "runtime transport error: {detail}", or the Script detail itself.
    std::string message() const;

    bool operator==(const RuntimeError&) const = default;

  private:
    RuntimeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

template <class T>
using RuntimeResult = std::expected<T, RuntimeError>;

// What a management request changed.
struct ManageOutcome {
    bool changed = false;
    bool operator==(const ManageOutcome&) const = default;
};

// The runtime behind "/.runtime/…". The management operations (snapshot to
// shutdown) serve a manager of several runtime instances; their defaults are
// the answers of a backend that manages nothing, which wrappers and single
// runtimes inherit.
class RuntimeBackend {
  public:
    virtual ~RuntimeBackend() = default;

    // A backend dedicated to the caller, or nullptr: use this one. Fails with
    // Forbidden for a caller that may not use any runtime.
    virtual RuntimeResult<std::shared_ptr<RuntimeBackend>> for_actor(const auth::Actor& actor);

    // The state of the runtime instances; none without a manager.
    virtual std::optional<Json> snapshot() { return std::nullopt; }
    // Stop or restart one runtime instance; Transport "runtime management
    // unavailable" without a manager.
    virtual RuntimeResult<void> stop(std::string_view instance);
    virtual RuntimeResult<void> restart(std::string_view instance);
    // One record per runtime instance; empty without a manager.
    virtual std::vector<Json> runtime_instances() { return {}; }
    // Applies a management request; without a manager nothing is done.
    virtual RuntimeResult<ManageOutcome> manage_runtime(const Json& request);
    virtual void reset() {}
    virtual void revoke_user(std::string_view user) { (void)user; }

    // Calls the global function `name` of the runtime with `argument` as its
    // one text argument and answers the JSON value it returns. Blocks for at
    // most about `limit`.
    virtual RuntimeResult<Json> eval_global(std::string_view name, std::string_view argument,
                                            std::chrono::milliseconds limit) = 0;
    // eval_global that gives up early, with Transport "the caller went away",
    // once `stop` is requested (the request that wanted the value is gone).
    // This default cannot stop early: it waits as eval_global does.
    virtual RuntimeResult<Json> eval_global_until(std::string_view name, std::string_view argument,
                                                  std::chrono::milliseconds limit,
                                                  std::stop_token stop) {
        (void)stop;
        return eval_global(name, argument, limit);
    }
    // The runtime's log entries newer than `since` (all when absent), at most
    // `limit` of them (the newest), oldest first.
    virtual RuntimeResult<std::vector<LogEntry>> logs(std::size_t limit,
                                                      std::optional<std::int64_t> since) = 0;
    // Whether the runtime currently answers.
    virtual bool ready() = 0;

    virtual void shutdown() {}
};

}  // namespace tw::server::runtime
