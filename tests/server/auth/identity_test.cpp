/*
 * Checks how an email and a full name are cleaned before use. Each table row gives a field, an
 * input and the wanted outcome; the parameterised test picks the cleaner by field and compares
 * either the message or the optional text. Outer blanks go before the checks run, so "Ada\n"
 * passes as "Ada" while a line feed between two words is refused. The last test calls the general
 * cleaner with a label of its own, which then opens the message.
 */
#include "server/auth/identity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw::server::auth {
namespace {

enum class Field { FullName, Email };

struct Case {
    std::string name;
    Field field;
    std::string input;
    // nullopt = no value; otherwise the cleaned text or, when `error`, the message.
    std::optional<std::string> expected;
    // Picks the side of the result to compare. A row that sets it must also fill `expected`,
    // because the test dereferences that without asking.
    bool error = false;
};

class CleanFieldTest : public testing::TestWithParam<Case> {};

TEST_P(CleanFieldTest, TrimsAndRefusesAsDocumented) {
    const auto& c = GetParam();
    CleanedField result = c.field == Field::Email ? clean_email(c.input) : clean_full_name(c.input);
    if (c.error) {
        // ASSERT stops the test here, since error() may only be read from a result that holds no
        // value.
        ASSERT_FALSE(result) << c.input;
        EXPECT_EQ(result.error(), *c.expected);
    } else {
        ASSERT_TRUE(result) << result.error();
        // Both sides are optionals: "   " must succeed with no value, which is neither an error
        // nor an empty text.
        EXPECT_EQ(*result, c.expected);
    }
}

// Each row's name becomes the suffix of its test, so it must be unique and use only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, CleanFieldTest,
    testing::Values(Case{"EmailTrimmed", Field::Email, "  ada@example.org \t", "ada@example.org"},
                    Case{"EmailSpaceInside", Field::Email, "ada @example.org",
                         "email must not contain whitespace", true},
                    Case{"EmailTabInside", Field::Email, "ada\t@example.org",
                         "email must not contain whitespace", true},
                    Case{"EmailNoBreakSpaceInside", Field::Email, "ada\u00a0@example.org",
                         "email must not contain whitespace", true},
                    Case{"EmailIdeographicSpaceInside", Field::Email, "ada\u3000x@example.org",
                         "email must not contain whitespace", true},
                    Case{"EmailAngleBracket", Field::Email, "Ada <ada@example.org>",
                         "email must not contain <, > or line breaks", true},
                    Case{"EmailOnlySpaces", Field::Email, "   ", std::nullopt},
                    Case{"EmailEmpty", Field::Email, "", std::nullopt},
                    Case{"EmailUnicodeSpacesAroundTrimmed", Field::Email,
                         "\u2003ada@example.org\u3000", "ada@example.org"},
                    Case{"NameKeepsInnerSpace", Field::FullName, "  Ada Lovelace  ",
                         "Ada Lovelace"},
                    Case{"NameKeepsInnerTab", Field::FullName, "Ada\tLovelace", "Ada\tLovelace"},
                    Case{"NameWithAddress", Field::FullName, "Ada <ada@example.org>",
                         "full name must not contain <, > or line breaks", true},
                    Case{"NameWithLineFeed", Field::FullName, "Ada\nLovelace",
                         "full name must not contain <, > or line breaks", true},
                    Case{"NameWithCarriageReturn", Field::FullName, "Ada\rLovelace",
                         "full name must not contain <, > or line breaks", true},
                    Case{"NameTrailingLineFeedIsTrimmed", Field::FullName, "Ada\n", "Ada"},
                    Case{"NameBlank", Field::FullName, " \n ", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(CleanIdentFieldTest, LabelNamesTheField) {
    EXPECT_EQ(clean_ident_field("nickname", "a>b").error(),
              "nickname must not contain <, > or line breaks");
}

}  // namespace
}  // namespace tw::server::auth
