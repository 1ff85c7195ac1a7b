#include "server-common/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server-common/strict_json.hpp"
#include "server-common/types.hpp"
#include "server-common/unicode.hpp"

namespace tw::common::json {
namespace {

std::string written(const FileMeta& meta) {
    std::string out;
    JsonWriter json(out);
    write_file_meta(json, meta);
    return out;
}

// Every record is written exactly as the document writer writes it.
TEST(JsonWriterTest, FileMetaRecordsEqualTheDocumentWriter) {
    struct Case {
        const char* what;
        std::string name;
        std::int64_t number;
    };
    const std::vector<Case> cases = {
        {"plain", "notes/a.md", 1700000000000},
        {"quote and backslash", "a \"b\" \\c.md", 0},
        {"named escapes", "a\bb\fc\nd\re\tf.md", -1},
        {"other control characters", std::string("a\x01\x1f\x00z.md", 8), INT64_MIN},
        {"delete is not escaped", "a\x7f.md", INT64_MAX},
        {"utf-8 kept", "caf\xc3\xa9/\xe6\x97\xa5\xe8\xa8\x98 \xf0\x9f\x93\x9d.md", 42},
        {"slash not escaped", "a/b/c.md", 7},
        {"invalid utf-8 replaced", "bad\xff\xfe and \xe6\x97 cut.md", 3},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        FileMeta meta{c.name, c.number, c.number, "text/markdown", c.number, "rw"};
        EXPECT_EQ(written(meta), file_meta_to_json_text(meta)) << c.what;
    }
}

// Plain text is passed a word of eight bytes at a time: a byte that needs
// care is found at every offset of a word, and a character split across two
// words is still checked whole, both when writing and when measuring.
TEST(JsonWriterTest, EveryOffsetOfAWordIsChecked) {
    const std::vector<std::string> specials = {
        "\"",       "\\",   "\n",       std::string(1, '\0'), "\x1f",
        " ",        "\x7f", "\xc3\xa9", "\xf0\x9f\x93\x9d",   "\xff",
        "\xe6\x97", "\xc3"};
    for (const auto& special : specials) {
        for (std::size_t at = 0; at < 18; ++at) {
            std::string name(24, 'a');
            name.insert(at, special);
            FileMeta meta{name, 1, 1, "text/markdown", 1, "rw"};
            EXPECT_EQ(written(meta), file_meta_to_json_text(meta)) << testing::PrintToString(name);
            // Its size is known before it is written, unless it is to be replaced.
            std::string alone;
            JsonWriter(alone).string(name);
            EXPECT_EQ(string_size(name), unicode::is_valid_utf8(name) ? alone.size() : 0)
                << testing::PrintToString(name);
        }
    }
}

TEST(JsonWriterTest, ArraysPlaceCommasBetweenValuesOnly) {
    std::string out;
    JsonWriter json(out);
    json.begin_array();
    json.end_array();
    json.begin_array();
    json.integer(1);
    json.begin_object();
    json.key("a");
    json.begin_array();
    json.string("x");
    json.string("y");
    json.end_array();
    json.key("b");
    json.integer(2);
    json.end_object();
    json.end_array();
    EXPECT_EQ(out, R"([][1,{"a":["x","y"],"b":2}])");
}

}  // namespace
}  // namespace tw::common::json
