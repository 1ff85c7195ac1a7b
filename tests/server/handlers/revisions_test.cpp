// The history endpoints: a server whose space keeps no history, the reading
// of requests before any handler work, the statuses of error texts, and the
// sync and conflict routes over a merge that stopped with conflicts.
#include "server/handlers/revisions.hpp"

#include <gtest/gtest.h>

#include "server-common/strict_json.hpp"
#include "server/auth/authorizer.hpp"
#include "server/revisions/engine.hpp"
#include "server/revisions/store.hpp"
#include "server/state.hpp"
#include "support/git_repo.hpp"
#include "support/revision_engine.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tw::server::handlers::revisions {
namespace {

namespace conflicts = server::revisions::conflicts;

using HandlerFn = http::Task<http::Response> (*)(std::shared_ptr<const ServerState>,
                                                 http::Request&);

// The name becomes part of the test name, so it must be unique and hold only letters, digits or
// underscores. An empty body_text sends neither a body nor a Content-Type header.
struct Case {
    std::string name;
    HandlerFn handler;
    std::string method;
    std::string target;
    bool read_only;
    int status;
    std::string body;
    std::string body_text = "";
};

const std::string kDisabled = R"({"error":"revisions disabled"})";

class RevisionsWithoutHistoryTest : public testing::TestWithParam<Case> {};

// Calls a handler directly, so what it may expect on the request is put there first: the actor,
// the body limit and the route parameters. The coroutine holds the request by reference; run_task
// drives it to its end before this local goes away. Each non-empty body is labelled JSON, so a
// test that needs another type has to build its own request.
http::Response call(HandlerFn handler, std::shared_ptr<const ServerState> state,
                    const std::string& method, const std::string& target,
                    const std::string& body = "") {
    http::Request request = http::Request::make(method, target, body);
    request.extensions.insert(auth::Actor{.level = 2});
    if (!body.empty()) request.headers.set("Content-Type", "application/json");
    request.body_limit = 16384;
    // The route parameters as the router would capture them.
    std::string_view path = std::string_view(target).substr(0, target.find('?'));
    constexpr std::string_view kConflicts = "/.revisions/_conflicts/";
    if (path.starts_with(kConflicts)) {
        std::string_view rest = path.substr(kConflicts.size());
        // For /.revisions/_conflicts/1/local?generation=g the rest is 1/local, which gives id 1
        // and side local. For a bare 1, find returns npos, the whole rest becomes the id and side
        // stays unset.
        request.params["id"] = std::string(rest.substr(0, rest.find('/')));
        if (rest.find('/') != std::string_view::npos)
            request.params["side"] = std::string(rest.substr(rest.find('/') + 1));
    } else if (path.size() > 12) {
        // 12 is the length of /.revisions/, so /.revisions/a.md gives a.md. The bare /.revisions/
        // is exactly 12 long and gets no path parameter.
        request.params["path"] = std::string(path.substr(12));
    }
    return test::run_task(handler(std::move(state), request));
}

TEST_P(RevisionsWithoutHistoryTest, AnswersDisabled) {
    const auto& c = GetParam();
    ServerState fields;
    fields.boot_config.read_only = c.read_only;
    auto state = std::make_shared<const ServerState>(std::move(fields));
    http::Response response = call(c.handler, state, c.method, c.target, c.body_text);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    if (c.body == kDisabled) {
        EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    }
}

// Read-only turns the sync and resolve POSTs into 403 with an empty body, but the snapshot POST
// still answers 404, so that handler does not refuse on this setting first. The queries limit=0,
// rev=x and format=diff get through the reading step and end in the disabled answer too.
INSTANTIATE_TEST_SUITE_P(
    Routes, RevisionsWithoutHistoryTest,
    testing::Values(
        Case{"SyncStatus", handle_sync_status, "GET", "/.revisions/_sync", false, 404, kDisabled},
        Case{"SyncStatusReadOnly", handle_sync_status, "GET", "/.revisions/_sync", true, 404,
             kDisabled},
        Case{"SyncNow", handle_sync_now, "POST", "/.revisions/_sync", false, 404, kDisabled},
        Case{"SyncNowReadOnlyRefusedFirst", handle_sync_now, "POST", "/.revisions/_sync", true, 403,
             ""},
        Case{"Conflicts", handle_conflicts, "GET", "/.revisions/_conflicts", false, 404, kDisabled},
        Case{"Resolve", handle_resolve_conflict, "POST", "/.revisions/_conflicts/1", false, 404,
             kDisabled, R"({"generation":"g","action":"local"})"},
        Case{"ResolveReadOnly", handle_resolve_conflict, "POST", "/.revisions/_conflicts/1", true,
             403, "", R"({"generation":"g","action":"local"})"},
        Case{"Side", handle_conflict_side, "GET", "/.revisions/_conflicts/1/local?generation=g",
             false, 404, kDisabled},
        Case{"SpaceLog", handle_space_log, "GET", "/.revisions/?limit=0&rev=x", false, 404,
             kDisabled},
        Case{"Snapshot", handle_snapshot, "POST", "/.revisions/", true, 404, kDisabled},
        Case{"FileRevisions", handle_file_revisions, "GET", "/.revisions/a.md?format=diff", false,
             404, kDisabled}),
    [](const auto& info) { return info.param.name; });

struct RefusalCase {
    std::string name;
    HandlerFn handler;
    std::string target;
    std::string content_type;
    std::string body;
    int status;
};

// A resolution request with room for padding in an unknown key.
const std::string kResolvePrefix = R"({"generation":"g","action":"local","pad":")";

// Broken JSON and JSON of the wrong shape are kept apart: a lone { is 400, while a well-formed
// object with the unknown action keepLocal is 422. A text/plain body is 415 even though {} would
// parse.
class RevisionsRequestReadingTest : public testing::TestWithParam<RefusalCase> {};

// Builds the request by hand because call() would label the text/plain row as JSON. With read_only
// on, a resolve request that was read successfully shows up as 403, which sets it apart from the
// 400, 413, 415 and 422 of a failed reading.
TEST_P(RevisionsRequestReadingTest, RefusesUnreadableRequestsBeforeTheHandler) {
    const auto& c = GetParam();
    ServerState fields;
    fields.boot_config.read_only = true;  // the readers answer before the read-only test
    auto state = std::make_shared<const ServerState>(std::move(fields));
    http::Request request = http::Request::make(c.body.empty() ? "GET" : "POST", c.target, c.body);
    request.extensions.insert(auth::Actor{.level = 2});
    if (!c.content_type.empty()) request.headers.set("Content-Type", c.content_type);
    request.body_limit = 16384;
    EXPECT_EQ(test::run_task(c.handler(state, request)).status, c.status);
}

// %2B is needed to send a real plus, since a bare + in a query stands for a space. The padded rows
// sit on either side of the 16384-byte limit: the prefix is 42 bytes and the closing quote and
// brace are 2, so 16384 - 44 filler bytes make exactly 16384 and get as far as the 403, while
// 16384 - 43 make 16385 and a 413.
INSTANTIATE_TEST_SUITE_P(
    Inputs, RevisionsRequestReadingTest,
    testing::Values(
        RefusalCase{"RepeatedKey", handle_space_log, "/.revisions/?q=a&q=b", "", "", 400},
        RefusalCase{"NegativeLimit", handle_space_log, "/.revisions/?limit=-1", "", "", 400},
        RefusalCase{"PlusLimit", handle_space_log, "/.revisions/?limit=%2B1", "", "", 400},
        RefusalCase{"EmptyLimit", handle_file_revisions, "/.revisions/a.md?limit=", "", "", 400},
        RefusalCase{"WordLimit", handle_file_revisions, "/.revisions/a.md?limit=ten", "", "", 400},
        RefusalCase{"RepeatedGeneration", handle_conflict_side,
                    "/.revisions/_conflicts/1/local?generation=a&generation=b", "", "", 400},
        RefusalCase{"ResolveWithoutJsonType", handle_resolve_conflict, "/.revisions/_conflicts/1",
                    "text/plain", "{}", 415},
        RefusalCase{"ResolveNotJson", handle_resolve_conflict, "/.revisions/_conflicts/1",
                    "application/json", "{", 400},
        RefusalCase{"ResolveNotAResolveRequest", handle_resolve_conflict,
                    "/.revisions/_conflicts/1", "application/json",
                    R"({"generation":"g","action":"keepLocal"})", 422},
        RefusalCase{"ResolveBodyAtLimitIsRead", handle_resolve_conflict, "/.revisions/_conflicts/1",
                    "application/json", kResolvePrefix + std::string(16384 - 44, 'x') + R"("})",
                    403},
        RefusalCase{"ResolveBodyOverLimit", handle_resolve_conflict, "/.revisions/_conflicts/1",
                    "application/json", kResolvePrefix + std::string(16384 - 43, 'x') + R"("})",
                    413}),
    [](const auto& info) { return info.param.name; });

// The 403 has to be the same with and without an engine, which shows that read-only is tested
// before the engine is looked at. In the other order the first round would answer 404.
TEST(RevisionsReadOnlyTest, WritingRoutesRefuseBeforeTheEngineTest) {
    for (bool with_engine : {false, true}) {
        ServerState fields;
        fields.boot_config.read_only = true;
        if (with_engine) fields.revisions = test::engine_without_history();
        auto state = std::make_shared<const ServerState>(std::move(fields));
        auto sync = call(handle_sync_now, state, "POST", "/.revisions/_sync");
        EXPECT_EQ(std::pair(sync.status, sync.body), std::pair(403, std::string()));
        auto resolve = call(handle_resolve_conflict, state, "POST", "/.revisions/_conflicts/1",
                            R"({"generation":"g","action":"local"})");
        EXPECT_EQ(std::pair(resolve.status, resolve.body), std::pair(403, std::string()));
    }
}

struct ErrorTextCase {
    std::string text;
    int status;
};

class RevisionsErrorTest : public testing::TestWithParam<ErrorTextCase> {};

TEST_P(RevisionsErrorTest, FirstMatchingSubstringChoosesTheStatus) {
    http::Response response = revisions_error(GetParam().text);
    EXPECT_EQ(response.status, GetParam().status);
    EXPECT_EQ(response.body, GetParam().text);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

// The second row contains both "invalid path" and "not managed" and must give 400, so the path
// test has to stay ahead of the 409 one. Matching respects case: "Invalid Path" finds nothing and
// falls to 500. "invalid before revision" is not caught by a search for "invalid revision",
// because a word stands in between.
INSTANTIATE_TEST_SUITE_P(
    Texts, RevisionsErrorTest,
    testing::Values(ErrorTextCase{"invalid path: leading slash", 400},
                    ErrorTextCase{"invalid path: not managed", 400},
                    ErrorTextCase{"revisions are not managed for this space", 409},
                    ErrorTextCase{"auto-commit not allowed for this repo", 409},
                    ErrorTextCase{"no repository", 404}, ErrorTextCase{"invalid revision", 404},
                    ErrorTextCase{"invalid before revision", 404},
                    ErrorTextCase{"git is not installed", 404}, ErrorTextCase{"Invalid Path", 500},
                    ErrorTextCase{"git operation timed out", 500},
                    ErrorTextCase{"blocking task join error: task was cancelled", 500}));

// A managed space whose merge stopped with conflicts on page.md and nul.bin.
class RevisionsWithConflictsTest : public testing::Test {
  protected:
    // The script has to leave the stopped merge in the repository before the store opens it and
    // the engine starts. A fatal assertion here makes gtest skip the test body, so no test runs
    // with an empty state.
    void SetUp() override {
        auto built =
            test::run_process({"bash", std::string(TW_FIXTURES_DIR) + "/conflicted_merge.sh",
                               repo().string(), "binary"});
        ASSERT_EQ(built.exit_code, 0) << built.err;
        auto store = server::revisions::RevisionStore::open(repo(), common::RevisionsMode::Managed);
        ASSERT_TRUE(store);
        using namespace std::chrono_literals;
        engine = server::revisions::RevisionEngine::start(std::move(store), std::nullopt, 30s, 300s,
                                                          3600s, 60s, std::nullopt);
        ServerState fields;
        fields.revisions = engine;
        state = std::make_shared<const ServerState>(std::move(fields));
    }
    std::filesystem::path repo() const { return dir.path() / "space"; }
    // Needs a list that contains page.md. The result points into that list, so callers keep the
    // list in a variable for as long as they use the conflict.
    const conflicts::Conflict& page(const conflicts::ConflictList& list) const {
        return *std::ranges::find(list.conflicts, "page.md", &conflicts::Conflict::path);
    }

    // Members are destroyed from last to first, so state and engine drop their references before
    // the directory is deleted, and the git isolation goes last.
    test::GitIsolation isolation;
    test::TempDir dir;
    std::shared_ptr<server::revisions::RevisionEngine> engine;
    std::shared_ptr<const ServerState> state;
};

// A sync request without a remote is accepted, not refused: enabled is false, the state is idle,
// and a later status request still reports enabled as false.
TEST_F(RevisionsWithConflictsTest, SyncRequestWithoutRemoteSettingsAnswers202NotEnabled) {
    auto requested = call(handle_sync_now, state, "POST", "/.revisions/_sync");
    ASSERT_EQ(requested.status, 202) << requested.body;
    EXPECT_EQ(requested.headers.get("Content-Type"), "application/json");
    auto record = common::json::parse_strict(requested.body).value();
    EXPECT_EQ(record["enabled"], false);
    EXPECT_EQ(record["sync"], common::json::Json({{"state", "idle"}}));
    auto status = call(handle_sync_status, state, "GET", "/.revisions/_sync");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(common::json::parse_strict(status.body).value()["enabled"], false);
}

// The whole header list is compared in order, so a header added, dropped or moved in the handler
// fails here. The expected filename names the side, not page.md.
TEST_F(RevisionsWithConflictsTest, SideDownloadCarriesExactlyThreeHeaders) {
    auto list = engine->conflicts().value();
    const auto& conflict = page(list);
    auto response =
        call(handle_conflict_side, state, "GET",
             "/.revisions/_conflicts/" + conflict.id + "/remote?generation=" + list.generation);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "# page.md\n\nfirst line\nmiddle theirs\nlast line\n");
    EXPECT_EQ(response.headers.fields(),
              (std::vector<http::Headers::Field>{
                  {"Content-Type", "application/octet-stream"},
                  {"Content-Disposition", "attachment; filename=conflict-remote"},
                  {"Cache-Control", "no-store"}}));
}

// The first request has the right content revision but an old generation, the second the right
// generation but no content revision. Both must leave the conflict open, because the last request
// uses the same id, generation and revision and has to succeed.
TEST_F(RevisionsWithConflictsTest, ResolveErrorsAnswerTheirNamesAndStatuses) {
    auto list = engine->conflicts().value();
    const auto& conflict = page(list);
    struct ResolveCase {
        std::string body;
        int status;
        std::string answer;
    };
    const std::string revision = conflict.content_revision;
    for (const auto& c : std::vector<ResolveCase>{
             {R"({"generation":"old","action":"local","contentRevision":")" + revision + R"("})",
              409, R"({"error":"StaleConflict"})"},
             {R"({"generation":")" + list.generation + R"(","action":"local"})", 428,
              R"({"error":"ContentRevisionRequired"})"},
         }) {
        auto response = call(handle_resolve_conflict, state, "POST",
                             "/.revisions/_conflicts/" + conflict.id, c.body);
        EXPECT_EQ(response.status, c.status) << c.body;
        EXPECT_EQ(response.body, c.answer);
    }
    auto resolved =
        call(handle_resolve_conflict, state, "POST", "/.revisions/_conflicts/" + conflict.id,
             R"({"generation":")" + list.generation + R"(","action":"remote","contentRevision":")" +
                 revision + R"("})");
    ASSERT_EQ(resolved.status, 200) << resolved.body;
    // A success answers with the conflict list as it stands after the resolution, so the engine is
    // asked again instead of using the list fetched at the start.
    EXPECT_EQ(resolved.body,
              common::json::to_compact(conflicts::to_json(engine->conflicts().value())));
}

}  // namespace
}  // namespace tw::server::handlers::revisions
