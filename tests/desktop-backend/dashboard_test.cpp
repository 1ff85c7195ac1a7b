/*
 * Drives the dashboard dispatcher by command name and JSON arguments, checking its answers, its
 * error texts and the guard that refuses a command while a space it would change is running. Tests
 * that need a real space register one directly through the space registry, then hand its id or
 * folder to the commands. The guard is tested on its own through affected_spaces, which works out
 * a scope from the command and its arguments, and then together with dispatch for each row of the
 * command table. The last test needs no fixture and checks id matching alone.
 */
#include "desktop-backend/dashboard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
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

// GoogleTest builds a new fixture object for each test, so a space registered in one test is not
// there in the next.
class Dispatcher : public testing::Test {
  protected:
    // Runs after the members are constructed, so TW_APP_DATA is already set when the resources are
    // configured. The call is made for its effect and its result is dropped.
    void SetUp() override { (void)test::configured_resources(); }

    // Runs the dispatcher's task to its end and returns the outcome. The default argument is JSON
    // null, not an empty object, and no running spaces are passed, so commands that change a space
    // are not refused here.
    Outcome run(std::string command, Json args = Json()) {
        return test::run_task(dispatch(std::move(command), std::move(args)));
    }
    // Same as run, but with a given set of running spaces for the guard to check against.
    Outcome run_with(std::string command, Json args, RunningSpaces running) {
        return test::run_task(dispatch(std::move(command), std::move(args), std::move(running)));
    }

    // Must be declared before env: members are initialised in declaration order and env takes its
    // value from data.path(). Destruction goes the other way, so the variable is let go before the
    // directory is.
    test::TempDir data;
    test::ScopedEnv env{"TW_APP_DATA", data.path().c_str()};
};

// Lookup is exact: a capital letter, a blank on either side and the empty string each miss, and
// the error repeats the name unchanged.
TEST_F(Dispatcher, NamesOutsideTheTableAreUnsupported) {
    // "begin_browser_auth" has a row, but runs as a task of its own and never
    // reaches the dispatcher.
    for (std::string name :
         {"List_spaces", " list_spaces", "list_spaces ", "", "begin_browser_auth"}) {
        auto outcome = run(name, Json::object());
        ASSERT_FALSE(outcome) << name;
        EXPECT_EQ(outcome.error(), "Unsupported dashboard command: " + name);
    }
}

TEST_F(Dispatcher, ArgumentErrorsNameTheArgumentAndTheReadersDescription) {
    // The arguments are kept as JSON text so that the failure trace can show them as written.
    struct Case {
        std::string command;
        std::string args;
        std::string error;
    };
    // Null arguments, an array and an object without the key all read as null for the wanted
    // argument, hence the same message three times. A key missing inside a struct is reported
    // differently: an entry with only a name gives "missing field `folderPath`". Integers are
    // quoted in backticks, strings in double quotes.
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
        // Stops the whole test, not just this case, because the next line reads an error that a
        // success does not have.
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
    }
}

TEST_F(Dispatcher, ArgumentsAreReadInTableOrderAndUnknownOnesIgnored) {
    // "id" is wrong and "updates" missing: the first argument's error wins.
    auto outcome = run("update_space", Json::parse(R"({"id":1})"));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("Invalid id: ")) << outcome.error();

    // A path that does not exist is a normal answer with "exists" false, not an error, so the
    // extra key is the only thing here that could have made the call fail.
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
    // A second way to the same folder, used below to show that the guard compares where a path
    // leads and not its spelling.
    fs::create_directory_symlink(folder, work.path() / "link");
    desktop::NewSpace request;
    request.name = "notes";
    request.folderPath = folder.string();
    const auto registered = desktop::space_registry::create_space(request);
    ASSERT_TRUE(registered);
    // The registry chooses the id, so the cases below have to be built at run time from this
    // value.
    const std::string id = registered->id;

    // The order matters: affected_ids is compared as a list, and a command that changes every
    // space must give back exactly {"other", id}.
    const std::vector<std::string> running = {"other", id};
    const std::vector<std::string> nothing_runs;
    // Tells "changes all spaces" from "changes this one": with only "other" running,
    // set_meta_space is still affected while an update of id is not.
    const std::vector<std::string> only_other = {"other"};
    struct Case {
        std::string name;
        std::string command;
        Json args;
        std::vector<std::string> scope;  // of `running`
        bool refused_when_only_other_runs;
    };
    // A space is found by its id or, for prepare_sync, by its registered folder: "link/" leads to
    // notes and so gives id, while the parent directory gives nothing. An id of 42 also gives
    // nothing, which leaves the complaint to the argument reader. create_space is unaffected even
    // when it names the folder of a running space.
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
        // The scope is worked out once from the command and its arguments, then asked about three
        // different running sets.
        const auto affected = affected_spaces(c.command, c.args);
        EXPECT_EQ(affected.affected_ids(running), c.scope);
        EXPECT_EQ(affected.is_affected(running), !c.scope.empty());
        EXPECT_FALSE(affected.is_affected(nothing_runs));
        EXPECT_TRUE(affected.affected_ids(nothing_runs).empty());
        EXPECT_EQ(affected.is_affected(only_other), c.refused_when_only_other_runs);
    }
}

// Every row of the command table, run once with a registered space and an
// unregistered one running: what it answers (the JSON kind, or an error
// text's beginning), which running spaces it would change, and that exactly
// those rows are refused while a space they change runs. A row without a case
// here fails the test.
TEST_F(Dispatcher, EveryCommandRowAnswersItsShapeAndIsRefusedOnlyWhileItsSpacesRun) {
    test::TempDir work;
    const auto folder = work.path() / "notes";
    fs::create_directories(folder);
    desktop::NewSpace request;
    request.name = "notes";
    request.folderPath = folder.string();
    const auto registered = desktop::space_registry::create_space(request);
    ASSERT_TRUE(registered);
    const std::string id = registered->id;

    // The two lists are filled in the same order: the registered space first, then one the
    // registry does not know.
    RunningSpaces running;
    running.ids = {id, "other"};
    running.folders = {folder.string(), "/other"};
    const std::vector<std::string> nobody;
    const std::vector<std::string> only_id = {id};

    // What one table row is run with and what is expected back; an empty scope means that the row
    // is never refused.
    struct Case {
        Json args;
        std::string shape;  // a JSON type name, or "error: " and the error's beginning
        std::vector<std::string> scope;
    };
    // Only a path: the test does not create this directory, and it differs from the folder already
    // registered.
    const std::string fresh = (work.path() / "fresh").string();
    // The keys are views of string literals, which live as long as the program. Several rows are
    // given too few arguments on purpose: connect_sync and check_sync_status stop at the missing
    // url, before there is an address to contact. prepare_sync gets a folder but no url, enough
    // for the guard to find the space and for the idle run to end in a predictable error.
    const std::map<std::string_view, Case> cases = {
        {"list_spaces", {Json(), "array", nobody}},
        {"create_space",
         {{{"entry", {{"name", "fresh"}, {"folderPath", fresh}}}}, "object", nobody}},
        {"join_space", {Json::object(), "error: Invalid entry: ", nobody}},
        {"update_space", {{{"id", id}, {"updates", Json::object()}}, "null", only_id}},
        {"delete_space", {{{"id", id}}, "null", only_id}},
        {"check_folder", {{{"path", folder.string()}}, "object", nobody}},
        {"get_meta_space_id", {Json(), "null", nobody}},
        {"set_meta_space", {{{"spaceId", nullptr}}, "null", running.ids}},
        {"connect_sync", {Json(), "error: Invalid url: ", nobody}},
        {"prepare_sync", {{{"folderPath", folder.string()}}, "error: Invalid url: ", only_id}},
        {"check_sync_status", {Json(), "error: Invalid url: ", nobody}},
        {"load_sync_credential", {{{"id", id}}, "null", nobody}},
        {"get_sync_diagnostics", {{{"spaceId", id}}, "object", nobody}},
        {"get_running_spaces", {Json(), "array", nobody}},
        {"begin_browser_auth", {Json(), "error: Unsupported dashboard command: ", nobody}},
        {"get_app_settings", {Json(), "object", nobody}},
        {"get_profile_settings", {Json(), "object", nobody}},
        {"set_profile_settings",
         {{{"profile", {{"fullName", "A"}, {"email", "a@example.org"}}}}, "null", nobody}},
        {"detect_git_identity", {Json(), "object", nobody}},
        {"get_client_id", {Json(), "string", nobody}},
        {"get_semantic_search_status", {Json(), "object", nobody}},
        {"set_semantic_search_enabled", {{{"enabled", false}}, "object", nobody}},
        {"rebuild_semantic_search_indexes",
         {Json(), "error: Enable semantic search first", nobody}},
        {"redownload_semantic_search_model",
         {Json(), "error: Enable semantic search first", nobody}},
    };

    // Returns the wanted text on a match and the real error otherwise, so a failed comparison
    // prints what happened. Wanting "error: Invalid url: " drops the first 7 characters and
    // compares with "Invalid url: ". Wanting "array" leaves an empty prefix, which every text
    // starts with, so the emptiness check is what makes an unexpected error fail.
    auto shape_of = [](const Outcome& outcome, const std::string& wanted) {
        if (!outcome) {
            const std::string prefix = wanted.starts_with("error: ") ? wanted.substr(7) : "";
            return outcome.error().starts_with(prefix) && !prefix.empty()
                       ? wanted
                       : "error: " + outcome.error();
        }
        return std::string(outcome->type_name());
    };
    // Catches a name listed twice in the table and, by its size at the end, a case whose row is
    // gone.
    std::set<std::string_view> seen;
    // The affected rows change the running space and run last, its delete
    // at the very end.
    std::vector<const CommandRow*> rows;
    // Pointers are sorted in place of the rows, so the table keeps its own order.
    for (const CommandRow& row : command_table()) rows.push_back(&row);
    // Gives 0 to rows that change no running space, 1 to those that do and 2 to delete_space:
    // list_spaces is 0, update_space 1. A row without a case gets 0 here, so the iterator is not
    // read past the end, and fails at the assertion in the loop.
    auto order = [&](const CommandRow* row) {
        auto it = cases.find(row->name);
        if (row->name == "delete_space") return 2;
        return it == cases.end() || it->second.scope.empty() ? 0 : 1;
    };
    // Stable, so rows of equal rank keep their table order.
    std::ranges::stable_sort(rows, {}, order);
    for (const CommandRow* row : rows) {
        SCOPED_TRACE(std::string(row->name));
        EXPECT_TRUE(seen.insert(row->name).second) << "one row per name";
        auto it = cases.find(row->name);
        ASSERT_NE(it, cases.end()) << "every row has a case";
        const Case& c = it->second;
        EXPECT_EQ(affected_spaces(row->name, c.args).affected_ids(running.ids), c.scope);
        // A row has an affects function exactly when its case expects a non-empty scope.
        EXPECT_EQ(row->affects != nullptr, c.scope.size() > 0);
        // Checked both ways: the three named rows must not be on the blocking pool and every other
        // row must be.
        EXPECT_EQ(row->placement == Placement::BlockingPool,
                  row->name != "get_running_spaces" && row->name != "begin_browser_auth" &&
                      row->name != "connect_sync")
            << "only the table read, the remote check and the sign-in task stay off the "
               "blocking pool";

        // Runs with the spaces marked as running first. For prepare_sync this must give the
        // guard's refusal and not "Invalid url: ", which shows that the guard comes before the
        // arguments are read.
        auto while_running = run_with(std::string(row->name), c.args, running);
        if (!c.scope.empty()) {
            ASSERT_FALSE(while_running);
            EXPECT_EQ(while_running.error(), kSuspendAffected);
            // The same call with nothing running must give the normal answer. For delete_space
            // this also shows that the refused attempt left the space in place.
            auto idle = run(std::string(row->name), c.args);
            EXPECT_EQ(shape_of(idle, c.shape), c.shape);
        } else {
            EXPECT_EQ(shape_of(while_running, c.shape), c.shape);
        }
    }
    // Each name seen had a case, so equal sizes mean that the table and the cases hold the same
    // names.
    EXPECT_EQ(seen.size(), cases.size()) << "no case without a row";
}

// Neither case nor blanks are evened out: "abc" matches neither "Abc" nor "abc ".
TEST(AffectedSpacesIds, OneIdMatchesByteForByte) {
    const std::vector<std::string> running = {"Abc", "abc "};
    EXPECT_FALSE(AffectedSpaces::one("abc").is_affected(running));
    EXPECT_TRUE(AffectedSpaces::one("Abc").is_affected(running));
    EXPECT_EQ(AffectedSpaces::all().affected_ids(running), running) << "in the order given";
    EXPECT_FALSE(AffectedSpaces::none().is_affected(running));
}

}  // namespace
}  // namespace tw::backend::dashboard
