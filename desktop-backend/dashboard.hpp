// The dashboard commands: one table whose rows name a command, its handler
// (which reads its own arguments), the running spaces it would change and
// where it runs; the supervisor, the pipe reader and "mutation_scope" all read
// the same rows.
//
// Command names are compared byte for byte; a name not in the table answers
// "Unsupported dashboard command: {name}". Arguments are one JSON value,
// normally an object keyed by argument name; any other value (null included)
// behaves as an object without keys. Each handler reads its arguments in
// its own order and stops at the first that fails with
// "Invalid {name}: {reader's description}"; arguments it does not name are
// ignored. A command answers a JSON value (null for commands that only act)
// or an error text; errors of the called services pass through unchanged.
//
// The running-space guard: a command whose row names affected spaces is
// refused with kSuspendAffected while any of them runs, and "mutation_scope"
// answers their ids. Only "update_space" and "delete_space" (the space named
// by "id"), "prepare_sync" (the space registered for "folderPath") and
// "set_meta_space" (every space) are ever affected; the guard and the command
// run without another command in between, so no space is opened or suspended
// meanwhile.
//
// Placement: every command that reads or writes the registry, the settings,
// git or other files runs whole (guard included) on the runtime's blocking
// pool, so a wait for the registry lock (up to 30 s) or a slow git never
// holds an I/O worker and the spaces it serves. "get_running_spaces" reads
// only the supervisor's table and runs on its task; "connect_sync" awaits its
// HTTP requests on the supervisor's task (its password sign-in goes to the
// blocking pool); "begin_browser_auth" runs
// as a task of its own beside the supervisor (sign_in.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-services/sync/diagnostics.hpp"

namespace tw::backend::dashboard {

using Json = nlohmann::ordered_json;
// A command's answer: a value, or an error text.
using Outcome = std::expected<Json, std::string>;

inline constexpr std::string_view kSuspendAffected =
    "Suspend affected running spaces before changing this configuration";

// What a command may read of the running spaces: a copy the supervisor
// takes before the command starts, so the command can run on any thread.
struct RunningSpaces {
    std::vector<std::string> ids;      // in table order
    std::vector<std::string> folders;  // the registered folders, same order
    // Sync diagnostics of the running spaces that have them, by id.
    std::map<std::string, std::shared_ptr<desktop::sync::SyncDiagnostics>> diagnostics;
};

// Runs one command behind the running-space guard (see the file comment),
// on the caller's executor.
boost::asio::awaitable<Outcome> dispatch(std::string command, Json args,
                                         RunningSpaces running = {});

// ---- Arguments -----------------------------------------------------------------

// Converts one argument value to a wanted type, or describes why it cannot.
template <class T>
using Reader = std::expected<T, std::string> (*)(const Json& value);

// The value under `name` when `args` is an object holding it, else null.
const Json& arg_value(const Json& args, std::string_view name);

// The argument `name` read with `read`; failures become "Invalid {name}: {description}".
template <class T>
std::expected<T, std::string> arg(const Json& args, std::string_view name, Reader<T> read) {
    auto value = read(arg_value(args, name));
    if (!value) return std::unexpected("Invalid " + std::string(name) + ": " + value.error());
    return value;
}

// Readers of the plain wanted types; null is a wrong type except for the
// optional one, where it means absent.
std::expected<std::string, std::string> text(const Json& value);
std::expected<std::optional<std::string>, std::string> optional_text(const Json& value);
std::expected<bool, std::string> boolean(const Json& value);

// ---- Running-space guard ---------------------------------------------------------

// Which running spaces a command would change: none, one (by id) or all.
class AffectedSpaces {
  public:
    static AffectedSpaces none() { return AffectedSpaces(Kind::None, {}); }
    static AffectedSpaces one(std::string id) { return AffectedSpaces(Kind::One, std::move(id)); }
    static AffectedSpaces all() { return AffectedSpaces(Kind::All, {}); }

    // One id: true when some running id is byte-equal to it; all: true when
    // any space runs; none: false.
    bool is_affected(std::span<const std::string> running) const;
    // The running ids it affects, in the order given.
    std::vector<std::string> affected_ids(std::span<const std::string> running) const;

    bool operator==(const AffectedSpaces&) const = default;

  private:
    enum class Kind { None, One, All };
    AffectedSpaces(Kind kind, std::string id) : kind_(kind), id_(std::move(id)) {}
    Kind kind_;
    std::string id_;
};

// "update_space", "delete_space": the "id" when it is a JSON string;
// "prepare_sync": the registered space of "folderPath" when it is a JSON
// string naming one (exact text, then canonical path; reads the registry);
// "set_meta_space": all; anything else, and arguments of other types: none.
AffectedSpaces affected_spaces(std::string_view command, const Json& args);

// ---- The table -------------------------------------------------------------------

// Where a command runs.
enum class Placement {
    Supervisor,    // on the supervisor's task: it reads only memory
    BlockingPool,  // whole on the blocking pool: it waits for locks, disk or git
    OwnTask,       // a task of its own beside the supervisor, answered when it ends
};

struct CommandRow {
    std::string_view name;
    // The handler, in one of three forms (none for an OwnTask row).
    Outcome (*immediate)(const Json& args) = nullptr;
    boost::asio::awaitable<Outcome> (*awaited)(const Json& args) = nullptr;
    Outcome (*with_running)(const Json& args, const RunningSpaces& running) = nullptr;
    // The running spaces it would change; null: none.
    AffectedSpaces (*affects)(const Json& args) = nullptr;
    Placement placement = Placement::BlockingPool;
};

// Every dashboard command, in the dashboard's order.
std::span<const CommandRow> command_table();
// The row of `name`, or null.
const CommandRow* find_command(std::string_view name);

}  // namespace tw::backend::dashboard
