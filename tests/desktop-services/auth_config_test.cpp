/*
 * Checks how a space gets its access token: it is stored encrypted in the space's registry entry,
 * decrypted on later calls and made anew when the stored text cannot be used. Key file and
 * registry live in a temporary directory named by TW_APP_DATA. Two tests pass the key in, and the
 * others leave it to the process.
 */
#include "desktop-services/auth_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop-services/space_registry.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::auth_config {
namespace {

namespace crypto = common::crypto;

class LocalTokenTest : public testing::Test {
  protected:
    test::TempDir data;
    test::ScopedEnv env{"TW_APP_DATA", data.path().c_str()};

    // Returns an empty id on failure. The check is EXPECT because gtest's ASSERT forms cannot be
    // used in a function that returns a value.
    std::string add_space(const std::string& name) {
        NewSpace request;
        request.name = name;
        request.folderPath = (data.path() / name).string();
        auto created = space_registry::create_space(request);
        EXPECT_TRUE(created) << created.error();
        return created ? created->id : "";
    }
    std::filesystem::path key_dir() const { return data.path() / "tarnwick"; }
    // Goes back to the key directory on each call, which lets a test act like a process that has
    // just started.
    crypto::Key load_key() const {
        auto key = crypto::load_or_create_key(key_dir());
        EXPECT_TRUE(key);
        return *key;
    }
    std::filesystem::file_time_type registry_mtime() const {
        return std::filesystem::last_write_time(key_dir() / "config.json");
    }
};

TEST_F(LocalTokenTest, StoredTokenSurvivesARestartWithoutRewritingTheRegistry) {
    const std::string id = add_space("Notes");
    const std::string first = *ensure_space_token_with_key(id, load_key());
    EXPECT_EQ(first.size(), 36u);
    auto entry = space_registry::get_space(id);
    EXPECT_EQ(entry->auth.method, "token");
    // Two colons mean three parts, and the plain token must not appear in the text.
    EXPECT_EQ(std::count(entry->auth.encryptedToken.begin(), entry->auth.encryptedToken.end(), ':'),
              2);
    EXPECT_EQ(entry->auth.encryptedToken.find(first), std::string::npos);

    // Taken after the first call, which had to store the token. From here on a changed time would
    // reveal a needless save.
    const auto before = registry_mtime();
    // A later process loads the same key file again.
    EXPECT_EQ(*ensure_space_token_with_key(id, load_key()), first);
    EXPECT_EQ(registry_mtime(), before);
}

TEST_F(LocalTokenTest, UnreadableStoredTokenIsRegenerated) {
    // Each case plants one auth state and expects a new token in its place. Only text that fails
    // to decrypt is logged; empty text just means there is no token yet.
    struct Case {
        const char* label;
        const char* method;
        const char* encrypted;  // nullptr: encrypt a token under another key
        bool warns;
    };
    const Case cases[] = {
        {"no method", "", "", false},
        {"token method without text", "token", "", false},
        {"damaged text", "token", "not:base64:!", true},
        {"other key (key file replaced)", "token", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string id = add_space(c.label);
        // Differs from the key in the key file, so text encrypted with it is well formed but
        // cannot be decrypted.
        crypto::Key other{};
        other.fill(7);
        const std::string stored =
            c.encrypted ? c.encrypted : *crypto::encrypt_with_key(other, "old-token");
        space_registry::set_space_auth(id, c.method, stored);

        // Created anew for each case, so a warning from an earlier one cannot count.
        test::LogCapture log;
        auto token = ensure_space_token_with_key(id, load_key());
        ASSERT_TRUE(token);
        EXPECT_EQ(token->size(), 36u);
        EXPECT_NE(*token, "old-token");
        const bool warned = log.text().find("[auth] Failed to decrypt stored token for space " +
                                            id + " (") != std::string::npos;
        EXPECT_EQ(warned, c.warns);
        auto entry = space_registry::get_space(id);
        EXPECT_EQ(entry->auth.method, "token");
        // Proves that the replacement was stored under the current key and is the same token the
        // caller received.
        EXPECT_EQ(*crypto::decrypt_with_key(load_key(), entry->auth.encryptedToken), *token);
    }
}

TEST_F(LocalTokenTest, UnknownSpaceIsAnError) {
    auto token = ensure_space_token("no-such-id");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind(), EnsureTokenError::Kind::SpaceNotFound);
    EXPECT_EQ(token.error().message(), "space not found: no-such-id");
}

TEST_F(LocalTokenTest, ProcessKeyComesFromTheKeyFile) {
    const std::string id = add_space("Notes");
    const std::string token = *ensure_space_token(id);
    // No key was passed in, so the process's own must equal the one on disk, or a later process
    // could not decrypt the token.
    EXPECT_EQ(cached_key(), load_key());
    EXPECT_EQ(*ensure_space_token(id), token);
}

}  // namespace
}  // namespace tw::desktop::auth_config
