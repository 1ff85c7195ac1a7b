/*
 * Runs the rows of the management pipe's table against a real registered space held open by a live
 * supervisor, comparing each row's reply and the spaces it says it changes with an expected case.
 * Commands start as JSON, are dumped to text and parsed again, so the reader is tested together
 * with the handlers. The order of setup matters: the data directory is in place before the
 * registry is used, and the space is opened before the loop, because the refusals depend on it
 * running.
 */
#include "desktop-backend/management.hpp"

#include <gtest/gtest.h>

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

namespace tw::backend {
namespace {

namespace fs = std::filesystem;

// Every row of the pipe table, read from a line through the pipe's reader and
// run while one registered space is open: what it answers (the JSON kind, an
// error text's beginning, or "none" for no reply), which running spaces it
// would change, and that "open" and the dashboard's changing commands are
// refused while the space they change runs. "suspend" runs last and closes
// it. A row without a case fails the test.
TEST(PipeTable, EveryRowAnswersItsShapeAndNamesTheSpacesItChanges) {
    (void)test::configured_resources();
    // The variable below is built from this directory's path, so the directory has to come first.
    // Locals are destroyed in reverse order, so the directory also outlasts the variable that
    // names it.
    test::TempDir data;
    test::ScopedEnv env{"TW_APP_DATA", data.path().c_str()};
    test::TempDir work;
    const auto folder = work.path() / "notes";
    fs::create_directories(folder);
    desktop::NewSpace request;
    request.name = "notes";
    request.folderPath = folder.string();
    const auto registered = desktop::space_registry::create_space(request);
    ASSERT_TRUE(registered);
    const std::string id = registered->id;

    auto runtime = tw::server::async::Runtime::build();
    ASSERT_TRUE(runtime);
    auto& pool = (*runtime)->blocking();
    // Held in an optional so the test can destroy the supervisor at a chosen point, before it
    // stops the runtime the supervisor was built on.
    std::optional<Supervisor> supervisor;
    supervisor.emplace(**runtime, Bridge());
    // Runs one command to its end before returning, so the effects of one row are settled before
    // the next row starts.
    auto answer_to = [&](const Command& command) {
        return test::run_task(answer(*supervisor, pool, command), pool);
    };
    auto read = [](const Json& line) {
        auto command = parse_command(line.dump());
        EXPECT_TRUE(command) << line.dump();
        return *command;
    };

    // Exactly the minimum length, so the successful open below also shows that the limit itself is
    // accepted.
    const std::string token(kMinTokenBytes, 't');
    const Json open_line = {
        {"type", "open"}, {"request", 1}, {"id", id}, {"token", token}, {"port", 0}};
    // The outcome has two layers: an empty optional means no reply, and a filled one holds either
    // a result or an error text. The failure message tells the two apart.
    auto opened = answer_to(read(open_line));
    ASSERT_TRUE(opened && *opened) << (opened && !*opened ? opened->error() : "no reply");
    ASSERT_EQ(supervisor->running_ids(), std::vector<std::string>{id});

    struct Case {
        Json line;
        std::string shape;  // a JSON type name, "none", or "error: " and the error's beginning
        std::vector<std::string> scope;
    };
    const std::vector<std::string> nobody;
    const std::vector<std::string> only_id = {id};
    const Json delete_args = {{"id", id}};
    // The "open" case repeats the line that already succeeded, so it meets a running space.
    // "dashboard" and "mutation_scope" carry the same command and arguments: the first would
    // delete the space and is refused, the second only asks about it, so it gets an array and
    // changes nobody.
    const std::map<std::string_view, Case> cases = {
        {"open", {open_line, "error: Space already open", only_id}},
        {"resolve_space",
         {{{"type", "resolve_space"}, {"request", 2}, {"folder", folder.string()}},
          "object",
          nobody}},
        {"restore_spaces", {{{"type", "restore_spaces"}, {"request", 3}}, "array", nobody}},
        {"dashboard",
         {{{"type", "dashboard"},
           {"request", 4},
           {"command", "delete_space"},
           {"args", delete_args}},
          "error: " + std::string(dashboard::kSuspendAffected),
          only_id}},
        {"mutation_scope",
         {{{"type", "mutation_scope"},
           {"request", 5},
           {"command", "delete_space"},
           {"args", delete_args}},
          "array",
          nobody}},
        {"suspend", {{{"type", "suspend"}, {"request", 6}, {"ids", {id}}}, "null", only_id}},
        {"result", {{{"type", "result"}, {"request", 7}}, "none", nobody}},
        {"shutdown", {{{"type", "shutdown"}}, "none", nobody}},
    };

    // Reduces a reply to a text comparable with the case's shape. With "error: Space already open"
    // wanted, an error that begins "Space already open" gives back the wanted text itself; a
    // different error comes back in full, so the failed comparison shows it.
    auto shape_of = [](const std::optional<dashboard::Outcome>& reply, const std::string& wanted) {
        if (!reply) return std::string("none");
        if (!*reply) {
            const std::string prefix = wanted.starts_with("error: ") ? wanted.substr(7) : "";
            // Every string starts with an empty prefix, so without the second test an unexpected
            // error would pass as a wanted "array" or "none".
            return reply->error().starts_with(prefix) && !prefix.empty()
                       ? wanted
                       : "error: " + reply->error();
        }
        return std::string((*reply)->type_name());
    };
    std::set<std::string_view> seen;
    // Pointers into the table rather than copies, because the loop later compares rows by address.
    std::vector<const PipeRow*> rows;
    for (const PipeRow& row : pipe_table()) rows.push_back(&row);
    // Suspending closes the space, so that row has to follow those that need it running. The other
    // rows keep their table order.
    std::ranges::stable_partition(rows, [](const PipeRow* row) { return row->type != "suspend"; });
    for (const PipeRow* row : rows) {
        SCOPED_TRACE(std::string(row->type));
        EXPECT_TRUE(seen.insert(row->type).second) << "one row per type";
        auto it = cases.find(row->type);
        ASSERT_NE(it, cases.end()) << "every row has a case";
        const Case& c = it->second;
        const Command command = read(c.line);
        // Compares addresses: the parsed command must lead to this very row, not to one that looks
        // the same.
        EXPECT_EQ(&pipe_row(command), row);
        EXPECT_EQ(command.type(), row->type);
        // Taken before the command runs, because the scope is judged against what was running at
        // that moment; after "suspend" the list would be empty.
        const auto running = supervisor->running_ids();
        // A row without an `affects` function counts as changing no space.
        EXPECT_EQ(row->affects ? row->affects(command, running) : nobody, c.scope);
        EXPECT_EQ(shape_of(answer_to(command), c.shape), c.shape);
    }
    // Rows are unique and each found its case, so equal counts mean that no case was left over.
    EXPECT_EQ(seen.size(), cases.size()) << "no case without a row";
    EXPECT_TRUE(supervisor->running_ids().empty());
    supervisor.reset();
    (*runtime)->stop();
}

}  // namespace
}  // namespace tw::backend
