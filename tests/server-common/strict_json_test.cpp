/*
 * Holds the strict JSON layer to its rules through two entrances: parse_strict, which builds a
 * value, and read_strict, which hands events to a handler while it reads. One table of texts
 * drives both, so they must agree on what is refused and in which words. Recorder turns the events
 * into a line of tokens that a test can compare whole. The rest covers what callers do with a
 * parsed value: typed field lookup, paths and writing text back.
 */
#include "server-common/strict_json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::common::json {
namespace {

// error_part is looked at only when ok is false. An empty one is found in every string, so such a
// row checks the refusal and leaves the wording open.
struct ParseCase {
    const char* text;
    bool ok;
    const char* error_part;  // expected substring of the error
};

// Accepted texts stand next to refused ones to mark the exact border. 18446744073709551615 is the
// largest unsigned 64-bit value and passes, while one more is out of range instead of turning into
// a rounded floating number. -9223372036854775809 is one below the smallest signed 64-bit value.
const ParseCase kRefusals[] = {
    {R"({"a":1,"b":[1,2,{"c":null}]})", true, ""},
    {R"({"a":1,"a":2})", false, "duplicate field `a`"},
    {R"({"x":{"a":1,"a":1}})", false, "duplicate field `a`"},
    {R"([{"a":1},{"a":2}])", true, ""},  // same key in sibling objects is fine
    {R"({"n":18446744073709551615})", true, ""},
    {R"({"n":18446744073709551616})", false, "number out of range"},
    {R"({"n":-9223372036854775809})", false, "number out of range"},
    {R"({"n":1.5e3})", true, ""},
    {R"({"a":1} x)", false, ""},
    {R"({"a":)", false, ""},
    {"", false, ""},
};

TEST(ParseStrict, RefusesWhatThePlainParserLetsThrough) {
    for (const auto& c : kRefusals) {
        auto r = parse_strict(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        // The second half of the condition keeps error() from being called on a result that holds
        // a value, which would be undefined. A wrongly accepted text has already been reported by
        // the check above.
        if (!c.ok && r.has_value() == false) {
            EXPECT_NE(r.error().find(c.error_part), std::string::npos)
                << c.text << " -> " << r.error();
        }
    }
}

// The keys are deliberately not in alphabetical order: an object that sorted its keys would come
// back as a, m, z.
TEST(ParseStrict, KeepsKeyOrder) {
    auto r = parse_strict(R"({"z":1,"a":2,"m":3})");
    ASSERT_TRUE(r);
    EXPECT_EQ(to_compact(*r), R"({"z":1,"a":2,"m":3})");
}

TEST(ParseStrict, DepthLimit) {
    // The limit counts the permitted levels inclusively: with 3, three nested arrays pass and the
    // fourth is refused.
    EXPECT_TRUE(parse_strict("[[[]]]", {.max_depth = 3}));
    auto r = parse_strict("[[[[]]]]", {.max_depth = 3});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos);
    // Unless told otherwise every text is bounded at 127 levels, so even a
    // 100,000-deep text ends in a refusal, never in a deep recursion.
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(parse_strict(nested(kMaxDepth)));
    EXPECT_FALSE(parse_strict(nested(kMaxDepth + 1)));
    EXPECT_FALSE(parse_strict(nested(100000)));
    // A max_depth of 0 lifts the bound instead of allowing nothing, so 500 levels pass although
    // the default stops at 127.
    EXPECT_TRUE(parse_strict(nested(500), {.max_depth = 0}));
}

TEST(ParseStrict, PathsHoldingNulAreRefused) {
    struct Case {
        const char* name;
        Json value;
        const char* error;  // nullptr: accepted
    };
    // The NUL cases give the length explicitly, because a string built from the bare literal would
    // end at the first NUL and hide what is tested. "/etc", the NUL and "/notes" make 4 + 1 + 6 =
    // 11 bytes. An empty path is accepted at this level.
    const Case cases[] = {
        {"plain", "/home/ann/notes", nullptr},
        {"empty", "", nullptr},
        {"nul_inside", std::string("/etc\0/notes", 11), "expected a path without NUL bytes"},
        {"nul_at_end", std::string("/tmp/a\0", 7), "expected a path without NUL bytes"},
        {"not_a_string", 5, "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = as_path(c.value);
        if (c.error == nullptr) {
            ASSERT_TRUE(path) << path.error();
            EXPECT_EQ(*path, c.value.get<std::string>());
        } else {
            ASSERT_FALSE(path);
            EXPECT_NE(path.error().find(c.error), std::string::npos) << path.error();
        }
    }
    EXPECT_EQ(get_path(Json::object({{"folder", std::string("/etc\0x", 6)}}), "folder").error(),
              "invalid value: string \"/etc\\u0000x\", expected a path without NUL bytes");
    EXPECT_EQ(get_path(Json::object(), "folder").error(), "missing field `folder`");
}

// With repeated_keys set, a repeated key is accepted (its last value kept)
// and only the outermost object's repeated keys are listed for the caller.
TEST(ParseStrict, RepeatedKeysAreListedNotRefusedWhenAsked) {
    struct Case {
        const char* text;
        const char* value;                  // compact text of the result
        std::vector<std::string> repeated;  // listed repeated keys
    };
    // A repeated key keeps the place of its first appearance but takes the last value: a, b, a, a
    // gives a before b, with a holding the object that came last. A key is listed once however
    // often it recurs, and the list is not sorted, as "b" before "a" shows.
    const Case cases[] = {
        {R"({"a":1,"b":2})", R"({"a":1,"b":2})", {}},
        {R"({"a":1,"a":2})", R"({"a":2})", {"a"}},
        {R"({"a":1,"b":0,"a":2,"a":{"x":3}})", R"({"a":{"x":3},"b":0})", {"a"}},
        {R"({"b":1,"a":1,"b":2,"a":2})", R"({"b":2,"a":2})", {"b", "a"}},
        {R"({"x":{"a":1,"a":2}})", R"({"x":{"a":2}})", {}},  // nested repeats are not listed
        {R"([{"a":1,"a":2}])", R"([{"a":2}])", {}},          // nor those of objects in a top array
        {R"({"a":[1],"a":[{"k":1,"k":2}]})", R"({"a":[{"k":2}]})", {"a"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> repeated;
        auto r = parse_strict(c.text, {.repeated_keys = &repeated});
        ASSERT_TRUE(r) << c.text << " -> " << r.error();
        EXPECT_EQ(to_compact(*r), c.value) << c.text;
        EXPECT_EQ(repeated, c.repeated) << c.text;
        // The lookup of a kept key still works after the fast insertion.
        if (r->is_object() && r->contains("a")) {
            EXPECT_EQ(to_compact((*r)["a"]), to_compact(r->at("a")));
        }
    }
}

// The text is left without its closing brace so that it can be finished in two ways: closed as it
// is, or with a repeat of k7 after 20,000 keys. The second shows that an early key is still
// remembered at the end of a large object.
TEST(ParseStrict, ManyKeysKeepOrderAndRefuseALateRepeat) {
    std::string text = "{";
    for (int i = 0; i < 20000; ++i)
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    auto r = parse_strict(text + "}");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 20000u);
    EXPECT_EQ(r->begin().key(), "k0");
    EXPECT_EQ((*r)["k19999"], 19999);
    auto late = parse_strict(text + ",\"k7\":1}");
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().find("duplicate field `k7`"), std::string::npos);
}

// Writes each event as a token: "{", "}", "[", "]", "k:NAME", "s:TEXT",
// "u5", "i-5", "f1.5", "true", "null"; refuses the key "stop" with its own text.
class Recorder final : public StrictEvents {
  public:
    // Grows across reads and is not cleared between them, so a test that compares the tokens needs
    // a fresh Recorder.
    std::string tokens;

    bool null() override { return add("null"); }
    bool boolean(bool v) override { return add(v ? "true" : "false"); }
    bool integer(std::int64_t v) override { return add("i" + std::to_string(v)); }
    bool unsigned_integer(std::uint64_t v) override { return add("u" + std::to_string(v)); }
    // fmt writes the shortest form that reads back to the same value, giving f1.5 where
    // std::to_string would give f1.500000.
    bool floating(double v) override { return add("f" + fmt::format("{}", v)); }
    bool string(std::string& v) override { return add("s:" + v); }
    bool start_object() override { return add("{"); }
    bool key(std::string& k) override {
        // Leaves before add, so the refused key itself does not appear among the tokens.
        if (k == "stop") return fail("stopped at `stop`");
        return add("k:" + k);
    }
    bool end_object() override { return add("}"); }
    bool start_array() override { return add("["); }
    bool end_array() override { return add("]"); }

  private:
    // Separates tokens with one space and puts none before the first. Returning true tells the
    // reader to carry on.
    bool add(const std::string& token) {
        tokens += tokens.empty() ? token : " " + token;
        return true;
    }
};

// The expected line also fixes how numbers are sorted into events: 1 arrives as unsigned, -2 as
// signed and 1.5 as floating. The empty object and array still give both their start and their
// end.
TEST(ReadStrict, HandsOnEveryValueInTextOrder) {
    Recorder recorder;
    ASSERT_TRUE(read_strict(R"({"a":[1,-2,1.5,"s",true,null,{}],"b":{"c":[]}})", recorder));
    EXPECT_EQ(recorder.tokens, "{ k:a [ u1 i-2 f1.5 s:s true null { } ] k:b { k:c [ ] } }");
}

TEST(ReadStrict, RefusesWhatParseStrictRefusesWithTheSameText) {
    for (const auto& c : kRefusals) {
        Recorder recorder;
        const auto streamed = read_strict(c.text, recorder);
        const auto parsed = parse_strict(c.text);
        EXPECT_EQ(streamed.has_value(), parsed.has_value()) << c.text;
        if (!parsed) {
            // Compares the whole text, not a part of it, so rows of the table with an empty
            // error_part are also held to equal wording here.
            EXPECT_EQ(streamed.error(), parsed.error()) << c.text;
        }
    }
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // One recorder can serve all three reads because only the results are checked, not the tokens
    // it gathers.
    Recorder recorder;
    EXPECT_TRUE(read_strict(nested(kMaxDepth), recorder));
    EXPECT_EQ(read_strict(nested(kMaxDepth + 1), recorder).error(), "recursion limit exceeded");
    EXPECT_EQ(read_strict(nested(4), recorder, 3).error(), "recursion limit exceeded");
}

TEST(ReadStrict, RepeatedKeysOfLargeAndReusedLevels) {
    std::string large = "{";
    for (int i = 0; i < 20000; ++i) large += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // The repeats hit both the newest key, k19999, and an early one, k3. The rows with two objects
    // in an array check that keys of the first do not count against the second, yet repeats inside
    // the second are still found. In the last row the outer object must remember x after two
    // nested objects have been opened and closed.
    const Case cases[] = {
        {large + "}", ""},
        {large + ",\"k19999\":1}", "duplicate field `k19999`"},
        {large + ",\"k3\":1}", "duplicate field `k3`"},
        // The next object at the same depth starts with no keys of its own.
        {"[" + large + "},{\"k3\":1,\"k4\":2}]", ""},
        {"[" + large + "},{\"a\":1,\"a\":2}]", "duplicate field `a`"},
        {R"({"x":{"a":1},"y":{"a":1},"x":2})", "duplicate field `x`"},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        const auto read = read_strict(c.text, recorder);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.text.substr(0, 40) << ": " << read.error();
        } else {
            EXPECT_EQ(read.error(), c.error) << c.text.substr(0, 40);
        }
    }
}

// Events already handed on are not taken back: a and its value stay recorded, and the value 2
// after the refused key is not delivered. A handler that builds something must therefore expect to
// be left with a partial result.
TEST(ReadStrict, AHandlersRefusalIsAnsweredWithItsText) {
    Recorder recorder;
    EXPECT_EQ(read_strict(R"({"a":1,"stop":2})", recorder).error(), "stopped at `stop`");
    EXPECT_EQ(recorder.tokens, "{ k:a u1");
}

// Readers convert only where the value fits exactly in kind and range. -3 is refused as unsigned,
// 1.0 as an integer although it is whole, and the largest unsigned 64-bit value as signed.
TEST(FieldReaders, TypesAndRanges) {
    auto j = *parse_strict(
        R"({"s":"x","i":-3,"u":7,"f":1.0,"b":true,"n":null,"big":18446744073709551615})");
    EXPECT_EQ(*get_string(j, "s"), "x");
    EXPECT_EQ(*get_i64(j, "i"), -3);
    EXPECT_EQ(*get_u64(j, "u"), 7u);
    EXPECT_EQ(*get_bool(j, "b"), true);
    EXPECT_FALSE(get_u64(j, "i"));
    EXPECT_FALSE(get_i64(j, "f"));
    EXPECT_FALSE(get_i64(j, "big"));
    EXPECT_EQ(*get_u64(j, "big"), 18446744073709551615ull);
    EXPECT_FALSE(get_string(j, "i"));
    EXPECT_EQ(get_string(j, "missing").error(), "missing field `missing`");
    // The outer result says whether reading worked and the inner optional whether there was a
    // value. A missing key and a null both give an empty optional, unless null_is_absent is false,
    // when null becomes an error.
    EXPECT_EQ(*optional_string(j, "missing"), std::nullopt);
    EXPECT_EQ(*optional_string(j, "n"), std::nullopt);
    EXPECT_FALSE(optional_string(j, "n", /*null_is_absent=*/false));
}

// Both writers keep insertion order, b before a, and leave é as it is instead of escaping it. The
// pretty form indents by two spaces and ends without a newline.
TEST(Writers, CompactAndPretty) {
    Json j = Json::object();
    j["b"] = "é";
    j["a"] = Json::array({1, 2});
    EXPECT_EQ(to_compact(j), "{\"b\":\"é\",\"a\":[1,2]}");
    EXPECT_EQ(to_pretty(j), "{\n  \"b\": \"é\",\n  \"a\": [\n    1,\n    2\n  ]\n}");
}

}  // namespace
}  // namespace tw::common::json
