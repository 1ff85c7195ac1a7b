/*
 * Turns one line of JSON into a typed Command, or into a text naming the first fault met.
 * parse_command parses the line, checks the tag, looks up its row in kTypes, refuses a repeated
 * key that the row lists, and then calls the row's reader. The readers fill one alternative of the
 * variant, passing field results through `take`. Command::type() reads the same table by the
 * variant's index, so the table and the variant must keep one order.
 */
#include "desktop-backend/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "server-common/strict_json.hpp"

namespace tw::backend {

namespace json = common::json;

namespace {

// A value that may take any JSON form: null when the key is absent.
Json any_value(const Json& object, const char* key) {
    // A missing key and an explicit null both come out as null, so callers can't tell them apart
    // afterwards.
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

std::expected<std::uint16_t, std::string> get_port(const Json& object) {
    auto port = json::get_u64(object, "port");
    if (!port) {
        // Keep the reader's wording but name the range this field has.
        if (port.error().ends_with("expected u64")) {
            // Cuts the last three characters, "u64", and appends "u16", so the text before them
            // stays as the reader wrote it.
            return std::unexpected(port.error().substr(0, port.error().size() - 3) + "u16");
        }
        return std::unexpected(port.error());
    }
    // Must come before the cast, which would wrap silently: 65536 would turn into port 0, while
    // 65535 still passes.
    if (*port > std::numeric_limits<std::uint16_t>::max()) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u16", *port));
    }
    return static_cast<std::uint16_t>(*port);
}

// The outer layer carries a fault, the inner one separates no list from an empty one: `[]` passes
// the null check, skips the loop and gives an engaged optional holding an empty vector.
std::expected<std::optional<std::vector<std::string>>, std::string> get_ids(const Json& object) {
    auto it = object.find("ids");
    if (it == object.end() || it->is_null()) return std::optional<std::vector<std::string>>{};
    if (!it->is_array()) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected a sequence", json::describe_value(*it)));
    }
    std::vector<std::string> ids;
    ids.reserve(it->size());
    for (const auto& element : *it) {
        // One element of another type refuses the whole list; no partial list is returned.
        if (!element.is_string()) {
            return std::unexpected(
                fmt::format("invalid type: {}, expected a string", json::describe_value(element)));
        }
        ids.push_back(element.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(ids));
}

// Unwraps a field reader's result into `out`, or leaves the fault in `fault`.
template <class T>
bool take(std::expected<T, std::string> value, T& out, std::string& fault) {
    // Returning false lets the readers chain calls with `||`: the first failure ends the chain,
    // later fields are not read, and `fault` keeps that one text. On failure `out` is left
    // untouched.
    if (!value) {
        fault = std::move(value.error());
        return false;
    }
    out = std::move(*value);
    return true;
}

// Each reader takes the fields its type knows in declaration order and
// reports the first fault it meets.

std::expected<Command, std::string> read_open(const Json& object) {
    Command::Open open;
    std::string fault;
    if (!take(json::get_u64(object, "request"), open.request, fault) ||
        !take(json::get_string(object, "id"), open.space.id, fault) ||
        !take(json::get_string(object, "token"), open.space.token, fault) ||
        !take(get_port(object), open.space.port, fault)) {
        return std::unexpected(fault);
    }
    return Command{std::move(open)};
}

std::expected<Command, std::string> read_resolve_space(const Json& object) {
    Command::ResolveSpace resolve;
    // Held apart from the plain bool in ResolveSpace so that an absent key can be told from a
    // given value until the default, false, is applied below.
    std::optional<bool> single_file;
    std::string fault;
    if (!take(json::get_u64(object, "request"), resolve.request, fault) ||
        !take(json::get_string(object, "folder"), resolve.folder, fault) ||
        !take(json::optional_bool(object, "single_file", /*null_is_absent=*/false), single_file,
              fault)) {
        return std::unexpected(fault);
    }
    resolve.single_file = single_file.value_or(false);
    return Command{std::move(resolve)};
}

std::expected<Command, std::string> read_restore_spaces(const Json& object) {
    Command::RestoreSpaces restore;
    std::string fault;
    if (!take(json::get_u64(object, "request"), restore.request, fault))
        return std::unexpected(fault);
    return Command{restore};
}

// "dashboard" and "mutation_scope": a request, a command name and its arguments.
template <class Named>
std::expected<Command, std::string> read_named_command(const Json& object) {
    Named named;
    std::string fault;
    if (!take(json::get_u64(object, "request"), named.request, fault) ||
        !take(json::get_string(object, "command"), named.command, fault)) {
        return std::unexpected(fault);
    }
    // Taken without a check of its form, so whoever runs the command has to validate the
    // arguments.
    named.args = any_value(object, "args");
    return Command{std::move(named)};
}

std::expected<Command, std::string> read_suspend(const Json& object) {
    Command::Suspend suspend;
    std::string fault;
    if (!take(json::get_u64(object, "request"), suspend.request, fault) ||
        !take(get_ids(object), suspend.ids, fault)) {
        return std::unexpected(fault);
    }
    return Command{std::move(suspend)};
}

std::expected<Command, std::string> read_result(const Json& object) {
    Command::Result result;
    std::string fault;
    if (!take(json::get_u64(object, "request"), result.request, fault) ||
        !take(json::optional_string(object, "error", /*null_is_absent=*/true), result.error,
              fault)) {
        return std::unexpected(fault);
    }
    // An error does not suppress the value: when a message has both, both are kept here, and
    // Bridge::reply, given both, answers with the error.
    result.result = any_value(object, "result");
    return Command{std::move(result)};
}

// The object goes unread; the parameter is there to fit the signature that the table's `read`
// pointer needs.
std::expected<Command, std::string> read_shutdown(const Json&) {
    return Command{Command::Shutdown{}};
}

// One row per message type, in the variant's order: the type text and the
// fields it knows (only a repeated known field is refused; other keys are
// ignored, repeated or not) and the reader of those fields.
struct TypeRow {
    std::string_view type;
    std::string_view fields;  // separated by single spaces
    std::expected<Command, std::string> (*read)(const Json& object);
};

constexpr TypeRow kTypes[] = {
    {"open", "request id token port", read_open},
    {"resolve_space", "request folder single_file", read_resolve_space},
    {"restore_spaces", "request", read_restore_spaces},
    {"dashboard", "request command args", read_named_command<Command::Dashboard>},
    {"mutation_scope", "request command args", read_named_command<Command::MutationScope>},
    {"suspend", "request ids", read_suspend},
    {"result", "request result error", read_result},
    {"shutdown", "", read_shutdown},
};

template <std::size_t... I>
constexpr bool rows_follow_variant(std::index_sequence<I...>) {
    return ((kTypes[I].type == std::variant_alternative_t<I, Command::Variant>::kType) && ...);
}
// The order check walks the table's indices alone, so an alternative added at the variant's end
// without a row would get past it; comparing the sizes catches that.
static_assert(std::size(kTypes) == std::variant_size_v<Command::Variant>);
static_assert(rows_follow_variant(std::make_index_sequence<std::size(kTypes)>{}),
              "kTypes must list the message types in the order of Command::Variant");

const TypeRow* find_type(std::string_view type) {
    // The match is exact, including case. The pointer leads into the static table and stays valid
    // after the call.
    const auto* found = std::ranges::find(kTypes, type, &TypeRow::type);
    return found == std::end(kTypes) ? nullptr : found;
}

// Whether messages of the row's type have a field `key`.
bool knows_field(const TypeRow& row, std::string_view key) {
    if (key.empty()) return false;
    for (std::string_view rest = row.fields; !rest.empty();) {
        const std::size_t space = rest.find(' ');
        // With no space left, `space` is npos and substr takes the whole remainder. For "request
        // ids" the passes compare "request", then "ids"; whole words are compared, so "id" does
        // not match there.
        if (rest.substr(0, space) == key) return true;
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    return false;
}

std::string unknown_type(std::string_view name) {
    std::string expected;
    for (const TypeRow& row : kTypes) {
        if (!expected.empty()) expected += ", ";
        expected += fmt::format("`{}`", row.type);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", name, expected);
}

}  // namespace

std::string_view Command::type() const { return kTypes[value.index()].type; }

std::optional<std::uint64_t> Command::request() const {
    return std::visit(
        [](const auto& command) -> std::optional<std::uint64_t> {
            // Decided at compile time for each alternative: one without a `request` member, such
            // as Shutdown, yields nullopt, and a new one needs no change here.
            if constexpr (requires { command.request; }) {
                return command.request;
            } else {
                return std::nullopt;
            }
        },
        value);
}

std::expected<Command, std::string> parse_command(std::string_view line) {
    // Filled during parsing, because repeats have to be judged later, once the type and its known
    // fields are established.
    std::vector<std::string> repeated;
    auto parsed = json::parse_strict(
        line, json::StrictOptions{.max_depth = kMaxMessageDepth, .repeated_keys = &repeated});
    if (!parsed) return std::unexpected(parsed.error());
    const Json& object = *parsed;
    if (!object.is_object()) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected internally tagged enum Command",
                        json::describe_value(object)));
    }
    // Checked ahead of the others, since a repeated tag would leave it unclear which row applies.
    if (std::ranges::find(repeated, "type") != repeated.end()) {
        return std::unexpected(std::string("duplicate field `type`"));
    }
    auto tag = object.find("type");
    if (tag == object.end()) return std::unexpected(std::string("missing field `type`"));
    if (!tag->is_string()) {
        return std::unexpected(fmt::format("invalid type: {}, expected variant identifier",
                                           json::describe_value(*tag)));
    }
    const auto& type = tag->get_ref<const std::string&>();
    const TypeRow* row = find_type(type);
    if (row == nullptr) return std::unexpected(unknown_type(type));
    for (const auto& key : repeated) {
        // The verdict depends on the type: a repeated "args" is refused in "dashboard" but ignored
        // in "open", whose row does not list it.
        if (knows_field(*row, key))
            return std::unexpected(fmt::format("duplicate field `{}`", key));
    }
    return row->read(object);
}

}  // namespace tw::backend
