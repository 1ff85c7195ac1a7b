/*
 * Turns a runtime call into one JavaScript call expression and hands it to the transport, whose
 * answer goes back as it came. The two evaluation methods build the same script and differ only in
 * whether a stop token goes along. Log queries do not touch the transport; the buffer answers
 * them.
 */
#include "server/runtime/client.hpp"

#include <spdlog/spdlog.h>

#include "server-common/strict_json.hpp"
#include "server-common/unicode.hpp"

namespace tw::server::runtime {

// Only the argument is escaped; `name` enters the script verbatim and has to be a plain function
// name already. Name `f` with argument `a"b` gives `f("a\"b")`.
std::string build_global_call_js(std::string_view name, std::string_view argument) {
    std::string literal;
    try {
        literal = common::json::to_compact(Json(common::unicode::to_valid_utf8_lossy(argument)));
    } catch (const std::exception&) {
        // A failed conversion is not reported: the function is still called, with an empty string
        // as its argument.
        literal = "\"\"";
    }
    std::string js;
    js.reserve(name.size() + literal.size() + 2);
    js.append(name).append("(").append(literal).append(")");
    return js;
}

ClientRuntime::ClientRuntime(std::unique_ptr<ClientTransport> transport, LogBuffer logs)
    : transport_(std::move(transport)), logs_(std::move(logs)) {}

RuntimeResult<Json> ClientRuntime::eval_global(std::string_view name, std::string_view argument,
                                               std::chrono::milliseconds limit) {
    auto result = transport_->eval_js(build_global_call_js(name, argument), limit);
    if (!result) spdlog::warn("runtime call {} failed: {}", name, result.error().message());
    return result;
}

RuntimeResult<Json> ClientRuntime::eval_global_until(std::string_view name,
                                                     std::string_view argument,
                                                     std::chrono::milliseconds limit,
                                                     std::stop_token stop) {
    auto result = transport_->eval_js_until(build_global_call_js(name, argument), limit, stop);
    if (!result) spdlog::warn("runtime call {} failed: {}", name, result.error().message());
    return result;
}

RuntimeResult<std::vector<LogEntry>> ClientRuntime::logs(std::size_t limit,
                                                         std::optional<std::int64_t> since) {
    return logs_.query(limit, since);
}

bool ClientRuntime::ready() { return transport_->ready(); }

}  // namespace tw::server::runtime
