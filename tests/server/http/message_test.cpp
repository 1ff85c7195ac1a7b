/*
 * Checks the rules for header names and values, the typed attachments of a request and the
 * case-insensitive header list, on values held in memory with no connection involved.
 */
#include "server/http/message.hpp"

#include <gtest/gtest.h>

namespace tw::server::http {
namespace {

TEST(HeaderValues, ReadableAndWritableRules) {
    struct Case {
        std::string value;
        bool visible_ascii;  // is_safe_header_value
        bool writable;       // is_writable_header_value
    };
    // The control characters tried here fail both checks, except the tab, while bytes from 0x80 up
    // are writable but not visible ASCII. The longer rows put the deciding byte at different
    // places: 0x7F at offset 12 lies in the second group of eight, the first byte of the dash at
    // offset 8 opens it, and 0x01 at offset 16 is in the tail after two full groups.
    const Case cases[] = {
        {"/home/user/Notes", true, true},
        {"a\tb c", true, true},
        {"/home/j\xC3\xB6rg/Notes", false, true},  // UTF-8 folder name can be sent
        {"x\r\nSet-Cookie: a=b", false, false},    // would split the response
        {"x\ny", false, false},
        {"x\x7fy", false, false},
        {"~ \x80\xff", false, true},  // the ends of both ranges
        {"x\x1f", false, false},
        // Longer values are checked eight bytes at a time.
        {"a longer value\twith a tab", true, true},
        {"twelve bytes\x7f and more", false, false},
        {"sixteen bytes ok\x01", false, false},
        {"eight by\xe2\x80\x94 and on", false, true},
        {std::string("x\0y", 3), false, false},
        {"", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_safe_header_value(c.value), c.visible_ascii) << c.value;
        EXPECT_EQ(is_writable_header_value(c.value), c.writable) << c.value;
    }
}

// Middleware attaches one value per type; attaching a type again replaces
// its value and leaves the others alone.
TEST(RequestExtensions, OneValuePerTypeAndTheLastWins) {
    struct Caller {
        std::string name;
    };
    struct Level {
        int value = 0;
    };
    Extensions extensions;
    // A type that was not attached yields a null pointer, not a default value.
    EXPECT_EQ(extensions.get<Caller>(), nullptr);
    extensions.insert(Caller{"first"});
    extensions.insert(Level{1});
    extensions.insert(Caller{"second, long enough to live outside the value itself"});
    ASSERT_NE(extensions.get<Caller>(), nullptr);
    EXPECT_EQ(extensions.get<Caller>()->name,
              "second, long enough to live outside the value itself");
    ASSERT_NE(extensions.get<Level>(), nullptr);
    EXPECT_EQ(extensions.get<Level>()->value, 1);
    // Caller holds a string, yet asking for a string finds nothing: the lookup goes by the
    // attached type itself.
    EXPECT_EQ(extensions.get<std::string>(), nullptr);
}

TEST(HeaderNames, OneOrMoreTokenCharacters) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The second row holds the punctuation allowed in a token and the ends of the digit and letter
    // ranges.
    const Case cases[] = {
        {"X-Content-Type", true},
        {"!#$%&'*+-.^_`|~09azAZ", true},
        {"", false},
        {"Bad Name", false},
        {"a:b", false},
        {"a\"b", false},
        {"a\\b", false},
        {"a{b}", false},
        {std::string("a\0b", 3), false},  // would end the name early as a C string
        {"a\x7f", false},
        {"na\xc3\xafve", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_header_name(c.name), c.valid) << c.name;
}

TEST(Headers, NamesCompareCaseInsensitively) {
    Headers h;
    h.add("Content-Type", "a");
    h.add("content-type", "b");
    EXPECT_EQ(h.get("CONTENT-TYPE"), "a");
    EXPECT_EQ(h.get_all("Content-type").size(), 2u);
    // add kept both values and get returned the first; set leaves a single one in their place.
    h.set("content-TYPE", "c");
    EXPECT_EQ(h.get_all("Content-Type").size(), 1u);
    EXPECT_EQ(h.get("Content-Type"), "c");
    h.remove("CONTENT-type");
    EXPECT_FALSE(h.contains("Content-Type"));
}

}  // namespace
}  // namespace tw::server::http
