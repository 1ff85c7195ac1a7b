// The client runtime: a RuntimeBackend that evaluates by calling a global
// function of the space's client window through a ClientTransport (the
// desktop backend's transport sends the script to the desktop shell).
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "server/runtime/backend.hpp"
#include "server/runtime/logs.hpp"

namespace tw::server::runtime {

// The channel to a client window. Implementations are safe for concurrent
// use: several evaluations may wait at the same time, each matched to its own
// answer.
class ClientTransport {
  public:
    virtual ~ClientTransport() = default;

    // Evaluates `js` in the window and answers the value it produced. Blocks
    // until the answer arrives or `limit` has passed (Timeout); a failed or
    // closed channel gives Transport.
    virtual RuntimeResult<Json> eval_js(std::string_view js, std::chrono::milliseconds limit) = 0;
    // eval_js that stops waiting, with Transport "the caller went away", once
    // `stop` is requested. This default cannot stop early: it waits as
    // eval_js does.
    virtual RuntimeResult<Json> eval_js_until(std::string_view js, std::chrono::milliseconds limit,
                                              std::stop_token stop) {
        (void)stop;
        return eval_js(js, limit);
    }
    // Whether the channel currently works.
    virtual bool ready() = 0;
};

// `name(<argument as a JSON string literal>)`: the argument is escaped the
// standard JSON way (quotation mark, reverse solidus and control characters),
// so no argument can end the literal early; invalid UTF-8 becomes U+FFFD.
std::string build_global_call_js(std::string_view name, std::string_view argument);

// One window's runtime: no per-caller runtimes, no management, the log
// buffer as its logs. Owns its transport.
class ClientRuntime final : public RuntimeBackend {
  public:
    ClientRuntime(std::unique_ptr<ClientTransport> transport, LogBuffer logs);
    ClientRuntime(const ClientRuntime&) = delete;
    ClientRuntime& operator=(const ClientRuntime&) = delete;

    // Builds the call with build_global_call_js and answers the transport's
    // result unchanged; a failure is also logged as a warning.
    RuntimeResult<Json> eval_global(std::string_view name, std::string_view argument,
                                    std::chrono::milliseconds limit) override;
    // The same through the transport's eval_js_until.
    RuntimeResult<Json> eval_global_until(std::string_view name, std::string_view argument,
                                          std::chrono::milliseconds limit,
                                          std::stop_token stop) override;
    // The log buffer's query; never fails.
    RuntimeResult<std::vector<LogEntry>> logs(std::size_t limit,
                                              std::optional<std::int64_t> since) override;
    // The transport's readiness.
    bool ready() override;

  private:
    std::unique_ptr<ClientTransport> transport_;
    LogBuffer logs_;
};

}  // namespace tw::server::runtime
