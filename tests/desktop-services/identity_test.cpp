/*
 * Checks how a name and an e-mail address are trimmed, stored, resolved and validated, and how
 * values from the Git configuration fill fields left empty. The Git tests first point the
 * environment at a temporary home and only then ask for values, so the guard objects must outlive
 * those calls. Environment variables belong to the whole process, so these tests must not run side
 * by side in one process.
 */
#include "desktop-services/identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop {
namespace {

using server::auth::UserProfile;

// Only the stored fields are trimmed. The user id is passed through as given, so " u1 " keeps its
// spaces.
TEST(AppIdentityTest, ResolveCopiesUserAndTrimsStoredFields) {
    AppIdentity identity("  Ada Lovelace ", "\tada@example.org\n");
    EXPECT_EQ(identity.resolve(std::nullopt),
              (UserProfile{std::nullopt, "Ada Lovelace", "ada@example.org"}));
    EXPECT_EQ(identity.resolve(" u1 "), (UserProfile{" u1 ", "Ada Lovelace", "ada@example.org"}));
}

// A field that is blank after trimming resolves to no value rather than an empty string. set()
// replaces both fields, so the empty name clears the earlier "Ada".
TEST(AppIdentityTest, EmptyFieldsHaveNoValue) {
    AppIdentity identity("Ada", "  ");
    EXPECT_EQ(identity.resolve(std::nullopt), (UserProfile{std::nullopt, "Ada", std::nullopt}));
    identity.set("", "ada@example.org");
    EXPECT_EQ(identity.resolve(std::nullopt),
              (UserProfile{std::nullopt, std::nullopt, "ada@example.org"}));
}

TEST(AppIdentityTest, KeepsNoAccountList) {
    AppIdentity identity("Ada", "ada@example.org");
    EXPECT_EQ(identity.accounts(), std::nullopt);
}

}  // namespace
}  // namespace tw::desktop

namespace tw::desktop::identity {
namespace {

// A home folder whose .gitconfig holds the given text, with HOME pointing at it
// (and no system or XDG configuration that could add values).
class GitHome {
  public:
    // The comma expression writes the file first and then yields the folder's path for HOME, so
    // the configuration exists before the variable points to it.
    explicit GitHome(std::string_view gitconfig)
        : home_("HOME", (dir_.write(".gitconfig", gitconfig), dir_.path().c_str())),
          xdg_("XDG_CONFIG_HOME", dir_.path().c_str()),
          system_("GIT_CONFIG_NOSYSTEM", "1") {}

  private:
    // Must stay the first member: the initializers of the others use its path, and it is destroyed
    // after them, so the folder outlasts the variables that name it.
    test::TempDir dir_;
    test::ScopedEnv home_;
    test::ScopedEnv xdg_;
    test::ScopedEnv system_;
};

TEST(GitIdentityTest, ReadsTheHomeGitConfiguration) {
    struct Case {
        const char* label;
        const char* gitconfig;
        AppProfile expected;
    };
    // A missing entry gives an empty string, not an error. In the quoted row Git keeps the outer
    // spaces, and trimming then removes them but leaves the two spaces between the words.
    const Case cases[] = {
        {"both set",
         "[user]\n\tname = Ada Lovelace\n\temail = ada@example.org\n",
         {"Ada Lovelace", "ada@example.org"}},
        {"only a name", "[user]\n\tname = Ada\n", {"Ada", ""}},
        {"no user section", "[core]\n\tbare = false\n", {"", ""}},
        {"value with spaces kept inside", "[user]\n\tname = \"  Ada  King \"\n", {"Ada  King", ""}},
        {"only an e-mail", "[user]\n\temail = a@b.c\n", {"", "a@b.c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        GitHome home(c.gitconfig);
        EXPECT_EQ(detect_git_identity(), c.expected);
    }
}

// If a shell read the key, the part after the semicolon would create the marker file. As a single
// argument it is just a key without a value, so the result is empty and no file appears.
TEST(GitIdentityTest, HostileKeyIsPassedAsOneArgument) {
    GitHome home("[user]\n\tname = Ada\n");
    test::TempDir scratch;
    const std::string marker = (scratch.path() / "touched").string();
    EXPECT_EQ(git_config("user.name; touch " + marker), "");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(GitIdentityTest, MissingGitGivesEmptyValues) {
    // The configuration does hold a name, so the empty result can only come from git not being
    // found on the PATH.
    GitHome home("[user]\n\tname = Ada\n");
    test::TempDir empty_bin;
    test::ScopedEnv path("PATH", empty_bin.path().c_str());
    EXPECT_EQ(detect_git_identity(), (AppProfile{"", ""}));
}

TEST(ProfileTest, EffectiveProfileTakesStoredFieldsOverDetected) {
    struct Case {
        AppProfile stored;
        AppProfile detected;
        AppProfile expected;
    };
    // Each field is chosen on its own: a stored name can go with a detected e-mail. A stored field
    // of white space counts as empty, and the chosen value is trimmed whichever side it comes
    // from.
    const Case cases[] = {
        {{"", ""}, {"Git Name", "git@example.org"}, {"Git Name", "git@example.org"}},
        {{"  Ada  ", ""}, {"Git Name", " git@example.org "}, {"Ada", "git@example.org"}},
        {{"Ada", "ada@example.org"}, {"Git Name", "git@example.org"}, {"Ada", "ada@example.org"}},
        {{" \t", "\n"}, {"", ""}, {"", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(effective_profile(c.stored, c.detected), c.expected);
    }
}

TEST(ProfileTest, ValidateProfileCleansOrRefuses) {
    struct Case {
        AppProfile input;
        std::expected<AppProfile, std::string> expected;
    };
    // "a\nb" gets the line break message, so that check comes before the one for white space. A
    // tab inside a name is kept, and a wholly blank profile is valid.
    const Case cases[] = {
        {{"Ada <ada@example.org>", ""},
         std::unexpected("full name must not contain <, > or line breaks")},
        {{"Ada", "ada lovelace@example.org"}, std::unexpected("email must not contain whitespace")},
        {{"Ada", "ada\t@example.org"}, std::unexpected("email must not contain whitespace")},
        {{"Ada", "a\nb"}, std::unexpected("email must not contain <, > or line breaks")},
        {{"  ", " "}, AppProfile{"", ""}},
        {{" Ada\tKing ", " ada@example.org "}, AppProfile{"Ada\tKing", "ada@example.org"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validate_profile(c.input), c.expected)
            << c.input.fullName << " / " << c.input.email;
    }
}

TEST(ProfileTest, SharedIdentityTakesStoredFieldsOverGit) {
    test::TempDir data;
    test::ScopedEnv app_data("TW_APP_DATA", data.path().c_str());
    GitHome home("[user]\n\tname = Git Name\n\temail = git@example.org\n");
    // The data folder, the Git home and the stored profile are set before shared() is called, as
    // the expected result draws on all three.
    app_settings::set_profile(AppProfile{"  Ada  ", ""});
    const std::shared_ptr<AppIdentity> identity = shared();
    EXPECT_EQ(identity->get(), (AppProfile{"Ada", "git@example.org"}));
    // Compares pointers: a second call must give the same object, not an equal copy.
    EXPECT_EQ(shared(), identity);
}

TEST(ProfileTest, GetReturnsTheLastSetProfileAsAWhole) {
    AppIdentity identity("", "");
    identity.set(AppProfile{"Ada", "ada@example.org"});
    EXPECT_EQ(identity.get(), (AppProfile{"Ada", "ada@example.org"}));
}

}  // namespace
}  // namespace tw::desktop::identity
