// The dashboard command dispatcher: routes a "dashboard" pipe message (one
// command name and one arguments value) to its handler, reads named
// arguments, and computes which running spaces a command would change.
//
// Command names are compared byte for byte; a name not in the table answers
// "Unsupported dashboard command: {name}". Arguments are one JSON value,
// normally an object keyed by argument name; any other value (null included)
// behaves as an object without keys. Each handler reads its arguments in
// the table's order and stops at the first that fails with
// "Invalid {name}: {reader's description}"; arguments it does not name are
// ignored. A command answers a JSON value (null for commands that only act)
// or an error text; errors of the called services pass through unchanged.
//
// "get_running_spaces", "get_sync_diagnostics" (answered by the supervisor)
// and "begin_browser_auth" (its own task) are not in the table.
//
// The running-space guard: the supervisor refuses a command with
// kSuspendAffected while `affected_spaces(...).is_affected(running ids)`
// holds, and answers "mutation_scope" with `affected_ids`. Only
// "update_space" and "delete_space" (the space named by "id"),
// "prepare_sync" (the space registered for "folderPath") and
// "set_meta_space" (every space) are ever affected; the guard and the
// command run without another command in between, so no space is opened or
// suspended meanwhile.
//
// `dispatch` runs on the supervisor's task, one command at a time; registry,
// settings and identity calls run there directly, longer file work (sync
// files, search reset) on the runtime's blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::backend::dashboard {

using Json = nlohmann::ordered_json;
// A command's answer: a value, or an error text.
using Outcome = std::expected<Json, std::string>;

inline constexpr std::string_view kSuspendAffected =
    "Suspend affected running spaces before changing this configuration";

// Runs one command (see the file comment).
boost::asio::awaitable<Outcome> dispatch(std::string command, Json args);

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
// string naming one (exact text, then canonical path); "set_meta_space":
// all; anything else, and arguments of other types: none.
AffectedSpaces affected_spaces(std::string_view command, const Json& args);

}  // namespace tw::backend::dashboard
