/*
 * Checks how the tokenizer turns text into pieces, ids and model windows, and which definitions it
 * refuses. The tests on valid input start from one small fixture definition, either parsed as it
 * stands or read as JSON, changed in one place, written out again and parsed. Refusals are
 * compared by their error text, so the wording of those messages is part of what is fixed here.
 * The tests share no state: the definition is read from disk again wherever it is needed.
 */
#include "desktop-services/semantic_search/tokenizer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop-services/file_io.hpp"
#include "server-common/crypto.hpp"
#include "server-common/strict_json.hpp"

namespace tw::desktop::semantic_search {
namespace {

using common::json::Json;

// A model trained by tests/fixtures/tokenizer/make_tokenizer.py with the rule
// table tiny_rules.tsv: "Ⅰ" → "I", "Ω" → "w", "Ω" + U+0301 → "Ώ".
std::string tiny_definition() {
    // A fixture that cannot be read is recorded as a failure here and gives an empty string, so
    // the caller goes on to a parse error with a message.
    auto bytes = file_io::read_whole(std::string(TW_FIXTURES_DIR) + "/tokenizer/tiny.json");
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
}

Tokenizer tiny() {
    auto tokenizer = Tokenizer::parse(tiny_definition());
    // The message is evaluated only when the check fails, which matters because error() may be
    // called only on a result that holds no value.
    EXPECT_TRUE(tokenizer.has_value()) << tokenizer.error();
    return std::move(*tokenizer);
}

// Words are separated by single spaces with none at either end, so count words give exactly count
// tokens, and 0 gives the empty text.
std::string repeat_word(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "the" : " the";
    return text;
}

TEST(TokenizerTest, ContentTokensAreCutIntoFramedWindowsOf510) {
    struct Case {
        std::size_t tokens;
        std::vector<std::size_t> window_sizes;
    };
    // Each window adds a start and an end token to at most 510 content tokens, so a full one has
    // 512. 511 tokens leave one for a second window of 1 + 2 = 3, and 1021 = 510 + 510 + 1 makes
    // three windows. Empty text still gives one window, holding the frame alone.
    const Case cases[] = {
        {0, {2}},        {1, {3}},           {510, {512}},
        {511, {512, 3}}, {1020, {512, 512}}, {1021, {512, 512, 3}},
    };
    const Tokenizer tokenizer = tiny();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tokens);
        const std::string text = repeat_word(c.tokens);
        const auto tokens = tokenizer.tokenize(text);
        ASSERT_EQ(tokens.size(), c.tokens);
        const auto windows = tokenizer.encode(text);
        std::vector<std::size_t> sizes;
        std::vector<std::int64_t> content;
        for (const auto& window : windows) {
            sizes.push_back(window.size());
            EXPECT_EQ(window.front(), 0);  // <s>
            EXPECT_EQ(window.back(), 2);   // </s>
            // The frame is cut off and the rest joined, so the comparison with tokenize() below
            // shows that no token is lost, repeated or moved where a window ends.
            content.insert(content.end(), window.begin() + 1, window.end() - 1);
        }
        EXPECT_EQ(sizes, c.window_sizes);
        std::vector<std::int64_t> ids;
        for (const auto& token : tokens) ids.push_back(token.id);
        EXPECT_EQ(content, ids);
    }
}

// The character map is applied per grapheme cluster: a cluster under 6 bytes
// is replaced as a whole by the rule of its shortest matching prefix, a longer
// one code point by code point.
TEST(TokenizerTest, CharacterMapWalksGraphemeClusters) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    // The accented "Ω" has 2 + 2 = 4 bytes, so the whole cluster becomes "w" and the accent
    // disappears, although a rule for the pair exists. A second accent makes 6 bytes: now only "Ω"
    // is replaced, and the two accents remain as a single piece. The leading "▁" is a piece of its
    // own where the vocabulary does not join it to what follows.
    const Case cases[] = {
        {"\u2160", {"\u2581", "I"}},
        {"\u03A9", {"\u2581", "w"}},
        {"\u03A9\u0301", {"\u2581", "w"}},                        // 4 bytes, "Ω" is matched first
        {"\u03A9\u0301\u0301", {"\u2581", "w", "\u0301\u0301"}},  // 6 bytes: per code point
        {"the\u2160the", {"\u2581the", "I", "the"}},
        {"a\xff", {"\u2581a", "\uFFFD"}},  // invalid UTF-8 reads as U+FFFD
    };
    const Tokenizer tokenizer = tiny();
    for (const auto& c : cases) {
        std::vector<std::string> pieces;
        for (const auto& token : tokenizer.tokenize(c.text)) pieces.push_back(token.piece);
        EXPECT_EQ(pieces, c.pieces) << c.text;
    }
}

// The other shapes of the family's definitions: the newer normaliser that
// strips the end and replaces runs of spaces with "▁" directly, literal
// replacements, and the Metaspace prefix schemes.
TEST(TokenizerTest, DefinitionVariantsOfTheFamilyAreFollowed) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string text;
        std::vector<std::string> pieces;
    };
    // As converted, a run of spaces shrinks to one, and the run at the end survives as a lone "▁".
    // Stripping the right side first removes that last piece.
    const Case cases[] = {
        {"as converted", [](Json&) {}, "the   dog  ", {"\u2581the", "\u2581dog", "\u2581"}},
        {"strip right, spaces to the replacement",
         [](Json& d) {
             auto& steps = d["normalizer"]["normalizers"];
             // Changed before the insertion below, which moves this step from index 1 to index 2.
             // Afterwards steps[1] would be the new Strip step.
             steps[1]["content"] = "\u2581";
             steps.insert(steps.begin() + 1,
                          Json{{"type", "Strip"}, {"strip_left", false}, {"strip_right", true}});
         },
         "the   dog  ",
         {"\u2581the", "\u2581dog"}},
        {"literal replacement",
         [](Json& d) {
             // Takes the place of the step that joins runs of spaces, so the sample text has
             // single spaces only.
             d["normalizer"]["normalizers"][1] =
                 Json{{"type", "Replace"}, {"pattern", {{"String", "dog"}}}, {"content", "the"}};
         },
         "the dog",
         {"\u2581the", "\u2581the"}},
        {"prefix never",
         [](Json& d) {
             // The older flag is removed so that the scheme alone decides about the prefix. With
             // "never", the first word stays bare, and the second gets its "▁" from the space
             // before it.
             d["pre_tokenizer"].erase("add_prefix_space");
             d["pre_tokenizer"]["prepend_scheme"] = "never";
         },
         "the dog",
         {"the", "\u2581dog"}},
        {"prefix first only",
         [](Json& d) {
             // With "first", only the start of the text gets a prefix. The special token splits
             // the sample into sections, and the "the" after it stays without "▁".
             d["pre_tokenizer"].erase("add_prefix_space");
             d["pre_tokenizer"]["prepend_scheme"] = "first";
         },
         "the<s>the",
         {"\u2581the", "<s>", "the"}},
    };
    const std::string tiny_text = tiny_definition();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed anew for each case, so that one case's change does not carry over to the next.
        auto definition = common::json::parse_strict(tiny_text);
        ASSERT_TRUE(definition.has_value());
        c.change(*definition);
        auto tokenizer = Tokenizer::parse(common::json::to_compact(*definition));
        ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error();
        std::vector<std::string> pieces;
        for (const auto& token : tokenizer->tokenize(c.text)) pieces.push_back(token.piece);
        EXPECT_EQ(pieces, c.pieces);
    }
}

// The charsmap of the first normaliser, decoded, changed and encoded again.
void change_charsmap(Json& definition, const std::function<void(std::string&)>& change) {
    // Expects the character map to be the first normaliser step, so call this before any change
    // that puts another step in front of it.
    Json& step = definition["normalizer"]["normalizers"][0];
    auto blob = common::crypto::base64_decode(step["precompiled_charsmap"].get<std::string>());
    // A failed assertion leaves only this function, not the test that called it. The definition is
    // then unchanged.
    ASSERT_TRUE(blob.has_value());
    change(*blob);
    step["precompiled_charsmap"] = common::crypto::base64_encode(*blob);
}

// Writes the value with its lowest byte first, over four existing bytes: 1 << 20 becomes 00 00 10
// 00. The blob must already reach to at + 4, since nothing is appended.
void set_u32(std::string& blob, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) blob[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

TEST(TokenizerTest, MalformedOrForeignDefinitionsAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string error;
    };
    // The shared start of the errors found while the trie is being followed. Errors in the size
    // field itself have a different wording.
    const std::string trie_error = "Invalid tokenizer definition: precompiled character map: ";
    // "Unsupported" marks a well-formed definition that asks for something the tokenizer does not
    // implement, "Invalid" one that contradicts itself or is damaged. The character map begins
    // with a four-byte trie size, and the trie follows at offset 4. Cutting the map to 4 + 1024
    // bytes keeps the trie but loses the replacement strings, and 3 bytes cannot even hold the
    // size.
    const Case cases[] = {
        {"foreign model", [](Json& d) { d["model"]["type"] = "BPE"; },
         "Unsupported tokenizer: model type \"BPE\""},
        {"foreign normaliser",
         [](Json& d) {
             d["normalizer"]["normalizers"][1] = Json{{"type", "NFKC"}};
         },
         "Unsupported tokenizer: normalizer type \"NFKC\""},
        {"other replace pattern",
         [](Json& d) { d["normalizer"]["normalizers"][1]["pattern"]["Regex"] = "\\s+"; },
         "Unsupported tokenizer: Replace pattern /\\s+/"},
        {"foreign pre-tokeniser",
         [](Json& d) {
             d["pre_tokenizer"] = Json{{"type", "ByteLevel"}};
         },
         "Unsupported tokenizer: pre_tokenizer type \"ByteLevel\""},
        {"foreign post-processor",
         [](Json& d) {
             d["post_processor"] = Json{{"type", "RobertaProcessing"}};
         },
         "Unsupported tokenizer: post_processor type \"RobertaProcessing\""},
        {"byte fallback", [](Json& d) { d["model"]["byte_fallback"] = true; },
         "Unsupported tokenizer: Unigram model with byte fallback"},
        {"no model", [](Json& d) { d.erase("model"); },
         "Invalid tokenizer definition: the definition lacks \"model\""},
        {"unk id outside the vocab", [](Json& d) { d["model"]["unk_id"] = 100000; },
         "Invalid tokenizer definition: Unigram unk_id is outside the vocab"},
        {"trie larger than the map",
         [](Json& d) { change_charsmap(d, [](std::string& b) { set_u32(b, 0, 1 << 20); }); },
         "Invalid tokenizer definition: precompiled character map has a malformed trie size"},
        {"root beyond the trie",
         [](Json& d) { change_charsmap(d, [](std::string& b) { set_u32(b, 4, 0xFFFFFC00u); }); },
         trie_error + "node outside the trie"},
        {"replacements cut off",
         [](Json& d) { change_charsmap(d, [](std::string& b) { b.resize(4 + 1024); }); },
         trie_error + "replacement outside the strings"},
        {"charsmap too short",
         [](Json& d) { change_charsmap(d, [](std::string& b) { b.resize(3); }); },
         "Invalid tokenizer definition: precompiled character map is truncated"},
    };
    const std::string tiny_text = tiny_definition();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto definition = common::json::parse_strict(tiny_text);
        ASSERT_TRUE(definition.has_value());
        c.change(*definition);
        auto tokenizer = Tokenizer::parse(common::json::to_compact(*definition));
        ASSERT_FALSE(tokenizer.has_value());
        EXPECT_EQ(tokenizer.error(), c.error);
    }

    // A file cut short is refused by the JSON reader, with its position.
    auto truncated = Tokenizer::parse(std::string_view(tiny_text).substr(0, tiny_text.size() / 2));
    ASSERT_FALSE(truncated.has_value());
    // Only the prefix is fixed, because the rest is the JSON reader's own text.
    EXPECT_TRUE(truncated.error().starts_with("Invalid tokenizer definition: "))
        << truncated.error();
}

TEST(TokenizerTest, MissingFileGivesTheSystemText) {
    auto tokenizer = Tokenizer::load("/nonexistent/tokenizer.json");
    ASSERT_FALSE(tokenizer.has_value());
    // The path comes first and the system's description after it. Only the start of that
    // description is compared.
    EXPECT_TRUE(tokenizer.error().starts_with("/nonexistent/tokenizer.json: No such file"))
        << tokenizer.error();
}

}  // namespace
}  // namespace tw::desktop::semantic_search
