/*
 * Feeds ShellConfig::parse a backend name, a whitelist and a read-only flag and compares the whole
 * config it returns, then asks such configs which command names they let through. Both tests take
 * enabled() as their baseline, so a change to the defaults of ShellConfig shows in either.
 */
#include "server/shell.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tw::server {
namespace {

// Sets the flag alone and leaves the whitelist as constructed; a config in that state allows any
// name.
ShellConfig enabled() {
    ShellConfig config;
    config.enabled = true;
    return config;
}

TEST(ShellConfigTest, ParseEnablesLocalBackendsOfWritableSpaces) {
    struct Case {
        std::string name;
        std::optional<std::string> backend;
        std::optional<std::string> whitelist;
        bool read_only;
        ShellConfig expected;
    };
    const std::vector<Case> cases = {
        {"no backend named", std::nullopt, std::nullopt, false, enabled()},
        {"local", "local", std::nullopt, false, enabled()},
        {"upper case, padded", " LOCAL\t", std::nullopt, false, enabled()},
        {"padded with a no-break space", "\xC2\xA0Local\xE2\x80\x83", std::nullopt, false,
         enabled()},
        {"off", "off", std::nullopt, false, ShellConfig()},
        {"remote", "remote", std::nullopt, false, ShellConfig()},
        {"empty backend", "", std::nullopt, false, ShellConfig()},
        {"read-only wins", "local", "git", true, {false, {"git"}}},
        {"whitelist split at runs of white space",
         std::nullopt,
         "git  ls\n\xE2\x80\x83"
         "cat ",
         false,
         {true, {"git", "ls", "cat"}}},
        {"blank whitelist", std::nullopt, " \t ", false, enabled()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShellConfig::parse(c.backend, c.whitelist, c.read_only), c.expected) << c.name;
}

TEST(ShellConfigTest, AllowsExactNamesOnly) {
    ShellConfig open = enabled();
    EXPECT_TRUE(open.allows("anything at all"));
    // The double space yields no empty entry. Names are compared whole and case-sensitively, so
    // "ls" passes while "ls -l", "LS" and "/bin/ls" do not match the entry "ls".
    ShellConfig listed = ShellConfig::parse(std::nullopt, "git  ls", false);
    EXPECT_TRUE(listed.allows("ls"));
    EXPECT_TRUE(listed.allows("git"));
    EXPECT_FALSE(listed.allows("ls -l"));
    EXPECT_FALSE(listed.allows("LS"));
    EXPECT_FALSE(listed.allows("/bin/ls"));
}

}  // namespace
}  // namespace tw::server
