/*
 * Sends dashboard settings commands through dispatch as JSON text and checks both the answer and
 * what the command left behind: the settings file, the shared identity, the shared search service
 * and the library pages. The fixture gives each test its own data and home directory by way of
 * environment variables, so stored settings start empty. The search service and the libraries are
 * shared objects of the process and outlive a test; the search tests therefore switch the service
 * off before they look at it.
 */
#include "desktop-backend/dashboard_settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "desktop-services/app_settings.hpp"
#include "desktop-services/brisel_libraries.hpp"
#include "desktop-services/identity.hpp"
#include "desktop-services/semantic_search/service.hpp"
#include "support/resource_tree.hpp"
#include "support/run_task.hpp"
#include "support/scoped_env.hpp"
#include "support/shared_search.hpp"
#include "support/temp_dir.hpp"

namespace tw::backend::dashboard {
namespace {

namespace app_settings = desktop::app_settings;

// A fresh data directory and a home directory whose git configuration names
// "Git User" <git@example.org>.
class SettingsCommands : public testing::Test {
  protected:
    void SetUp() override {
        (void)test::configured_resources();
        // The search service of this process fetches its model from a hub
        // that refuses at once, never from the public one.
        desktop::semantic_search::SharedOptions search;
        search.model_files = desktop::semantic_search::ModelFiles(
            "http://127.0.0.1:9", desktop::semantic_search::pinned_digests());
        (void)desktop::semantic_search::configure_shared(std::move(search));
        home.write(".gitconfig", "[user]\n\tname = Git User\n\temail = git@example.org\n");
    }

    Outcome run(std::string command, const std::string& args = "null") {
        return test::run_task(dispatch(std::move(command), Json::parse(args)));
    }
    // The value is returned, so a fatal ASSERT cannot be used here; after a failure the string
    // "failed" goes back instead, and the test runs on without reading a value that is not there.
    Json ok(std::string command, const std::string& args = "null") {
        auto outcome = run(std::move(command), args);
        EXPECT_TRUE(outcome) << outcome.error();
        return outcome ? *outcome : Json("failed");
    }
    std::string error(std::string command, const std::string& args) {
        auto outcome = run(std::move(command), args);
        EXPECT_FALSE(outcome) << outcome->dump();
        return outcome ? std::string() : outcome.error();
    }

    // Each directory stands before the variable that takes its path, because members are built in
    // this order and destroyed in reverse.
    test::TempDir data;
    test::ScopedEnv data_env{"TW_APP_DATA", data.path().c_str()};
    test::TempDir home;
    test::ScopedEnv home_env{"HOME", home.path().c_str()};
    // Git can also take user settings from these places or from the system-wide file, and a
    // developer's own name there would change the identity the tests expect.
    test::ScopedEnv xdg_env{"XDG_CONFIG_HOME", nullptr};
    test::ScopedEnv git_global{"GIT_CONFIG_GLOBAL", nullptr};
    test::ScopedEnv git_nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
};

TEST_F(SettingsCommands, ReadingCommandsOnAFreshDataDirectory) {
    EXPECT_EQ(ok("get_profile_settings"), Json::parse(R"({"fullName":"","email":""})"));
    EXPECT_EQ(
        ok("get_app_settings"),
        Json::parse(
            R"({"clientId":"","semanticSearchEnabled":false,"profile":{"fullName":"","email":""}})"));
    EXPECT_EQ(ok("detect_git_identity"),
              Json::parse(R"({"fullName":"Git User","email":"git@example.org"})"));
    EXPECT_FALSE(data.exists("app_settings.json")) << "reading stores nothing";

    // Has to follow the file check: this command creates the id and stores it, after which a
    // settings file exists.
    const Json id = ok("get_client_id");
    ASSERT_TRUE(id.is_string());
    EXPECT_EQ(id.get<std::string>().size(), 36u);
    EXPECT_EQ(ok("get_client_id"), id);
    EXPECT_EQ(ok("get_app_settings")["clientId"], id) << "created once and stored";
}

TEST_F(SettingsCommands, ProfileIsCleanedStoredAndBecomesTheIdentity) {
    EXPECT_EQ(ok("set_profile_settings", R"({"profile":{"fullName":"  Ann  ","email":""}})"),
              Json());
    // The name is trimmed, but the blank email is stored blank; git's value is filled in only for
    // the identity below.
    EXPECT_EQ(ok("get_profile_settings"), Json::parse(R"({"fullName":"Ann","email":""})"));
    EXPECT_EQ(desktop::identity::shared()->get(),
              (desktop::AppProfile{.fullName = "Ann", .email = "git@example.org"}))
        << "a blank field falls back to git's value";

    // An empty object replaces the whole profile, so "Ann" is gone and both parts of the identity
    // come from git.
    EXPECT_EQ(ok("set_profile_settings", R"({"profile":{}})"), Json());
    EXPECT_EQ(desktop::identity::shared()->get(),
              (desktop::AppProfile{.fullName = "Git User", .email = "git@example.org"}));

    // The arguments have the right shape, so the refusal must come from the check of the email
    // itself and not from the argument reader, whose errors begin with "Invalid " as in the search
    // test below.
    const auto refused =
        error("set_profile_settings", R"({"profile":{"fullName":"B","email":"a b@x"}})");
    EXPECT_FALSE(refused.starts_with("Invalid ")) << refused;
    EXPECT_EQ(app_settings::load_settings().profile, desktop::AppProfile{}) << "nothing stored";
}

TEST_F(SettingsCommands, SearchSwitchStoresTheSettingAndDrivesServiceAndLibraryPages) {
    auto service = desktop::semantic_search::shared();
    auto libraries = desktop::brisel_libraries::shared();
    service->set_enabled(false);
    libraries->set_enabled(false);
    const std::string off =
        R"({"revision":0,"enabled":false,"phase":"disabled","completedPages":0,"totalPages":0,"error":null})";
    // Switched on, the service moves through its phases on its own worker:
    // each answer is a status record of a switched-on service.
    const auto on = [](const Json& status) {
        return status.size() == 6 && status["enabled"] == true && status["revision"] == 0 &&
               status["phase"].is_string();
    };
    EXPECT_EQ(error("set_semantic_search_enabled", R"({"enabled":"true"})"),
              "Invalid enabled: invalid type: string \"true\", expected a boolean");
    EXPECT_FALSE(data.exists("app_settings.json"));
    EXPECT_EQ(ok("get_semantic_search_status").dump(), Json::parse(off).dump());
    EXPECT_EQ(error("rebuild_semantic_search_indexes", "{}"), "Enable semantic search first");
    EXPECT_EQ(error("redownload_semantic_search_model", "{}"), "Enable semantic search first");

    EXPECT_TRUE(on(ok("set_semantic_search_enabled", R"({"enabled":true})")));
    EXPECT_TRUE(app_settings::load_settings().semanticSearchEnabled);
    EXPECT_FALSE(libraries->fetch_file_list()->empty()) << "the search pages are shown";
    EXPECT_TRUE(on(ok("set_semantic_search_enabled", R"({"enabled":true})")))
        << "the same value again";
    EXPECT_TRUE(on(ok("rebuild_semantic_search_indexes")));
    EXPECT_TRUE(on(ok("redownload_semantic_search_model")));

    // Pages that drifted from the setting are brought back in line even when
    // the service already agrees.
    libraries->set_enabled(true);
    service->set_enabled(false);
    // The stored setting is still true here, the service is off and the pages are on. The command
    // has to store false and empty the pages although the service itself has nothing to change.
    EXPECT_EQ(ok("set_semantic_search_enabled", R"({"enabled":false})").dump(),
              Json::parse(off).dump());
    EXPECT_TRUE(libraries->fetch_file_list()->empty());
    EXPECT_FALSE(app_settings::load_settings().semanticSearchEnabled);
}

TEST_F(SettingsCommands, SettersThatCannotSaveAnswerTheErrorAndChangeNothing) {
    EXPECT_EQ(ok("set_profile_settings", R"({"profile":{"fullName":"Ann","email":"a@x"}})"),
              Json());
    const desktop::AppProfile before = desktop::identity::shared()->get();
    data.write("blocker", "");
    // The data directory now lies beneath a regular file, so it cannot be created and a save fails
    // with ENOTDIR, number 20. This variable hides the fixture's value until the test ends.
    test::ScopedEnv unwritable{"TW_APP_DATA", (data.path() / "blocker" / "sub").c_str()};
    EXPECT_EQ(error("set_profile_settings", R"({"profile":{"fullName":"Bob","email":"b@x"}})"),
              "Not a directory (os error 20)");
    EXPECT_EQ(desktop::identity::shared()->get(), before)
        << "open spaces never show a profile that was not stored";
    EXPECT_EQ(error("set_meta_space", R"({"spaceId":null})"), "Not a directory (os error 20)");
}

TEST_F(SettingsCommands, SearchSwitchThatCannotBeSavedChangesNothing) {
    auto service = desktop::semantic_search::shared();
    service->set_enabled(false);
    data.write("app_settings.json.blocker", "");
    test::ScopedEnv unwritable{"TW_APP_DATA",
                               (data.path() / "app_settings.json.blocker" / "sub").c_str()};
    EXPECT_FALSE(error("set_semantic_search_enabled", R"({"enabled":true})").empty());
    // The service was off before, and a switch that could not be stored must not take effect in
    // the running process.
    EXPECT_FALSE(service->status().enabled);
}

}  // namespace
}  // namespace tw::backend::dashboard
