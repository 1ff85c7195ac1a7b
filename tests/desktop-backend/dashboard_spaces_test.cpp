/*
 * Runs the space commands through dispatch, from creating and joining to updating and deleting,
 * and compares the answers with what lies on disk afterwards. A space is spread over several
 * stores under TW_APP_DATA: its entry in the registry, sync settings, a credential and a snapshot
 * looked up by the folder's path, and the app settings that name the meta space. The tests check
 * that these stores agree after a success and what is left of them after a failure. The spaces'
 * own folders lie in a separate temporary directory.
 */
#include "desktop-backend/dashboard_spaces.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop-services/app_settings.hpp"
#include "desktop-services/space_registry.hpp"
#include "desktop-services/sync/config.hpp"
#include "support/resource_tree.hpp"
#include "support/run_task.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::backend::dashboard {
namespace {

namespace fs = std::filesystem;
namespace space_registry = desktop::space_registry;
namespace sync_config = desktop::sync::config;

// Each test has its own data directory (registry, settings, sync files) and
// a folder for spaces; the Help entry's resources are configured once.
class SpaceCommands : public testing::Test {
  protected:
    void SetUp() override { (void)test::configured_resources(); }

    Outcome run(std::string command, const std::string& args) {
        return test::run_task(dispatch(std::move(command), Json::parse(args)));
    }
    Json ok(std::string command, const std::string& args) {
        auto outcome = run(std::move(command), args);
        EXPECT_TRUE(outcome) << outcome.error();
        return outcome ? *outcome : Json("failed");
    }
    std::string error(std::string command, const std::string& args) {
        auto outcome = run(std::move(command), args);
        EXPECT_FALSE(outcome) << outcome->dump();
        return outcome ? std::string() : outcome.error();
    }

    std::string path(std::string_view relative) const { return (work.path() / relative).string(); }
    // Makes the directory as well, where path only forms the text; a test uses path when the
    // command itself must create the folder or must find it missing.
    std::string folder(std::string_view relative) const {
        fs::create_directories(work.path() / relative);
        return path(relative);
    }
    // Uses the real command, which also creates a missing folder, and needs a path that is not
    // registered yet, since the id is read from the answer. The path is pasted into the JSON text
    // unescaped, so it must hold no quote or backslash.
    std::string registered(std::string_view relative) {
        auto created = ok("create_space",
                          R"({"entry":{"name":"s","folderPath":")" + path(relative) + R"("}})");
        return created["id"].get<std::string>();
    }
    // Counts what the registry stores. The Help entry that list_spaces adds is not part of it, so
    // a fresh data directory gives 0.
    std::size_t stored_spaces() const { return space_registry::load_registry().spaces.size(); }

    test::TempDir data;
    test::ScopedEnv env{"TW_APP_DATA", data.path().c_str()};
    test::TempDir work;
};

desktop::sync::types::StoredCredential token_credential(std::string token) {
    desktop::sync::types::StoredCredential credential;
    credential.method = "token";
    credential.token = std::move(token);
    return credential;
}

// A join request that passes every check but the one under test.
std::string join_args(const std::string& folder, std::string_view sync = {},
                      std::string_view credential = {}) {
    // An empty view picks the default, whose remote has a blank on both sides of the address:
    // JoinRefusals joins with it, so these blanks must not count against the request.
    const std::string s =
        sync.empty()
            ? R"({"enabled":true,"remoteUrl":" https://r.example ","authMethod":"browser"})"
            : std::string(sync);
    const std::string c = credential.empty()
                              ? R"({"method":"browser","token":"t","refreshToken":"r"})"
                              : std::string(credential);
    // JoinRefusals cuts off the first nine characters, {"entry":, to put another key in front, so
    // the text must keep this beginning.
    return R"({"entry":{"name":"j","folderPath":")" + folder + R"(","sync":)" + s +
           R"(,"credential":)" + c + "}}";
}

TEST_F(SpaceCommands, ListKeepsFolderSpacesAndHelp) {
    auto listed = ok("list_spaces", "null");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "builtin-help");

    // Written after the first listing, so the second must pick up a changed file. Of the three
    // entries "remote" has no folder and "one" is ephemeral; "two" stays, with Help behind it.
    data.write(
        "tarnwick/config.json",
        R"({"spaces":[{"id":"remote","name":"r","url":"https://x"},)"
        R"({"id":"one","name":"one","folderPath":"/a/one.md","ephemeral":{"entryFile":"one.md"}},)"
        R"({"id":"two","name":"two","folderPath":"/b"}]})");
    listed = ok("list_spaces", "{}");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["id"], "two");
    EXPECT_EQ(listed[1]["id"], "builtin-help");
}

TEST_F(SpaceCommands, CreateMakesTheFolderAndStoresSyncSettingsAndCredential) {
    // None of the three levels exists yet. The command gets this path with a slash at the end,
    // while the checks look up the settings and the credential without it.
    const auto target = path("deep/new/space");
    auto created =
        ok("create_space",
           R"({"entry":{"name":"Mine","folderPath":")" + target +
               R"(/","sync":{"enabled":true,"remoteUrl":"https://r","authMethod":"token"},)"
               R"("credential":{"method":"token","token":"secret"}}})");
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(created["folderPath"], target) << "the canonical path is registered";
    EXPECT_EQ(created["sync"]["enabled"], true) << "the registry mirrors the stored settings";
    EXPECT_EQ(sync_config::load_sync_config(target).remoteUrl, "https://r");
    auto credential = sync_config::load_auth_credential(target);
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->token, "secret");
    EXPECT_FALSE(created.contains("credential"));
}

TEST_F(SpaceCommands, CreateRefusesAFolderRegisteredUnderAnotherFormOfItsPath) {
    const auto real = folder("real");
    registered("real");
    fs::create_directory_symlink(real, path("link"));
    // A trailing slash, a symbolic link and a "./" inside the path all lead to the same directory,
    // so comparing the texts alone would let duplicates in.
    for (const auto& form : {real + "/", path("link"), path("./real")}) {
        EXPECT_EQ(error("create_space", R"({"entry":{"name":"x","folderPath":")" + form + R"("}})"),
                  "This folder is already registered as a space");
    }
    EXPECT_EQ(stored_spaces(), 1u);
}

TEST_F(SpaceCommands, CreateWithAPreparationOfTheWrongShapeRegistersNothing) {
    const auto target = path("fresh");
    const std::string entry = R"({"name":"x","folderPath":")" + target + R"("})";
    // An array is read by position and needs all seven values; the object below has a url, so the
    // first field found missing is credential.
    EXPECT_EQ(
        error("create_space", R"({"entry":)" + entry + R"(,"prepare":["a","b","c","d","e","f"]})"),
        "Invalid prepare: invalid length 6, expected struct Preparation with 7 elements");
    EXPECT_EQ(error("create_space", R"({"entry":)" + entry + R"(,"prepare":{"url":"u"}})"),
              "Invalid prepare: missing field `credential`");
    EXPECT_TRUE(fs::is_directory(target)) << "the folder stays";
    EXPECT_EQ(stored_spaces(), 0u);
}

TEST_F(SpaceCommands, CreateWithAPreparationSwitchesSyncOnOnlyWhenItSucceeds) {
    const std::string sync = R"({"enabled":true,"remoteUrl":"https://r","authMethod":"none"})";
    // The url carries a trailing slash that the sync settings lack, and the two still count as
    // equal.
    auto prepare = [](const std::string& folder, std::string_view strategy) {
        return R"({"url":"https://r/","credential":"","authMethod":"none","folderPath":")" +
               folder + R"(","strategy":")" + std::string(strategy) +
               R"(","spaceIgnore":"","syncIgnore":""})";
    };
    // merge: the baseline is forgotten, then sync is stored as requested.
    const auto merged = folder("merged");
    // The name is put together by hand and must agree with snapshot_path_for_space; if it did not,
    // the check that the snapshot is gone would pass without testing anything.
    data.write("sync/" + sync_config::hash_space_path(merged) + "_snapshot.json",
               R"({"files":{}})");
    auto created =
        ok("create_space", R"({"entry":{"name":"m","folderPath":")" + merged + R"(","sync":)" +
                               sync + R"(},"prepare":)" + prepare(merged, "merge") + "}");
    EXPECT_EQ(created["sync"]["enabled"], true);
    EXPECT_TRUE(sync_config::load_sync_config(merged).enabled);
    EXPECT_FALSE(fs::exists(desktop::sync::manager::snapshot_path_for_space(merged)));

    // A preparation that fails leaves the space registered with sync off.
    const auto pushed = folder("pushed");
    auto failed =
        error("create_space", R"({"entry":{"name":"p","folderPath":")" + pushed + R"(","sync":)" +
                                  sync + R"(},"prepare":)" + prepare(pushed, "push") + "}");
    EXPECT_TRUE(failed.starts_with("Sync preparation failed; sync remains disabled: ")) << failed;
    // A failed command returns no entry, so the space is looked up by its folder. Registry and
    // sync file must both say off, since they hold copies of the same settings.
    auto entry = space_registry::get_space_by_path(pushed);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->sync.enabled);
    EXPECT_FALSE(sync_config::load_sync_config(pushed).enabled);

    // A preparation that does not fit registers nothing.
    const auto other = folder("other");
    // Strategy names are compared with their letter case: "Merge" is not "merge". This check comes
    // before the registration, unlike the failure of the preparation itself above.
    EXPECT_EQ(
        error("create_space", R"({"entry":{"name":"o","folderPath":")" + other + R"(","sync":)" +
                                  sync + R"(},"prepare":)" + prepare(other, "Merge") + "}"),
        "Sync preparation does not match the intended space configuration");
    EXPECT_FALSE(space_registry::get_space_by_path(other));
}

TEST_F(SpaceCommands, CreateUndoesTheRegistrationWhenTheSettingsCannotBeStored) {
    data.write("credentials", "a file where the credential folder belongs");
    const auto target = folder("space");
    auto failed = error("create_space", R"({"entry":{"name":"x","folderPath":")" + target +
                                            R"(","credential":{"method":"token","token":"t"}}})");
    EXPECT_FALSE(failed.empty());
    EXPECT_EQ(stored_spaces(), 0u);
    // Sync settings are looked up by folder path, so a file left here would be picked up by a
    // later space in the same folder.
    EXPECT_FALSE(fs::exists(sync_config::sync_config_path(target)));
}

TEST_F(SpaceCommands, JoinRefusals) {
    const auto empty = folder("empty");
    const auto hidden = folder("hidden");
    work.write("hidden/.keep", "");
    work.write("file", "x");
    const auto taken = folder("taken");
    registered("taken");
    struct Case {
        std::string name;
        std::string args;
        std::string error;
    };
    // The cases spoil a request that would otherwise join. In the first, substr(9) drops {"entry":
    // so that "prepare":null can go in front; the key alone is enough for the refusal, even with
    // null. The folder "hidden" holds just .keep, which already makes it not empty, and "taken" is
    // empty but registered.
    const Case cases[] = {
        {"prepare given as null", R"({"prepare":null,"entry":)" + join_args(empty).substr(9),
         "Join does not accept sync preparation"},
        {"no sync", R"({"entry":{"name":"j","folderPath":")" + empty + R"("}})",
         "Sync is required to join a space"},
        {"no credential",
         R"({"entry":{"name":"j","folderPath":")" + empty +
             R"(","sync":{"enabled":true,"remoteUrl":"https://r","authMethod":"browser"}}})",
         "Browser sign-in is required to join a space"},
        {"token sign-in",
         join_args(empty, R"({"enabled":true,"remoteUrl":"https://r","authMethod":"token"})"),
         "Join requires a signed-in server space"},
        {"sync off",
         join_args(empty, R"({"enabled":false,"remoteUrl":"https://r","authMethod":"browser"})"),
         "Join requires a signed-in server space"},
        {"blank remote",
         join_args(empty, R"({"enabled":true,"remoteUrl":" \t","authMethod":"browser"})"),
         "Join requires a signed-in server space"},
        {"no refresh token", join_args(empty, {}, R"({"method":"browser","token":"t"})"),
         "Join requires a signed-in server space"},
        {"missing folder", join_args(path("missing")), "Choose an existing empty folder"},
        {"a file", join_args(path("file")), "Choose an existing empty folder"},
        {"hidden file only", join_args(hidden), "Choose an empty folder"},
        {"registered folder", join_args(taken), "This folder is already registered as a space"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error("join_space", c.args), c.error);
    }
    EXPECT_EQ(stored_spaces(), 1u);

    // Comes last because it registers "empty", which the cases above need unregistered.
    auto joined = ok("join_space", join_args(empty));
    EXPECT_EQ(joined["joinPending"], true);
    EXPECT_EQ(joined["sync"]["enabled"], true);
    EXPECT_EQ(sync_config::load_auth_credential(empty)->refreshToken, "r");
}

TEST_F(SpaceCommands, UpdateChangesWhatIsGiven) {
    EXPECT_EQ(error("update_space", R"({"id":"nope","updates":{}})"), "Space not found");

    const auto target = folder("s");
    const auto id = registered("s");
    // Whatever create_space stored is removed first, so a sync file found later in this test must
    // come from update_space.
    sync_config::delete_sync_config(target);
    EXPECT_EQ(ok("update_space", R"({"id":")" + id + R"(","updates":{"name":"Renamed"}})"), Json());
    EXPECT_EQ(space_registry::get_space(id)->name, "Renamed");
    EXPECT_FALSE(fs::exists(sync_config::sync_config_path(target))) << "no sync file touched";

    ASSERT_TRUE(sync_config::store_auth_credential(target, token_credential("old")));
    EXPECT_EQ(ok("update_space", R"({"id":")" + id + R"(","updates":{"clearCredential":true}})"),
              Json());
    EXPECT_FALSE(sync_config::load_auth_credential(target));
    EXPECT_TRUE(fs::exists(sync_config::sync_config_path(target)))
        << "rewritten with the current settings";
    EXPECT_EQ(space_registry::get_space(id)->name, "Renamed");

    // The array gives url, credential, method, folder, strategy and the two ignore texts in this
    // order. Without sync in the updates there is nothing to compare it with, so it is refused.
    EXPECT_EQ(
        error("update_space", R"({"id":")" + id + R"(","updates":{},"prepare":["u","","none",")" +
                                  target + R"(","merge","",""]})"),
        "Sync preparation requires the intended sync configuration");
    // Url, method and folder agree here, but the credential was cleared above, so "tok" has
    // nothing to match.
    EXPECT_EQ(
        error("update_space",
              R"({"id":")" + id +
                  R"(","updates":{"sync":{"enabled":true,"remoteUrl":"u","authMethod":"token"}},)"
                  R"("prepare":["u","tok","token",")" +
                  target + R"(","merge","",""]})"),
        "Sync preparation credential does not match the intended configuration")
        << "no credential is stored for the space";
}

TEST_F(SpaceCommands, DeleteRemovesTheEntryAndSyncFilesButNeverTheFolder) {
    EXPECT_EQ(error("delete_space", R"({"id":"builtin-help"})"), "Failed to delete space");
    EXPECT_EQ(error("delete_space", R"({"id":"nope"})"), "Space not found");

    const auto target = folder("s");
    work.write("s/page.md", "keep me");
    const auto id = registered("s");
    // Credential and snapshot are put in place directly, so that each kind of file exists and its
    // removal can be seen.
    ASSERT_TRUE(sync_config::store_auth_credential(target, token_credential("t")));
    data.write("sync/" + sync_config::hash_space_path(target) + "_snapshot.json",
               R"({"files":{}})");
    // Makes the space the meta space, so the deletion also has to clear an id kept in the app
    // settings.
    ok("set_meta_space", R"({"spaceId":")" + id + R"("})");

    EXPECT_EQ(ok("delete_space", R"({"id":")" + id + R"("})"), Json());
    EXPECT_FALSE(space_registry::get_space(id));
    EXPECT_FALSE(fs::exists(sync_config::sync_config_path(target)));
    EXPECT_FALSE(fs::exists(desktop::sync::manager::snapshot_path_for_space(target)));
    EXPECT_FALSE(sync_config::load_auth_credential(target));
    EXPECT_EQ(work.read("s/page.md"), "keep me");
    EXPECT_EQ(ok("get_meta_space_id", "null"), Json()) << "the meta space setting is cleared";
}

TEST_F(SpaceCommands, MetaSpaceIsSetAndCleared) {
    data.write("tarnwick/config.json",
               R"({"spaces":[{"id":"remote","name":"r","url":"https://x"}]})");
    EXPECT_EQ(error("set_meta_space", R"({"spaceId":"remote"})"),
              "Remote spaces cannot be used as a meta space");
    EXPECT_EQ(error("set_meta_space", R"({"spaceId":"nope"})"), "Space not found");
    EXPECT_EQ(ok("get_meta_space_id", "{}"), Json());

    folder("m");
    const auto id = registered("m");
    EXPECT_EQ(ok("set_meta_space", R"({"spaceId":")" + id + R"("})"), Json());
    EXPECT_EQ(ok("get_meta_space_id", "{}"), id);
    // The remote entry outlived the creation of "m", which changed the registry; if it were lost
    // the answer would be "Space not found".
    EXPECT_EQ(error("set_meta_space", R"({"spaceId":"remote"})"),
              "Remote spaces cannot be used as a meta space");
    EXPECT_EQ(ok("get_meta_space_id", "{}"), id) << "a refusal leaves the setting";
    EXPECT_EQ(ok("set_meta_space", R"({"spaceId":null})"), Json());
    EXPECT_EQ(ok("get_meta_space_id", "{}"), Json());
    // Set once more, so that the call without the key has something to clear.
    ok("set_meta_space", R"({"spaceId":")" + id + R"("})");
    EXPECT_EQ(ok("set_meta_space", "{}"), Json()) << "no key clears it too";
    EXPECT_FALSE(desktop::app_settings::get_meta_space_id());
}

TEST_F(SpaceCommands, CheckFolderAnswersTheFolderStatus) {
    // The helper only makes the directory and registers nothing, so alreadyRegistered stays false;
    // x.md makes it not empty.
    const auto target = folder("c");
    work.write("c/x.md", "x");
    auto status = ok("check_folder", R"({"path":")" + target + R"("})");
    EXPECT_EQ(status["exists"], true);
    EXPECT_EQ(status["empty"], false);
    EXPECT_EQ(status["alreadyRegistered"], false);
}

}  // namespace
}  // namespace tw::backend::dashboard
