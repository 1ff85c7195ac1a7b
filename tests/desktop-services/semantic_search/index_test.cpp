/*
 * Checks how text is cut into passages and split into lower-case words. The first test runs a
 * table of inputs through index::chunk, copies the chunks into a small comparable record and
 * compares whole lists, so a missing, extra or reordered passage fails its case. The second does
 * the same with index::terms and plain word lists. Window and heading limits count characters,
 * while positions count UTF-16 units from the start of the text.
 */
#include "desktop-services/semantic_search/index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::desktop::semantic_search {
namespace {

// The part of a chunk that the table can state. The defaulted comparison covers all three fields,
// which lets EXPECT_EQ compare whole vectors.
struct Passage {
    std::uint64_t pos;
    std::string heading;
    std::string text;
    bool operator==(const Passage&) const = default;
};

// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// Passage. The byte count tells apart windows of equal letters, whose first 40 bytes look the
// same.
void PrintTo(const Passage& p, std::ostream* out) {
    *out << "{pos " << p.pos << ", heading \"" << p.heading << "\", " << p.text.size()
         << " bytes \"" << p.text.substr(0, 40) << "\"}";
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

struct ChunkCase {
    const char* name;
    std::string text;
    std::vector<Passage> passages;
};

TEST(Chunk, CutsAtHeadingsAndEvery1200Characters) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    // Positions follow from the input: "intro\n" takes 6 units, so the next heading starts at 6,
    // and 1,200 emoji take 2,400 units, so the second window starts there. In the trailing white
    // space row, 1,192 + 4 letters, three spaces and a line feed fill the first window to exactly
    // 1,200.
    const ChunkCase cases[] = {
        {"empty", "", {}},
        {"white space only", " \n\t\r\n\xE3\x80\x80\n", {}},
        {"heading per line", "# A\n# B\ntext", {{0, "A", "# A"}, {4, "B", "# B\ntext"}}},
        {"text before the first heading",
         "intro\n## Part two\nbody",
         {{0, "", "intro"}, {6, "Part two", "## Part two\nbody"}}},
        {"indented heading", "   ## Indented\nx", {{0, "Indented", "   ## Indented\nx"}}},
        {"#tag is text", "#tag\nbody", {{0, "", "#tag\nbody"}}},
        {"tab after the marks is text", "##\tTitle\nbody", {{0, "", "##\tTitle\nbody"}}},
        {"seven marks are text", "####### x\nbody", {{0, "", "####### x\nbody"}}},
        {"marks alone are text", "###\nbody", {{0, "", "###\nbody"}}},
        {"six marks", "a\n###### six\nb", {{0, "", "a"}, {2, "six", "###### six\nb"}}},
        {"closing marks stay", "## Title ##\nb", {{0, "Title ##", "## Title ##\nb"}}},
        {"carriage return before the line feed",
         "## Title\r\nbody",
         {{0, "Title", "## Title\r\nbody"}}},
        {"nothing after the space", "# \nx", {{0, "", "# \nx"}}},
        {"heading cut to 200 characters",
         "# " + repeat("\xC3\xA9", 250),
         {{0, repeat("\xC3\xA9", 200), "# " + repeat("\xC3\xA9", 250)}}},
        {"3,000 letters in three windows",
         std::string(3000, 'a'),
         {{0, "", std::string(1200, 'a')},
          {1200, "", std::string(1200, 'a')},
          {2400, "", std::string(600, 'a')}}},
        {"trailing white space dropped, next window at 1200",
         std::string(1192, 'a') + "word   \nnext",
         {{0, "", std::string(1192, 'a') + "word"}, {1200, "", "next"}}},
        {"leading white space kept", "  \n x", {{0, "", "  \n x"}}},
        {"a last window of line feeds makes no passage",
         std::string(1200, 'a') + std::string(50, '\n'),
         {{0, "", std::string(1200, 'a')}}},
        {"emoji count one character and two units",
         repeat(emoji, 1300),
         {{0, "", repeat(emoji, 1200)}, {2400, "", repeat(emoji, 100)}}},
        {"emoji before a heading", emoji + "\n# H\nx", {{0, "", emoji}, {3, "H", "# H\nx"}}},
    };
    for (const auto& c : cases) {
        std::vector<Passage> got;
        for (const auto& chunk : index::chunk(c.text)) {
            // Passage has no field for the vector, so its emptiness is checked apart from the list
            // comparison.
            EXPECT_TRUE(chunk.vector.empty()) << c.name;
            got.push_back({chunk.pos, chunk.heading, chunk.text});
        }
        EXPECT_EQ(got, c.passages) << c.name;
    }
}

TEST(Terms, SplitsAtNonAlphanumericsAndLowercasesFully) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
    };
    // Words come back in text order with repeats kept: "it's it's" gives four entries. An
    // underscore separates just as a hyphen does, so "x_y" is two words.
    const Case cases[] = {
        {"", {}},
        {"A well-known x_y!", {"a", "well", "known", "x", "y"}},
        {"Hello, World 42", {"hello", "world", "42"}},
        {"naïve Straße", {"naïve", "straße"}},
        {"Ünïcode ÉTÉ 2024", {"ünïcode", "été", "2024"}},
        {"it's it's", {"it", "s", "it", "s"}},
        // A capital sigma ending a word becomes the final sigma.
        {"ΟΔΟΣ ΣΑ", {"οδο\xCF\x82", "\xCF\x83α"}},
        // Full mapping: the dotted capital I grows into two code points.
        {"İz", {"i\xCC\x87z"}},
        // Other (No), letter (Nl) and decimal (Nd) numbers are word characters.
        {"½ Ⅻ ٣", {"½", "ⅻ", "٣"}},
        {"emoji😀between", {"emoji", "between"}},
    };
    for (const auto& c : cases) EXPECT_EQ(index::terms(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace tw::desktop::semantic_search
