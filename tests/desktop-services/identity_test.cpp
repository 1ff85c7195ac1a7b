#include "desktop-services/identity.hpp"

#include <gtest/gtest.h>

namespace tw::desktop {
namespace {

using server::auth::UserProfile;

TEST(AppIdentityTest, ResolveCopiesUserAndTrimsStoredFields) {
    AppIdentity identity("  Ada Lovelace ", "\tada@example.org\n");
    EXPECT_EQ(identity.resolve(std::nullopt),
              (UserProfile{std::nullopt, "Ada Lovelace", "ada@example.org"}));
    EXPECT_EQ(identity.resolve(" u1 "), (UserProfile{" u1 ", "Ada Lovelace", "ada@example.org"}));
}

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
