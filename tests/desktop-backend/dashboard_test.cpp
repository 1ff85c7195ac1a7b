#include "desktop-backend/dashboard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop-services/space_registry.hpp"
#include "support/resource_tree.hpp"
#include "support/run_task.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::backend::dashboard {
namespace {

namespace fs = std::filesystem;

class Dispatcher : public testing::Test {
  protected:
    void SetUp() override { (void)test::configured_resources(); }

    Outcome run(std::string command, Json args = Json()) {
        return test::run_task(dispatch(std::move(command), std::move(args)));
    }

    test::TempDir data;
    test::ScopedEnv env{"TW_APP_DATA", data.path().c_str()};
};

TEST_F(Dispatcher, NamesOutsideTheTableAreUnsupported) {
    for (std::string name : {"List_spaces", " list_spaces", "list_spaces ", "",
                             "get_running_spaces", "get_sync_diagnostics", "begin_browser_auth"}) {
        auto outcome = run(name, Json::object());
        ASSERT_FALSE(outcome) << name;
        EXPECT_EQ(outcome.error(), "Unsupported dashboard command: " + name);
    }
}

TEST_F(Dispatcher, ArgumentErrorsNameTheArgumentAndTheReadersDescription) {
    struct Case {
        std::string command;
        std::string args;
        std::string error;
    };
    const Case cases[] = {
        {"check_folder", "null", "Invalid path: invalid type: null, expected a string"},
        {"check_folder", "[\"/tmp\"]", "Invalid path: invalid type: null, expected a string"},
        {"check_folder", "{}", "Invalid path: invalid type: null, expected a string"},
        {"check_folder", R"({"path":7})",
         "Invalid path: invalid type: integer `7`, expected a string"},
        {"set_meta_space", R"({"spaceId":5})",
         "Invalid spaceId: invalid type: integer `5`, expected a string"},
        {"update_space", R"({"id":42,"updates":{}})",
         "Invalid id: invalid type: integer `42`, expected a string"},
        {"update_space", R"({"id":"x"})",
         "Invalid updates: invalid type: null, expected struct SpaceUpdate"},
        {"delete_space", R"({"id":null})", "Invalid id: invalid type: null, expected a string"},
        {"set_semantic_search_enabled", R"({"enabled":"true"})",
         "Invalid enabled: invalid type: string \"true\", expected a boolean"},
        {"set_profile_settings", "{}",
         "Invalid profile: invalid type: null, expected struct AppProfile"},
        {"create_space", R"({"entry":{"name":"n"}})", "Invalid entry: missing field `folderPath`"},
        {"join_space", R"({"entry":"x"})",
         "Invalid entry: invalid type: string \"x\", expected struct NewSpace"},
        {"load_sync_credential", "{}", "Invalid id: invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        auto outcome = run(c.command, Json::parse(c.args));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
    }
}

TEST_F(Dispatcher, ArgumentsAreReadInTableOrderAndUnknownOnesIgnored) {
    // "id" is wrong and "updates" missing: the first argument's error wins.
    auto outcome = run("update_space", Json::parse(R"({"id":1})"));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("Invalid id: ")) << outcome.error();

    auto checked = run("check_folder", Json::parse(R"({"path":"/nonexistent","extra":[1,2]})"));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ((*checked)["exists"], false);
}

// The running-space guard, with a fake set of running ids standing in for
// the supervisor's table.
TEST_F(Dispatcher, GuardAffectsOnlyTheFourMutatingCommands) {
    test::TempDir work;
    const auto folder = work.path() / "notes";
    fs::create_directories(folder);
    fs::create_directory_symlink(folder, work.path() / "link");
    desktop::NewSpace request;
    request.name = "notes";
    request.folderPath = folder.string();
    const auto registered = desktop::space_registry::create_space(request);
    ASSERT_TRUE(registered);
    const std::string id = registered->id;

    const std::vector<std::string> running = {"other", id};
    const std::vector<std::string> nothing_runs;
    const std::vector<std::string> only_other = {"other"};
    struct Case {
        std::string name;
        std::string command;
        Json args;
        std::vector<std::string> scope;  // of `running`
        bool refused_when_only_other_runs;
    };
    const Case cases[] = {
        {"update of a running space",
         "update_space",
         {{"id", id}, {"updates", Json::object()}},
         {id},
         false},
        {"delete of a running space", "delete_space", {{"id", id}}, {id}, false},
        {"delete of a space that is not running", "delete_space", {{"id", "idle"}}, {}, false},
        {"id that is not a string", "update_space", {{"id", 42}}, {}, false},
        {"meta space", "set_meta_space", {{"spaceId", nullptr}}, running, true},
        {"meta space without arguments", "set_meta_space", Json(), running, true},
        {"prepare for the exact folder",
         "prepare_sync",
         {{"folderPath", folder.string()}},
         {id},
         false},
        {"prepare through a link",
         "prepare_sync",
         {{"folderPath", (work.path() / "link/").string()}},
         {id},
         false},
        {"prepare for an unregistered folder",
         "prepare_sync",
         {{"folderPath", work.path().string()}},
         {},
         false},
        {"prepare without a folder", "prepare_sync", Json::object(), {}, false},
        {"create",
         "create_space",
         {{"entry", {{"name", "n"}, {"folderPath", folder.string()}}}},
         {},
         false},
        {"join", "join_space", Json::object(), {}, false},
        {"list", "list_spaces", Json(), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto affected = affected_spaces(c.command, c.args);
        EXPECT_EQ(affected.affected_ids(running), c.scope);
        EXPECT_EQ(affected.is_affected(running), !c.scope.empty());
        EXPECT_FALSE(affected.is_affected(nothing_runs));
        EXPECT_TRUE(affected.affected_ids(nothing_runs).empty());
        EXPECT_EQ(affected.is_affected(only_other), c.refused_when_only_other_runs);
    }
}

TEST(AffectedSpacesIds, OneIdMatchesByteForByte) {
    const std::vector<std::string> running = {"Abc", "abc "};
    EXPECT_FALSE(AffectedSpaces::one("abc").is_affected(running));
    EXPECT_TRUE(AffectedSpaces::one("Abc").is_affected(running));
    EXPECT_EQ(AffectedSpaces::all().affected_ids(running), running) << "in the order given";
    EXPECT_FALSE(AffectedSpaces::none().is_affected(running));
}

}  // namespace
}  // namespace tw::backend::dashboard
