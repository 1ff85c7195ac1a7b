#include "desktop-services/sync/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "server-common/revision.hpp"
#include "support/log_capture.hpp"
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
