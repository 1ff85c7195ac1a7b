// The history endpoints of a server whose space keeps no history.
#include "server/handlers/revisions.hpp"

#include <gtest/gtest.h>

#include "server/auth/authorizer.hpp"
#include "server/revisions/engine.hpp"
#include "server/state.hpp"
#include "support/revision_engine.hpp"
#include "support/run_task.hpp"

namespace tw::server::handlers::revisions {
namespace {

using HandlerFn = http::Task<http::Response> (*)(std::shared_ptr<const ServerState>,
                                                 http::Request&);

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

TEST_P(RevisionsWithoutHistoryTest, AnswersDisabled) {
    const auto& c = GetParam();
    for (bool with_engine : {false, true}) {
        ServerState fields;
        fields.boot_config.read_only = c.read_only;
        if (with_engine) fields.revisions = test::engine_without_history();
        auto state = std::make_shared<const ServerState>(std::move(fields));
        http::Request request = http::Request::make(c.method, c.target, c.body_text);
        request.extensions.insert(auth::Actor{.level = 2});
        if (!c.body_text.empty()) request.headers.set("Content-Type", "application/json");
        request.body_limit = 16384;
        http::Response response = test::run_task(c.handler(state, request));
        EXPECT_EQ(response.status, c.status) << "engine " << with_engine;
        EXPECT_EQ(response.body, c.body) << "engine " << with_engine;
        if (c.body == kDisabled) {
            EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
        }
    }
}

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
             kDisabled, R"({"generation":"g","action":"keepLocal"})"},
        Case{"ResolveReadOnly", handle_resolve_conflict, "POST", "/.revisions/_conflicts/1", true,
             403, "", R"({"generation":"g","action":"keepLocal"})"},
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

class RevisionsRequestReadingTest : public testing::TestWithParam<RefusalCase> {};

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

INSTANTIATE_TEST_SUITE_P(
    Inputs, RevisionsRequestReadingTest,
    testing::Values(
        RefusalCase{"RepeatedKey", handle_space_log, "/.revisions/?q=a&q=b", "", "", 400},
        RefusalCase{"NegativeLimit", handle_space_log, "/.revisions/?limit=-1", "", "", 400},
        RefusalCase{"EmptyLimit", handle_file_revisions, "/.revisions/a.md?limit=", "", "", 400},
        RefusalCase{"WordLimit", handle_file_revisions, "/.revisions/a.md?limit=ten", "", "", 400},
        RefusalCase{"RepeatedGeneration", handle_conflict_side,
                    "/.revisions/_conflicts/1/local?generation=a&generation=b", "", "", 400},
        RefusalCase{"ResolveWithoutJsonType", handle_resolve_conflict, "/.revisions/_conflicts/1",
                    "text/plain", "{}", 415},
        RefusalCase{"ResolveNotJson", handle_resolve_conflict, "/.revisions/_conflicts/1",
                    "application/json", "{", 400},
        RefusalCase{"ResolveBodyAtLimitIsRead", handle_resolve_conflict, "/.revisions/_conflicts/1",
                    "application/json", R"({"g":")" + std::string(16384 - 8, 'x') + R"("})", 403},
        RefusalCase{"ResolveBodyOverLimit", handle_resolve_conflict, "/.revisions/_conflicts/1",
                    "application/json", R"({"g":")" + std::string(16384 - 7, 'x') + R"("})", 413}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tw::server::handlers::revisions
