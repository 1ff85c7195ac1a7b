/*
 * Feeds single JSON lines to parse_command and checks either the exact Command produced or a
 * telling part of the error text. Two parameterised suites hold the tables: AcceptedLine compares
 * whole commands, RefusedLine looks for a fragment of the description. Separate tests cover the
 * type() and request() accessors and a line nested far too deeply. Together the tables fix the
 * wire rules on optional fields, number ranges, repeated keys and nesting depth, so a change to
 * one of these rules shows up as a named case.
 */
#include "desktop-backend/command.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw::backend {
namespace {

// Shortens the table rows for the variant with the most fields. The strings are taken by value and
// moved into the nested OpenSpace, while the request number sits beside it in Command::Open.
Command open(std::uint64_t request, std::string id, std::string token, std::uint16_t port) {
    return Command{Command::Open{request, OpenSpace{std::move(id), std::move(token), port}}};
}

// One row of the accepted table. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores.
struct Accepted {
    const char* name;
    std::string line;
    Command expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as Accepted. Without it a failure would print the raw bytes of the struct instead of
// the row's name.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class AcceptedLine : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedLine, ReadsIntoTheExpectedCommand) {
    auto command = parse_command(GetParam().line);
    // Stops the test here on a refusal, since the next line dereferences the result. The error
    // text is read only when the check fails.
    ASSERT_TRUE(command.has_value()) << command.error();
    EXPECT_EQ(*command, GetParam().expected);
}

// Holds 126 nested arrays, not 127: the object around the args value is the first level, so 1 +
// 126 reaches the deepest nesting that is still accepted. The refused table uses 127 brackets,
// which makes 128 levels.
const std::string kDeep127 = std::string(126, '[') + std::string(126, ']');

// Covers each variant and the lenient side of the rules. For suspend, absent or null ids give
// nullopt, whereas [] gives an empty list, and the two must stay distinct. Request and port are
// tried at the u64 and u16 maximum. A repeated key is tolerated when the chosen type does not use
// it, as with folder in restore_spaces, and inside args or result the last one wins: {"a":1,"a":2}
// becomes {"a":2}. A result line may carry both a value and an error; the parser keeps both and
// leaves the choice to later code.
INSTANTIATE_TEST_SUITE_P(
    EveryVariant, AcceptedLine,
    testing::Values(
        Accepted{"open", R"({"type":"open","request":1,"id":"s1","token":"t","port":8080})",
                 open(1, "s1", "t", 8080)},
        Accepted{
            "open_extreme_numbers",
            R"({"type":"open","request":18446744073709551615,"id":"","token":"","port":65535})",
            open(18446744073709551615ULL, "", "", 65535)},
        Accepted{"open_extra_key_dropped",
                 R"({"type":"open","request":2,"id":"a","token":"b","port":0,"name":"x"})",
                 open(2, "a", "b", 0)},
        Accepted{"type_last_and_white_space",
                 " \t{\"request\":3,\"port\":1,\"token\":\"b\",\"id\":\"a\",\"type\":\"open\"}\t ",
                 open(3, "a", "b", 1)},
        Accepted{"resolve_space",
                 R"({"type":"resolve_space","request":4,"folder":"/x","single_file":true})",
                 Command{Command::ResolveSpace{4, "/x", true}}},
        Accepted{"resolve_space_without_flag",
                 R"({"type":"resolve_space","request":4,"folder":"/x"})",
                 Command{Command::ResolveSpace{4, "/x", false}}},
        Accepted{"restore_spaces_keys_reversed", R"({"request":1,"type":"restore_spaces"})",
                 Command{Command::RestoreSpaces{1}}},
        Accepted{"dashboard",
                 R"({"type":"dashboard","request":5,"command":"list","args":{"a":[1,null]}})",
                 Command{Command::Dashboard{5, "list", Json::parse(R"({"a":[1,null]})")}}},
        Accepted{"dashboard_without_args", R"({"type":"dashboard","request":5,"command":"list"})",
                 Command{Command::Dashboard{5, "list", Json()}}},
        Accepted{
            "mutation_scope",
            R"({"type":"mutation_scope","request":6,"command":"delete_space","args":{"id":"x"}})",
            Command{Command::MutationScope{6, "delete_space", Json::parse(R"({"id":"x"})")}}},
        Accepted{"suspend_all", R"({"type":"suspend","request":7})",
                 Command{Command::Suspend{7, std::nullopt}}},
        Accepted{"suspend_null_is_all", R"({"type":"suspend","request":7,"ids":null})",
                 Command{Command::Suspend{7, std::nullopt}}},
        Accepted{"suspend_none", R"({"type":"suspend","request":7,"ids":[]})",
                 Command{Command::Suspend{7, std::vector<std::string>{}}}},
        Accepted{"suspend_some", R"({"type":"suspend","request":7,"ids":["a","b"]})",
                 Command{Command::Suspend{7, std::vector<std::string>{"a", "b"}}}},
        Accepted{"result_value", R"({"type":"result","request":8,"result":{"ok":true}})",
                 Command{Command::Result{8, Json::parse(R"({"ok":true})"), std::nullopt}}},
        Accepted{"result_error_wins_later",
                 R"({"type":"result","request":8,"result":1,"error":"boom"})",
                 Command{Command::Result{8, Json(1), "boom"}}},
        Accepted{"result_neither", R"({"type":"result","request":8})",
                 Command{Command::Result{8, Json(), std::nullopt}}},
        Accepted{"result_null_error", R"({"type":"result","request":8,"error":null})",
                 Command{Command::Result{8, Json(), std::nullopt}}},
        Accepted{"shutdown", R"({"type":"shutdown"})", Command{Command::Shutdown{}}},
        Accepted{"shutdown_ignores_request", R"({"type":"shutdown","request":"anything"})",
                 Command{Command::Shutdown{}}},
        Accepted{"unknown_key_repeated",
                 R"({"type":"open","request":2,"id":"a","token":"b","port":0,"x":1,"x":2})",
                 open(2, "a", "b", 0)},
        Accepted{"shutdown_ignores_repeated_request",
                 R"({"type":"shutdown","request":1,"request":2})", Command{Command::Shutdown{}}},
        Accepted{"repeat_inside_args_keeps_last",
                 R"({"type":"dashboard","request":5,"command":"c","args":{"a":1,"a":2}})",
                 Command{Command::Dashboard{5, "c", Json::parse(R"({"a":2})")}}},
        Accepted{"repeat_inside_result_keeps_last",
                 R"({"type":"result","request":8,"result":{"k":[],"k":{"z":0}}})",
                 Command{Command::Result{8, Json::parse(R"({"k":{"z":0}})"), std::nullopt}}},
        Accepted{"field_of_another_type_repeated",
                 R"({"type":"restore_spaces","request":1,"folder":"a","folder":"b"})",
                 Command{Command::RestoreSpaces{1}}},
        Accepted{"nesting_127_levels",
                 R"({"type":"dashboard","request":1,"command":"c","args":)" + kDeep127 + "}",
                 Command{Command::Dashboard{1, "c", Json::parse(kDeep127)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the refused table; the name follows the same rules as in Accepted.
struct Refused {
    const char* name;
    std::string line;
    // Only a fragment, so that the rest of the message, such as a position, can change without
    // breaking the row.
    std::string fault;  // a text the description must contain
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class RefusedLine : public testing::TestWithParam<Refused> {};

TEST_P(RefusedLine, IsAFaultWithADescription) {
    auto command = parse_command(GetParam().line);
    // Must be an assertion that ends the test, because error() is meaningful only when there is no
    // value.
    ASSERT_FALSE(command.has_value());
    EXPECT_NE(command.error().find(GetParam().fault), std::string::npos) << command.error();
}

// Covers the strict side. Numbers are judged by how they are written: 1e2 is refused as floating
// point although it equals 100, and 18446744073709551616 is one above the u64 maximum. Null is
// refused for single_file, though the key may be left out. A field the chosen type uses may appear
// once, and a second null still counts, as in result_error_twice. A second type is caught even
// with other keys between. The depth limit also holds inside keys that are otherwise ignored, so
// skipping a value must still count its levels.
INSTANTIATE_TEST_SUITE_P(
    Faults, RefusedLine,
    testing::Values(
        Refused{"empty_line", "", "parse error"}, Refused{"blank_line", "   ", "parse error"},
        Refused{"trailing_content", R"({"type":"shutdown"} x)", "parse error"},
        Refused{"two_values", R"({"type":"shutdown"}{"type":"shutdown"})", "parse error"},
        Refused{"not_an_object", R"(["open"])", "expected internally tagged enum Command"},
        Refused{"missing_type", R"({"request":1})", "missing field `type`"},
        Refused{"type_twice", R"({"type":"shutdown","type":"shutdown"})", "duplicate field `type`"},
        Refused{"type_not_a_string", R"({"type":1})", "invalid type: integer `1`"},
        Refused{"type_unknown", R"({"type":"Open","request":1})", "unknown variant `Open`"},
        Refused{"request_missing", R"({"type":"restore_spaces"})", "missing field `request`"},
        Refused{"request_twice", R"({"type":"restore_spaces","request":1,"request":1})",
                "duplicate field `request`"},
        Refused{"request_negative", R"({"type":"restore_spaces","request":-1})", "expected u64"},
        Refused{"request_fraction", R"({"type":"restore_spaces","request":1.5})", "floating point"},
        Refused{"request_exponent", R"({"type":"restore_spaces","request":1e2})", "floating point"},
        Refused{"request_too_large", R"({"type":"restore_spaces","request":18446744073709551616})",
                "out of range"},
        Refused{"request_string", R"({"type":"open","request":"5","id":"a","token":"b","port":1})",
                "string \"5\""},
        Refused{"request_null", R"({"type":"restore_spaces","request":null})",
                "invalid type: null"},
        Refused{"request_bool", R"({"type":"restore_spaces","request":true})", "boolean"},
        Refused{"open_missing_id", R"({"type":"open","request":1,"token":"b","port":1})",
                "missing field `id`"},
        Refused{"open_missing_token", R"({"type":"open","request":1,"id":"a","port":1})",
                "missing field `token`"},
        Refused{"open_missing_port", R"({"type":"open","request":1,"id":"a","token":"b"})",
                "missing field `port`"},
        Refused{"open_port_too_large",
                R"({"type":"open","request":1,"id":"a","token":"b","port":70000})",
                "integer `70000`, expected u16"},
        Refused{"open_port_negative",
                R"({"type":"open","request":1,"id":"a","token":"b","port":-1})", "expected u16"},
        Refused{"open_null_token", R"({"type":"open","request":1,"id":"a","token":null,"port":1})",
                "invalid type: null"},
        Refused{"open_id_twice",
                R"({"type":"open","request":1,"id":"a","id":"b","token":"b","port":1})",
                "duplicate field `id`"},
        Refused{"resolve_missing_folder", R"({"type":"resolve_space","request":1})",
                "missing field `folder`"},
        Refused{"resolve_null_flag",
                R"({"type":"resolve_space","request":1,"folder":"/x","single_file":null})",
                "invalid type: null, expected a boolean"},
        Refused{"resolve_string_flag",
                R"({"type":"resolve_space","request":1,"folder":"/x","single_file":"true"})",
                "expected a boolean"},
        Refused{"dashboard_missing_command", R"({"type":"dashboard","request":1})",
                "missing field `command`"},
        Refused{"type_twice_later", R"({"request":1,"type":"shutdown","x":0,"type":"open"})",
                "duplicate field `type`"},
        Refused{"result_error_twice", R"({"type":"result","request":1,"error":"a","error":null})",
                "duplicate field `error`"},
        Refused{"suspend_ids_twice_after_unknown",
                R"({"type":"suspend","request":1,"q":0,"q":1,"ids":[],"ids":[]})",
                "duplicate field `ids`"},
        Refused{"dashboard_args_twice",
                R"({"type":"dashboard","request":1,"command":"c","args":1,"args":2})",
                "duplicate field `args`"},
        Refused{"mutation_scope_missing_command",
                R"({"type":"mutation_scope","request":1,"args":{}})", "missing field `command`"},
        Refused{"suspend_ids_not_array", R"({"type":"suspend","request":1,"ids":"a"})",
                "expected a sequence"},
        Refused{"suspend_ids_with_number", R"({"type":"suspend","request":1,"ids":["a",1]})",
                "expected a string"},
        Refused{"result_error_number", R"({"type":"result","request":1,"error":5})",
                "expected a string"},
        Refused{"result_missing_request", R"({"type":"result","result":1})",
                "missing field `request`"},
        Refused{"nesting_128_levels",
                R"({"type":"dashboard","request":1,"command":"c","args":)" + std::string(127, '[') +
                    std::string(127, ']') + "}",
                "recursion limit"},
        Refused{"nesting_limit_in_unknown_key",
                R"({"type":"shutdown","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
                "recursion limit"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Command, TypeAndRequestNameTheMessage) {
    EXPECT_EQ(open(9, "a", "b", 1).type(), "open");
    EXPECT_EQ(open(9, "a", "b", 1).request(), 9u);
    // A default-constructed body is enough, because the name depends on which variant is held and
    // not on its contents.
    EXPECT_EQ(Command{Command::MutationScope{}}.type(), "mutation_scope");
    EXPECT_EQ(Command{Command::Shutdown{}}.type(), "shutdown");
    // Shutdown carries no request number, so callers must handle the empty optional, as drain in
    // the queue tests does with value_or(0).
    EXPECT_EQ(Command{Command::Shutdown{}}.request(), std::nullopt);
}

// Guards against a parser that recurses once per bracket without a bound, which would crash the
// process here instead of returning an error.
TEST(Command, HugeNestingIsRefusedWithoutExhaustingTheStack) {
    // The brackets are never closed, so reading to the end would give an ordinary parse error.
    // Expecting the recursion limit instead shows that parsing stops at the depth bound, long
    // before the millionth bracket.
    const std::string line = "{\"type\":\"shutdown\",\"x\":" + std::string(1'000'000, '[');
    auto command = parse_command(line);
    ASSERT_FALSE(command.has_value());
    EXPECT_NE(command.error().find("recursion limit"), std::string::npos);
}

}  // namespace
}  // namespace tw::backend
