/*
 * Checks how changed sync settings are applied to a space. Three pieces of state are touched in a
 * fixed order: the credential, then the baseline with its pending deletions, and last the
 * configuration file. The tests keep them in a temporary data folder and read them back from disk.
 * To make one step fail they put a file where a folder is needed, or a folder where the file
 * belongs, and then look at which steps had already happened.
 */
#include "desktop-services/space_reconfigure.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop-services/sync/config.hpp"
#include "support/run_task.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::space_reconfigure {
namespace {

namespace fs = std::filesystem;
namespace config = sync::config;

class Reconfigure : public testing::Test {
  protected:
    // This path is the key to the stored state: its hash names the configuration file, and the
    // credential and baseline are looked up by it too.
    Reconfigure() { entry.folderPath = "/spaces/notes"; }

    // A baseline holding one local deletion not yet passed to the remote.
    void write_baseline_with_pending_delete() const {
        sync::types::SyncSnapshot snapshot;
        snapshot.deletedPaths.insert("gone.md");
        // A fatal assertion leaves just this helper; the calling test goes on and fails at its own
        // checks.
        ASSERT_TRUE(sync::manager::save_snapshot_to_path(
            sync::manager::snapshot_path_for_space(entry.folderPath), snapshot));
    }
    // Loads the baseline from disk again, so it shows what was stored and not a copy in memory.
    bool pending_delete_kept() const {
        return sync::manager::load_snapshot_from_path(
                   sync::manager::snapshot_path_for_space(entry.folderPath))
            .deletedPaths.contains("gone.md");
    }

    // Declared before the variable that takes its path: built first and destroyed last, so the
    // variable does not outlive the folder it points to.
    test::TempDir data;
    test::ScopedEnv env{"TW_APP_DATA", data.path().c_str()};
    SpaceEntry entry;
};

sync::types::StoredCredential token(std::string value) {
    sync::types::StoredCredential credential;
    credential.method = "token";
    credential.token = std::move(value);
    return credential;
}

TEST_F(Reconfigure, CredentialIsStoredOrClearedAndTheFileWrittenWhole) {
    SyncChange change;
    change.sync.enabled = true;
    change.sync.remoteUrl = "https://r";
    change.credential = token("t");
    change.clear_credential = true;
    auto written = apply(entry, change);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, change.sync);
    EXPECT_EQ(config::load_auth_credential(entry.folderPath), token("t"))
        << "a given credential wins over the clear flag";
    // The exact text: two-space indent and no line end after the last brace. An empty authMethod
    // is written, while the user name and ignore list, unset here, are left out.
    EXPECT_EQ(
        data.read("sync/" + config::hash_space_path(entry.folderPath) + ".json"),
        "{\n  \"enabled\": true,\n  \"remoteUrl\": \"https://r\",\n  \"authMethod\": \"\"\n}");

    // The clear flag is still set from above, so with the credential gone this second call removes
    // the stored one.
    change.credential.reset();
    ASSERT_TRUE(apply(entry, change));
    EXPECT_FALSE(config::load_auth_credential(entry.folderPath));
}

TEST_F(Reconfigure, PendingDeletionsAreForgottenOnlyWhenSyncIsOff) {
    write_baseline_with_pending_delete();
    SyncChange on;
    on.sync.enabled = true;
    ASSERT_TRUE(apply(entry, on));
    EXPECT_TRUE(pending_delete_kept());

    // A default change has sync switched off, which is what drops the pending deletion.
    SyncChange off;
    ASSERT_TRUE(test::run_task(persist_stopped(entry, off)));
    EXPECT_FALSE(pending_delete_kept());
}

TEST_F(Reconfigure, ACredentialThatCannotBeStoredChangesNothingElse) {
    // A plain file under the folder's name makes storing a credential fail.
    data.write("credentials", "a file where the credential folder belongs");
    write_baseline_with_pending_delete();
    SyncChange change;
    change.credential = token("t");
    auto written = apply(entry, change);
    ASSERT_FALSE(written);
    EXPECT_FALSE(fs::exists(config::sync_config_path(entry.folderPath)));
    // Sync is off in this change, so a later step would have dropped the deletion. That it is
    // still there shows that the credential comes first and its failure ends the call.
    EXPECT_TRUE(pending_delete_kept());
}

TEST_F(Reconfigure, AnUnwritableConfigurationFolderIsReported) {
    data.write("sync", "a file where the sync folder belongs");
    // No credential is given, so the call gets as far as the configuration file, as the "writing "
    // prefix shows.
    auto written = apply(entry, SyncChange{});
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("writing ")) << written.error();
}

TEST_F(Reconfigure, StepsBeforeAFailedConfigurationWriteHaveHappened) {
    // The configuration file is written last: when it cannot be written, the
    // credential and the baseline already hold their new state, and the error
    // says so, so the caller never mirrors settings that are not on disk.
    struct Case {
        std::string name;
        bool enabled;
        std::optional<sync::types::StoredCredential> credential;
        bool clear;
        std::optional<sync::types::StoredCredential> stored_after;
        bool pending_kept;
    };
    // The stored credential follows the second and third settings: a new one replaces "old", the
    // clear flag removes it, neither leaves it. Whether the deletion is kept depends on sync being
    // on and nothing else.
    const Case cases[] = {
        {"new credential, sync on", true, token("new"), false, token("new"), true},
        {"new credential, sync off", false, token("new"), false, token("new"), false},
        {"cleared credential, sync off", false, std::nullopt, true, std::nullopt, false},
        {"credential untouched, sync on", true, std::nullopt, false, token("old"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are set up anew in each round, because the round before leaves its changed
        // credential and baseline behind.
        ASSERT_TRUE(config::store_auth_credential(entry.folderPath, token("old")));
        write_baseline_with_pending_delete();
        // A folder at the file's own path makes just the final write fail; the folder above it
        // stays usable.
        fs::create_directories(config::sync_config_path(entry.folderPath));
        SyncChange change;
        change.sync.enabled = c.enabled;
        change.credential = c.credential;
        change.clear_credential = c.clear;
        auto written = apply(entry, change);
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().starts_with("writing ")) << written.error();
        EXPECT_EQ(config::load_auth_credential(entry.folderPath), c.stored_after);
        EXPECT_EQ(pending_delete_kept(), c.pending_kept);
        fs::remove(config::sync_config_path(entry.folderPath));
    }
}

}  // namespace
}  // namespace tw::desktop::space_reconfigure
