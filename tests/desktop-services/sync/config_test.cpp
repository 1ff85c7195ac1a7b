#include "desktop-services/sync/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "server-common/crypto.hpp"
#include "server-common/revision.hpp"
#include "support/log_capture.hpp"
#include "support/memory_secret_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::sync {
namespace {

class SyncFiles : public testing::Test {
  protected:
    test::TempDir data;
    test::ScopedEnv env{"TW_APP_DATA", data.path().c_str()};
};

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST(RemoteIdentity, LowersSchemeAndHostOnly) {
    struct Case {
        const char* url;
        const char* identity;
    };
    const Case cases[] = {
        {"https://Notes.Example.COM/Team/Space/", "https://notes.example.com/Team/Space"},
        {"  HTTP://Host:8080  ", "http://host:8080"},
        {"https://host///", "https://host"},
        {"Host.Example/Path", "host.example/path"},
        {"", ""},
        {" \t", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(config::remote_identity(c.url), c.identity) << c.url;
}

TEST_F(SyncFiles, FilesAreNamedByTheHashOfThePathText) {
    EXPECT_EQ(config::hash_space_path("/a"), common::sha256_hex("/a"));
    EXPECT_EQ(config::sync_config_path("/a"),
              data.path() / "sync" / (common::sha256_hex("/a") + ".json"));
    EXPECT_NE(config::sync_config_path("/a"), config::sync_config_path("/a/"));
    EXPECT_EQ(manager::snapshot_path_for_space("/a"),
              data.path() / "sync" / (common::sha256_hex("/a") + "_snapshot.json"));
    EXPECT_EQ(config::credential_path("/a"),
              data.path() / "credentials" / (common::sha256_hex("/a") + ".json"));
}

TEST_F(SyncFiles, SyncConfigFileFallsBackToTheDefault) {
    EXPECT_EQ(config::load_sync_config("/a"), types::SyncConfig{});
    types::SyncConfig config{.enabled = true,
                             .remoteUrl = "https://r",
                             .authMethod = "token",
                             .username = "",
                             .ignore = ""};
    ASSERT_TRUE(config::save_sync_config("/a", config));
    EXPECT_EQ(
        data.read("sync/" + common::sha256_hex("/a") + ".json"),
        "{\n  \"enabled\": true,\n  \"remoteUrl\": \"https://r\",\n  \"authMethod\": \"token\"\n}");
    EXPECT_EQ(config::load_sync_config("/a"), config);
    EXPECT_EQ(config::load_sync_config("/a/"), types::SyncConfig{});
    data.write("sync/" + common::sha256_hex("/a") + ".json", "{\"enabled\":true");
    EXPECT_EQ(config::load_sync_config("/a"), types::SyncConfig{});
    config::delete_sync_config("/a");
    EXPECT_FALSE(data.exists("sync/" + common::sha256_hex("/a") + ".json"));
    config::delete_sync_config("/never");  // nothing to remove is fine
}

TEST_F(SyncFiles, CredentialsArePrivateAndBareTokensStillRead) {
    EXPECT_EQ(config::load_auth_credential("/a"), std::nullopt);
    types::StoredCredential credential;
    credential.method = "password";
    credential.username = "ann";
    credential.password = "secret";
    ASSERT_TRUE(config::store_auth_credential("/a", credential));
    EXPECT_EQ(config::load_auth_credential("/a"), credential);
    EXPECT_EQ(config::load_credential("/a"),
              R"({"method":"password","username":"ann","password":"secret"})");
    EXPECT_EQ(mode_of(data.path() / "credentials"), 0700u);
    EXPECT_EQ(mode_of(config::credential_path("/a")), 0600u);

    data.write("credentials/" + common::sha256_hex("/b") + ".json", "raw-token-text");
    auto bare = config::load_auth_credential("/b");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->method, "token");
    EXPECT_EQ(bare->token, "raw-token-text");

    ASSERT_TRUE(config::delete_credential("/a"));
    EXPECT_EQ(config::load_credential("/a"), std::nullopt);
    EXPECT_TRUE(config::delete_credential("/a"));
}

types::StoredCredential password_credential() {
    types::StoredCredential credential;
    credential.method = "password";
    credential.username = "ann";
    credential.password = "pa55-word";
    return credential;
}

std::string credential_file(std::string_view folder) {
    return "credentials/" + common::sha256_hex(folder) + ".json";
}

TEST_F(SyncFiles, CredentialFilesHoldOnlyTheEncryptedLine) {
    ASSERT_TRUE(config::store_auth_credential("/a", password_credential()));
    const std::string bytes = data.read(credential_file("/a"));
    EXPECT_EQ(bytes.find("pa55-word"), std::string::npos);
    EXPECT_EQ(bytes.find("ann"), std::string::npos);
    auto key = common::crypto::load_or_create_key(data.path() / "tarnwick");
    ASSERT_TRUE(key);
    EXPECT_EQ(common::crypto::decrypt_with_key(*key, bytes),
              R"({"method":"password","username":"ann","password":"pa55-word"})");
    EXPECT_EQ(config::load_auth_credential("/a"), password_credential());
    EXPECT_EQ(mode_of(config::credential_path("/a")), 0600u);
}

TEST_F(SyncFiles, DamagedCredentialsAreNoCredentialAndPlainTokensStillRead) {
    auto key = common::crypto::load_or_create_key(data.path() / "tarnwick");
    ASSERT_TRUE(key);
    const std::string record = R"({"method":"password","username":"ann","password":"pa55-word"})";
    const std::string line = *common::crypto::encrypt_with_key(*key, record);
    common::crypto::Key other_key{};
    other_key[0] = 1;
    std::string altered = line;
    altered[altered.size() - 2] = altered[altered.size() - 2] == 'A' ? 'B' : 'A';

    types::StoredCredential token;
    token.method = "token";
    struct Case {
        const char* label;
        std::string stored;
        std::optional<std::string> token;  // none: no credential
    };
    const Case cases[] = {
        {"JSON record cut short", record.substr(0, record.size() - 6), std::nullopt},
        {"JSON record without a method", R"({"username":"ann","password":"pa55-word"})",
         std::nullopt},
        {"JSON after white space, cut short", "\n  {\"method\":\"tok", std::nullopt},
        {"encrypted line cut short", line.substr(0, line.size() - 7), std::nullopt},
        {"encrypted line cut inside the tag", line.substr(0, 20), std::nullopt},
        {"encrypted line altered", altered, std::nullopt},
        {"encrypted under another key", *common::crypto::encrypt_with_key(other_key, record),
         std::nullopt},
        {"plain token with its line break", "raw-token-text\n", "raw-token-text\n"},
        {"plain token with a colon", "user:abc", "user:abc"},
    };
    for (const Case& c : cases) {
        data.write(credential_file("/c"), c.stored);
        auto loaded = config::load_auth_credential("/c");
        if (!c.token) {
            EXPECT_EQ(loaded, std::nullopt) << c.label;
            continue;
        }
        token.token = *c.token;
        EXPECT_EQ(loaded, token) << c.label;
    }
    data.write(credential_file("/c"), line + "\n");
    EXPECT_EQ(config::load_auth_credential("/c"), password_credential()) << "line break after";
}

TEST_F(SyncFiles, PlainLegacyFilesAreReadAndEncryptedByTheNextStore) {
    const std::string legacy = R"({"method":"password","username":"ann","password":"pa55-word"})";
    data.write(credential_file("/a"), legacy);
    EXPECT_EQ(config::load_auth_credential("/a"), password_credential());
    EXPECT_EQ(data.read(credential_file("/a")), legacy) << "reading rewrites nothing";
    ASSERT_TRUE(config::store_auth_credential("/a", password_credential()));
    EXPECT_EQ(data.read(credential_file("/a")).find("pa55-word"), std::string::npos);
    EXPECT_EQ(config::load_auth_credential("/a"), password_credential());
}

TEST_F(SyncFiles, WithoutAUsableKeyTheCredentialIsStoredPlainAndPrivate) {
    data.write("tarnwick/key", std::string(31, 'k'));  // wrong length: never replaced
    test::LogCapture log;
    ASSERT_TRUE(config::store_auth_credential("/a", password_credential()));
    EXPECT_EQ(data.read(credential_file("/a")),
              R"({"method":"password","username":"ann","password":"pa55-word"})");
    EXPECT_EQ(mode_of(config::credential_path("/a")), 0600u);
    EXPECT_NE(log.text().find("unencrypted"), std::string::npos);
    EXPECT_EQ(log.text().find("pa55-word"), std::string::npos);
    EXPECT_EQ(config::load_auth_credential("/a"), password_credential());
    EXPECT_EQ(data.read("tarnwick/key"), std::string(31, 'k'));
}

TEST(SyncCredentialStore, WithoutAppDataTheCredentialStoreIsUsed) {
    test::ScopedEnv env{"TW_APP_DATA", ""};
    test::MemorySecretStore store;
    const std::string stable = "tarnwick-sync/space-" + common::sha256_hex("/a");
    const std::string legacy = "tarnwick-sync/space-" + config::legacy_keyring_key("/a");

    store.put("tarnwick-sync", "space-" + config::legacy_keyring_key("/a"), "old-token");
    test::LogCapture log;
    EXPECT_EQ(config::load_credential("/a", store), "old-token");
    EXPECT_EQ(store.items(), (std::map<std::string, std::string>{{stable, "old-token"}}));
    EXPECT_NE(log.text().find("[sync] Migrated keyring credential to stable key"),
              std::string::npos);
    EXPECT_EQ(config::load_credential("/a", store), "old-token");

    ASSERT_TRUE(config::store_auth_credential("/a", password_credential(), store));
    EXPECT_EQ(config::load_auth_credential("/a", store), password_credential());
    store.put("tarnwick-sync", "space-" + config::legacy_keyring_key("/a"), "x");
    EXPECT_TRUE(config::delete_credential("/a", store));
    EXPECT_TRUE(store.items().empty());

    // A legacy secret that cannot be copied stays where it is and still answers.
    store.put("tarnwick-sync", "space-" + config::legacy_keyring_key("/a"), "old-token");
    store.refuse_writes = true;
    EXPECT_EQ(config::load_credential("/a", store), "old-token");
    EXPECT_EQ(store.items(), (std::map<std::string, std::string>{{legacy, "old-token"}}));
    auto refused = config::store_credential("/a", "t", store);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "store is locked");

    // This platform has no store of its own.
    auto unavailable = config::store_auth_credential("/a", password_credential());
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error(), "credential store unavailable on this platform");
    EXPECT_EQ(config::load_credential("/a"), std::nullopt);
}

TEST(SyncCredentialStore, LegacyAccountKeysAreUnpaddedSipHash) {
    struct Case {
        const char* path;
        const char* key;
    };
    const Case cases[] = {
        {"/a", "4d5e0570f59b4e45"},
        {"", "30406ea523c53def"},
        {"/Users/ann/Notes/My Space", "92aaf2654334eb5d"},
    };
    for (const Case& c : cases) EXPECT_EQ(config::legacy_keyring_key(c.path), c.key) << c.path;
}

TEST_F(SyncFiles, BaselineRoundTripsAndBrokenFilesReadEmpty) {
    const auto path = manager::snapshot_path_for_space("/a");
    EXPECT_EQ(manager::load_snapshot_from_path(path), types::SyncSnapshot{});
    types::SyncSnapshot snapshot;
    snapshot.files["a.md"] = {1, 2};
    snapshot.deletedPaths = {"x.md", "y.md"};
    snapshot.remoteIdentity = "https://r";
    ASSERT_TRUE(manager::save_snapshot_to_path(path, snapshot));
    EXPECT_EQ(manager::load_snapshot_from_path(path), snapshot);

    test::LogCapture log;
    config::clear_pending_deletes("/a");
    EXPECT_NE(log.text().find(
                  "[sync] Sync disabled with 2 un-propagated local deletion(s); forgetting them so "
                  "re-enabling compares instead of deleting"),
              std::string::npos);
    auto cleared = manager::load_snapshot_from_path(path);
    EXPECT_TRUE(cleared.deletedPaths.empty());
    EXPECT_EQ(cleared.files, snapshot.files);

    data.write("sync/" + common::sha256_hex("/a") + "_snapshot.json", "{\"files\":{\"a\":[1]}}");
    EXPECT_EQ(manager::load_snapshot_from_path(path), types::SyncSnapshot{});
    EXPECT_NE(log.text().find("[sync] Ignoring the invalid sync baseline"), std::string::npos);
    config::delete_snapshot("/a");
    EXPECT_FALSE(std::filesystem::exists(path));
    config::clear_pending_deletes("/a");  // no baseline: nothing created
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SyncFiles, BaselineIdentityIsStampedKeptOrDiscarded) {
    using Kind = config::IdentityReconcile::Kind;
    const auto path = manager::snapshot_path_for_space("/a");
    types::SyncConfig remote{.enabled = true,
                             .remoteUrl = "https://R.example/",
                             .authMethod = "",
                             .username = "",
                             .ignore = ""};

    auto stamped = config::reconcile_snapshot_identity_at(path, remote);
    EXPECT_EQ(stamped.kind, Kind::Stamped);
    EXPECT_EQ(manager::load_snapshot_from_path(path).remoteIdentity, "https://r.example");

    types::SyncSnapshot known;
    known.files["a.md"] = {1, 2};
    ASSERT_TRUE(manager::save_snapshot_to_path(path, known));
    EXPECT_EQ(config::reconcile_snapshot_identity_at(path, remote).kind, Kind::Stamped);
    EXPECT_EQ(manager::load_snapshot_from_path(path).files, known.files);

    EXPECT_EQ(config::reconcile_snapshot_identity_at(path, remote).kind, Kind::Unchanged);

    remote.remoteUrl = "https://other.example";
    auto discarded = config::reconcile_snapshot_identity_at(path, remote);
    EXPECT_EQ(discarded.kind, Kind::Discarded);
    EXPECT_EQ(discarded.previous, "https://r.example");
    auto fresh = manager::load_snapshot_from_path(path);
    EXPECT_TRUE(fresh.files.empty());
    EXPECT_EQ(fresh.remoteIdentity, "https://other.example");
}

}  // namespace
}  // namespace tw::desktop::sync
