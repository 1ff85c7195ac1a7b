#include "desktop-services/sync/setup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "desktop-services/sync/config.hpp"
#include "server-common/space/http.hpp"
#include "server-common/strict_json.hpp"
#include "support/log_capture.hpp"
#include "support/memory_space.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_http_server.hpp"
#include "support/sync_spaces.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::sync_setup {
namespace {

namespace fs = std::filesystem;
using common::SpaceError;
using common::space::AuthCredential;
using test::SpaceOp;

TEST(BuildAuthCredential, DecidedByTheTokenAndTheExactMethod) {
    const std::string url = "https://r.example/team";
    struct Case {
        std::string name;
        std::string method;
        std::string token;
        std::optional<AuthCredential> expected;
    };
    const Case cases[] = {
        {"no token", "token", "", std::nullopt},
        {"no token for a password", "password", "", std::nullopt},
        {"password", "password", "s1",
         AuthCredential::cookie(common::space::http::auth_cookie_header(url, "s1"))},
        {"password in capitals", "Password", "s1", AuthCredential::bearer("s1")},
        {"token", "token", "t1", AuthCredential::bearer("t1")},
        {"anything else", "browser", "t2", AuthCredential::bearer("t2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_auth_credential(c.method, url, c.token), c.expected);
    }
}

TEST(Hostname, EnvironmentAsItIsElseTheTrimmedCommandOutput) {
    {
        test::ScopedEnv env("HOSTNAME", "desk\n");
        EXPECT_EQ(hostname(), "desk\n");
    }
    test::ScopedEnv env("HOSTNAME", nullptr);
    const std::string name = hostname();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find('\n'), std::string::npos);
}

TEST(RemoteEventMembers, NullOrMissingIsNoneAndAWrongShapeSpoilsTheEvent) {
    struct Case {
        std::string name;
        std::string event;
        std::string outcome;  // "none", "some", or the beginning of the error
    };
    const Case cases[] = {
        {"null origin, no revision", R"({"origin":null})", "none none"},
        {"null with white space", "{\"origin\":\n\t null ,\"revision\": null}", "none none"},
        {"both present",
         R"({"origin":{"kind":"user","displayName":null,"x":1},)"
         R"("revision":{"algorithm":"sha256","hash":"ab","size":2,"lastModified":3}})",
         "some some"},
        {"origin without kind", R"({"origin":{"displayName":"Ann"}})", "missing field `kind`"},
        {"origin a string", R"({"origin":"Ann"})", "invalid type"},
        {"revision without size",
         R"({"revision":{"algorithm":"sha256","hash":"ab","lastModified":3}})",
         "none missing field `size`"},
        {"display name a number", R"({"origin":{"kind":"user","displayName":7}})", "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = common::json::parse_strict(c.event);
        ASSERT_TRUE(event) << event.error();
        auto origin = remote_event_origin(*event);
        auto revision = remote_event_revision(*event);
        std::string outcome;
        for (const auto& [ok, some, error] :
             {std::tuple{origin.has_value(), origin && *origin, origin ? "" : origin.error()},
              std::tuple{revision.has_value(), revision && *revision,
                         revision ? "" : revision.error()}}) {
            if (!outcome.empty()) outcome += " ";
            outcome += ok ? (some ? "some" : "none") : error;
            if (!ok) break;
        }
        EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    }
    auto read = remote_event_origin(*common::json::parse_strict(
        R"({"origin":{"kind":"user","displayName":"Ann","clientId":"c1","source":"editor"}})"));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, (RemoteEventOrigin{"user", "Ann", "c1", "editor"}));
}

// ---- Strategies over in-memory sides --------------------------------------------

class Strategies : public testing::Test {
  protected:
    test::TempDir data;
    test::ScopedEnv env{"TW_APP_DATA", data.path().c_str()};
    test::MemorySpace local;
    test::FakeSyncRemote remote;
    sync::BaseStore safety{data.path() / "bases", data.path() / "safety"};

    Strategies() {
        local.put("a.md", "local a", 1);
        local.put("archive/old.md", "local old", 1);
        remote.put("b.md", "remote b", 1);
        remote.put("archive/kept.md", "remote kept", 1);
    }

    Exclusion exclusion() const {
        SetupTarget target;
        target.folderPath = "/space";
        target.syncIgnore = "archive/";
        return Exclusion(target);
    }

    std::vector<std::string> safety_copies() const {
        std::vector<std::string> contents;
        if (!fs::exists(safety.safety_dir())) return contents;
        for (const auto& item : fs::directory_iterator(safety.safety_dir())) {
            std::ifstream in(item.path());
            contents.emplace_back(std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>());
        }
        std::ranges::sort(contents);
        return contents;
    }
};

TEST_F(Strategies, AnUnreadableSideStopsBothStrategiesBeforeAnyDeletion) {
    struct Case {
        std::string name;
        bool push;
        bool remote_fails;  // else the local listing fails
        SpaceError error;
        std::string expected;
    };
    const Case cases[] = {
        {"push, remote signed out", true, true, SpaceError::unauthorized(),
         "Remote error: Unauthorized"},
        {"push, remote unreachable", true, true,
         SpaceError::write_error("Couldn't connect to server"),
         "Remote error: Could not write file: Couldn't connect to server"},
        {"push, folder unreadable", true, false, SpaceError::write_error("gone"),
         "Local error: Could not write file: gone"},
        {"pull, remote signed out", false, true, SpaceError::unauthorized(),
         "Remote error: Unauthorized"},
        {"pull, remote unreachable", false, true,
         SpaceError::write_error("Couldn't connect to server"),
         "Remote error: Could not write file: Couldn't connect to server"},
        {"pull, folder unreadable", false, false, SpaceError::write_error("gone"),
         "Local error: Could not write file: gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (c.remote_fails ? static_cast<test::SpaceProbe&>(remote) : local)
            .inject(SpaceOp::List, "", c.error);
        auto prepared = c.push ? push_deletions(local, remote, exclusion())
                               : pull_deletions(local, remote, exclusion(), safety);
        (c.remote_fails ? static_cast<test::SpaceProbe&>(remote) : local)
            .inject(SpaceOp::List, "", std::nullopt);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(), c.expected);
        EXPECT_EQ(local.calls(SpaceOp::Delete), 0);
        EXPECT_EQ(remote.calls(SpaceOp::Delete) + remote.calls(SpaceOp::DeleteConditional), 0);
        EXPECT_EQ(local.names().size(), 2u);
        EXPECT_EQ(remote.names().size(), 2u);
    }
}

TEST_F(Strategies, PullKeepsEveryDeletedLocalFileInTheSafetyStore) {
    local.put("notes/b.md", "local b", 1);
    auto pulled = pull_deletions(local, remote, exclusion(), safety);
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(local.names(), std::vector<std::string>{"archive/old.md"});
    EXPECT_EQ(safety_copies(), (std::vector<std::string>{"local a", "local b"}));
    EXPECT_EQ(remote.names().size(), 2u) << "pull never touches the remote";
}

TEST_F(Strategies, PullStopsAtAFileItCannotKeep) {
    local.put("b.md", "local b", 1);
    local.inject(SpaceOp::Read, "b.md", SpaceError::write_error("unreadable"));
    auto pulled = pull_deletions(local, remote, exclusion(), safety);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error(), "Local error: Could not write file: unreadable");
    EXPECT_TRUE(local.content("b.md")) << "a file without its safety copy is never deleted";
}

TEST_F(Strategies, AFailedDeletionStopsTheStrategy) {
    remote.inject(SpaceOp::Delete, "b.md", SpaceError::read_only("delete refused: 403 Forbidden"));
    auto pushed = push_deletions(local, remote, exclusion());
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), "Delete error: Read-only: delete refused: 403 Forbidden");
}

// ---- Against a remote over HTTP --------------------------------------------------

std::string file_list(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string body = "[";
    for (const auto& [name, perm] : files) {
        if (body.size() > 1) body += ",";
        body +=
            R"({"name":")" + name +
            R"(","created":1,"lastModified":1,"contentType":"text/markdown","size":1,"perm":")" +
            perm + R"("})";
    }
    return body + "]";
}

class OverHttp : public testing::Test {
  protected:
    test::TempDir data;
    test::TempDir folder;
    test::ScopedEnv env{"TW_APP_DATA", data.path().c_str()};

    OverHttp() {
        folder.write("a.md", "local a");
        folder.write("archive/old.md", "local old");
    }

    SetupTarget target(std::string url) const {
        SetupTarget t;
        t.url = std::move(url);
        t.credential = "tok-7f3a";
        t.authMethod = "token";
        t.folderPath = folder.path().string();
        t.syncIgnore = "archive/";
        return t;
    }

    void write_baseline(const std::string& url, bool with_files) const {
        sync::types::SyncSnapshot baseline;
        if (with_files) baseline.files["a.md"] = {1, 1};
        baseline.remoteIdentity = sync::config::remote_identity(url);
        ASSERT_TRUE(sync::manager::save_snapshot_to_path(
            sync::manager::snapshot_path_for_space(folder.path().string()), baseline));
    }
    bool has_baseline() const {
        return fs::exists(sync::manager::snapshot_path_for_space(folder.path().string()));
    }
};

TEST_F(OverHttp, AnUnreachableOrRefusingRemoteDeletesNothingOnEitherSide) {
    test::ScriptedHttpServer refusing([](const test::RecordedRequest&) {
        return test::ScriptedHttpServer::response(401, "Unauthorized");
    });
    std::uint16_t closed_port = 0;
    {
        test::ScriptedHttpServer gone([](const test::RecordedRequest&) { return std::string(); });
        closed_port = gone.port();
    }
    struct Case {
        std::string name;
        std::string url;
        std::string strategy;
        std::string expected_prefix;
    };
    const Case cases[] = {
        {"pull, 401", refusing.url(), "pull", "Remote error: Unauthorized"},
        {"push, 401", refusing.url(), "push", "Remote error: Unauthorized"},
        {"pull, closed port", fmt::format("http://127.0.0.1:{}", closed_port), "pull",
         "Remote error: "},
        {"push, closed port", fmt::format("http://127.0.0.1:{}", closed_port), "push",
         "Remote error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_baseline(c.url, true);
        auto prepared = prepare_sync_blocking(target(c.url), c.strategy);
        ASSERT_FALSE(prepared);
        EXPECT_TRUE(prepared.error().starts_with(c.expected_prefix)) << prepared.error();
        EXPECT_EQ(folder.read("a.md"), "local a");
        EXPECT_TRUE(has_baseline()) << "a failed preparation keeps the baseline";
    }
    for (const auto& request : refusing.requests()) EXPECT_EQ(request.method, "GET");
}

TEST_F(OverHttp, StrategiesAreSpelledExactly) {
    for (const std::string strategy : {"Merge", "PULL", "", "sideways"}) {
        auto prepared = prepare_sync_blocking(target("http://127.0.0.1:9"), strategy);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(), "Unknown strategy: " + strategy);
    }
    EXPECT_EQ(folder.read("a.md"), "local a");
}

TEST_F(OverHttp, MergeOnlyForgetsTheBaseline) {
    write_baseline("http://127.0.0.1:9", true);
    ASSERT_TRUE(prepare_sync_blocking(target("http://127.0.0.1:9"), "merge"));
    EXPECT_FALSE(has_baseline());
    EXPECT_EQ(folder.read("a.md"), "local a");
}

TEST_F(OverHttp, StatusCountsBothSidesAndTellsWhetherTheBaselineIsThisRemotes) {
    test::ScriptedHttpServer remote([](const test::RecordedRequest& request) {
        if (request.target != "/.fs/") return test::ScriptedHttpServer::response(404, "Not Found");
        return test::ScriptedHttpServer::response(
            200, "OK", {{"Content-Type", "application/json"}},
            file_list(
                {{"b.md", "rw"}, {"c.md", "rw"}, {"shared.md", "ro"}, {"archive/x.md", "rw"}}));
    });
    struct Case {
        std::string name;
        std::string url;
        std::optional<std::string> baseline_of;  // none: no baseline
        bool with_files;
        bool matching;
    };
    const Case cases[] = {
        {"no baseline", remote.url(), std::nullopt, true, false},
        {"this remote, given with slashes", remote.url() + "//", remote.url(), true, true},
        {"this remote, no entries", remote.url(), remote.url(), false, false},
        {"another remote", remote.url(), "https://other.example", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sync::config::delete_snapshot(folder.path().string());
        if (c.baseline_of) write_baseline(*c.baseline_of, c.with_files);
        auto status = check_sync_status_blocking(target(c.url));
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->localFileCount, 1u);
        EXPECT_EQ(status->remoteFileCount, 2u);
        EXPECT_EQ(status->hasMatchingBaseline, c.matching);
    }
    for (const auto& request : remote.requests()) {
        EXPECT_EQ(request.target, "/.fs/");
        EXPECT_EQ(request.header("Authorization"), "Bearer tok-7f3a");
    }
}

TEST_F(OverHttp, PushDeletesOnlyWritableRemoteFilesThatAreNotExcluded) {
    test::ScriptedHttpServer remote([](const test::RecordedRequest& request) {
        if (request.method == "DELETE")
            return test::ScriptedHttpServer::response(204, "No Content");
        return test::ScriptedHttpServer::response(
            200, "OK", {{"Content-Type", "application/json"}},
            file_list(
                {{"b.md", "rw"}, {"shared.md", "ro"}, {"archive/x.md", "rw"}, {"c d.md", "rw"}}));
    });
    write_baseline(remote.url(), true);
    auto pushed = prepare_sync_blocking(target(remote.url() + "/"), "push");
    ASSERT_TRUE(pushed) << pushed.error();
    std::vector<std::string> deleted;
    for (const auto& request : remote.requests()) {
        if (request.method == "DELETE") {
            deleted.push_back(request.target);
            EXPECT_EQ(request.header("X-Source"), "sync");
        }
    }
    EXPECT_EQ(deleted, (std::vector<std::string>{"/.fs/b%2Emd", "/.fs/c%20d%2Emd"}));
    EXPECT_FALSE(has_baseline());
    EXPECT_EQ(folder.read("a.md"), "local a");
}

TEST_F(OverHttp, UserInformationOfTheUrlNeverReachesTheLog) {
    test::ScriptedHttpServer refusing([](const test::RecordedRequest&) {
        return test::ScriptedHttpServer::response(401, "Unauthorized");
    });
    const std::string url = "http://ann:hunter2@127.0.0.1:" + std::to_string(refusing.port());
    test::LogCapture log;
    for (const std::string strategy : {"pull", "push", "merge"}) {
        (void)prepare_sync_blocking(target(url), strategy);
    }
    (void)check_sync_status_blocking(target(url));
    EXPECT_NE(log.text(), "");
    EXPECT_EQ(log.text().find("hunter2"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("tok-7f3a"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace tw::desktop::sync_setup
