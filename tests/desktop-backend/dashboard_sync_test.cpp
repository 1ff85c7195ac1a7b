/*
 * Covers the sync side of the dashboard: reading a Preparation from JSON, validating it against
 * the settings it is meant for, storing settings and credentials, and asking a remote for its
 * configuration. The first two are tables of cases with no server involved. The storage tests
 * check that files and registry hold the same settings after a success, and that a failed write
 * keeps the registry's copy as it was. The connection tests run scripted HTTP servers and check
 * the recorded requests as well as the answers, because it matters which server gets to see a
 * credential.
 */
#include "desktop-backend/dashboard_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop-services/sync/config.hpp"
#include "server-common/space/http.hpp"
#include "support/run_task.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tw::backend::dashboard {
namespace {

namespace fs = std::filesystem;
namespace types = desktop::sync::types;
namespace sync_config = desktop::sync::config;

TEST(PreparationReading, ObjectOrArrayOfSevenStrings) {
    // All seven values differ, so two fields swapped by the reader would show. The order is that
    // of the array form.
    const Preparation expected{"u", "c", "token", "/f", "merge", "si", "yi"};
    struct Case {
        std::string name;
        std::string json;
        std::string error;  // empty: reads as `expected`
    };
    // An object may carry unknown keys, such as "extra", but an array must have exactly seven
    // elements. A value of the wrong type is reported ahead of missing keys: {"url":1} lacks six
    // keys, yet the error is about the integer.
    const Case cases[] = {
        {"object",
         R"({"url":"u","credential":"c","authMethod":"token","folderPath":"/f",)"
         R"("strategy":"merge","spaceIgnore":"si","syncIgnore":"yi","extra":1})",
         ""},
        {"array", R"(["u","c","token","/f","merge","si","yi"])", ""},
        {"missing key",
         R"({"url":"u","credential":"c","authMethod":"token","folderPath":"/f",)"
         R"("strategy":"merge","spaceIgnore":"si"})",
         "missing field `syncIgnore`"},
        {"number in the object", R"({"url":1})", "invalid type: integer `1`, expected a string"},
        {"null in the object",
         R"({"url":"u","credential":null,"authMethod":"token","folderPath":"/f",)"
         R"("strategy":"merge","spaceIgnore":"si","syncIgnore":"yi"})",
         "invalid type: null, expected a string"},
        {"six strings", R"(["u","c","token","/f","merge","si"])",
         "invalid length 6, expected struct Preparation with 7 elements"},
        {"eight strings", R"(["u","c","token","/f","merge","si","yi","x"])",
         "invalid length 8, expected struct Preparation with 7 elements"},
        {"number in the array", R"(["u","c","token","/f","merge","si",7])",
         "invalid type: integer `7`, expected a string"},
        {"a string", R"("prepare")",
         "invalid type: string \"prepare\", expected struct Preparation"},
        {"true", "true", "invalid type: boolean `true`, expected struct Preparation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = preparation_from_json(Json::parse(c.json));
        if (c.error.empty()) {
            // ASSERT ends the whole test, so later cases do not run after a failure here; it
            // guards the reading of a value or an error that would not exist.
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, expected);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
    }
    // Null reads as success without a preparation. The outer result tells whether reading worked,
    // the inner optional whether one was given.
    auto absent = optional_preparation(Json());
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
}

TEST(PreparationValidation, EveryCheck) {
    test::TempDir work;
    fs::create_directories(work.path() / "space");
    fs::create_directory_symlink(work.path() / "space", work.path() / "link");
    const std::string folder = (work.path() / "space").string();

    types::SyncConfig sync;
    sync.enabled = true;
    sync.remoteUrl = "https://r.example/space";
    sync.authMethod = "token";
    // The password cases compare the stored credential's user with this one.
    sync.username = "ann";
    sync.ignore = "*.tmp";
    desktop::SpaceEnvConfig env;
    env.spaceIgnore = "_trash";
    types::StoredCredential token;
    token.method = "token";
    token.token = "secret";
    // Passes validation against the settings above; the slash at the end of the url makes no
    // difference.
    const Preparation base{
        "https://r.example/space/", "secret", "token", folder, "merge", "_trash", "*.tmp"};

    constexpr std::string_view kMismatch =
        "Sync preparation does not match the intended space configuration";
    constexpr std::string_view kCredential =
        "Sync preparation credential does not match the intended configuration";
    struct Case {
        std::string name;
        // Edits a case's own copies of the inputs. A plain function pointer is enough, as the
        // lambdas capture nothing.
        void (*change)(Preparation&, types::SyncConfig&, std::optional<types::StoredCredential>&,
                       std::string&);
        std::string_view error;  // empty: passes
    };
    // In the second case the path becomes space/../link/, which leads back to the same directory.
    // Url, sync ignore text and strategy are compared with their letter case. A disagreement in
    // such a field gives kMismatch; the kCredential cases keep those fields in agreement, so that
    // only the credential does not fit.
    const Case cases[] = {
        {"as stored, URL with a trailing slash", [](auto&, auto&, auto&, auto&) {}, ""},
        {"folder through a link",
         [](Preparation& p, auto&, auto&, auto&) { p.folderPath += "/../link/"; }, ""},
        {"both folders missing",
         [](Preparation& p, auto&, auto&, std::string& f) {
             p.folderPath = "/nonexistent/a";
             f = "/nonexistent/b";
         },
         ""},
        {"one folder missing",
         [](Preparation& p, auto&, auto&, auto&) { p.folderPath = "/nonexistent"; }, kMismatch},
        {"sync off", [](auto&, types::SyncConfig& s, auto&, auto&) { s.enabled = false; },
         kMismatch},
        {"URL letter case",
         [](Preparation& p, auto&, auto&, auto&) { p.url = "https://R.example/space"; }, kMismatch},
        {"other method", [](Preparation& p, auto&, auto&, auto&) { p.authMethod = "browser"; },
         kMismatch},
        {"space ignore", [](Preparation& p, auto&, auto&, auto&) { p.spaceIgnore = ""; },
         kMismatch},
        {"sync ignore", [](Preparation& p, auto&, auto&, auto&) { p.syncIgnore = "*.TMP"; },
         kMismatch},
        {"strategy in capitals", [](Preparation& p, auto&, auto&, auto&) { p.strategy = "Merge"; },
         kMismatch},
        {"unknown strategy", [](Preparation& p, auto&, auto&, auto&) { p.strategy = "mirror"; },
         kMismatch},
        {"token differs", [](Preparation& p, auto&, auto&, auto&) { p.credential = "other"; },
         kCredential},
        {"no credential",
         [](auto&, auto&, std::optional<types::StoredCredential>& c, auto&) { c.reset(); },
         kCredential},
        {"credential of another method",
         [](auto&, auto&, std::optional<types::StoredCredential>& c, auto&) {
             c->method = "browser";
         },
         kCredential},
        {"method none with a credential text",
         [](Preparation& p, types::SyncConfig& s, auto&, auto&) {
             // Set on both sides, so that the field comparison passes and the leftover "secret" is
             // what gets refused: method none allows no credential text.
             p.authMethod = s.authMethod = "none";
         },
         kCredential},
        {"method none without one, whatever is stored",
         [](Preparation& p, types::SyncConfig& s, auto&, auto&) {
             // The stored token credential stays in place and does not count against the
             // preparation once its own text is empty.
             p.authMethod = s.authMethod = "none";
             p.credential = "";
         },
         ""},
        {"password",
         [](Preparation& p, types::SyncConfig& s, std::optional<types::StoredCredential>& c,
            auto&) {
             // The preparation keeps "secret", which is not the password but still equals the
             // token left in the stored credential. The user matches the settings' "ann" and a
             // password is present, so the case passes.
             p.authMethod = s.authMethod = c->method = "password";
             c->username = "ann";
             c->password = "pw";
         },
         ""},
        {"password of another user",
         [](Preparation& p, types::SyncConfig& s, std::optional<types::StoredCredential>& c,
            auto&) {
             // Only the user differs from the case above: "bob" is stored, the settings say "ann".
             p.authMethod = s.authMethod = c->method = "password";
             c->username = "bob";
             c->password = "pw";
         },
         kCredential},
        {"password without a password",
         [](Preparation& p, types::SyncConfig& s, std::optional<types::StoredCredential>& c,
            auto&) {
             p.authMethod = s.authMethod = c->method = "password";
             c->username = "ann";
         },
         kCredential},
        {"unknown method",
         [](Preparation& p, types::SyncConfig& s, std::optional<types::StoredCredential>& c,
            auto&) { p.authMethod = s.authMethod = c->method = "magic"; },
         kCredential},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Preparation preparation = base;
        types::SyncConfig settings = sync;
        std::optional<types::StoredCredential> credential = token;
        std::string target = folder;
        c.change(preparation, settings, credential, target);
        auto valid = preparation.validate(target, settings, env, credential);
        if (c.error.empty()) {
            EXPECT_TRUE(valid) << valid.error();
        } else {
            ASSERT_FALSE(valid);
            EXPECT_EQ(valid.error(), c.error);
        }
    }
}

class PersistSync : public testing::Test {
  protected:
    test::TempDir data;
    test::ScopedEnv env{"TW_APP_DATA", data.path().c_str()};
};

TEST_F(PersistSync, WritesTheFilesThenMirrorsTheSettingsIntoTheRegistry) {
    desktop::NewSpace request;
    request.name = "s";
    // No such folder is made: registry and sync files take the path just as a key here.
    request.folderPath = "/somewhere/s";
    auto entry = desktop::space_registry::create_space(request);
    ASSERT_TRUE(entry);

    types::SyncConfig sync;
    sync.remoteUrl = "https://r";
    sync.authMethod = "token";
    types::StoredCredential credential;
    credential.method = "token";
    credential.token = "t";
    auto done = test::run_task(persist_sync(entry->id, sync, credential, true));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(sync_config::load_sync_config("/somewhere/s"), sync);
    EXPECT_EQ(sync_config::load_auth_credential("/somewhere/s"), credential)
        << "a given credential is stored even with the clear flag";
    EXPECT_EQ(desktop::space_registry::get_space(entry->id)->sync, sync);

    auto loaded = test::run_task(load_stored_credential(entry->id));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, credential);

    // The clear flag takes effect when no credential is given: the one stored above is removed.
    EXPECT_TRUE(test::run_task(persist_sync(entry->id, sync, std::nullopt, true)));
    EXPECT_FALSE(sync_config::load_auth_credential("/somewhere/s"));

    // Without a registry entry there is no folder path to store under, so an unknown id is an
    // error, not a quiet no-op.
    auto missing = test::run_task(persist_sync("nope", sync, std::nullopt, false));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Space not found");
    auto no_credential = test::run_task(load_stored_credential("nope"));
    ASSERT_FALSE(no_credential);
    EXPECT_EQ(no_credential.error(), "Space not found");
}

TEST_F(PersistSync, AFailedWriteLeavesTheRegistryCopyUnchanged) {
    desktop::NewSpace request;
    request.name = "s";
    request.folderPath = "/somewhere/s";
    auto entry = desktop::space_registry::create_space(request);
    ASSERT_TRUE(entry);
    // A regular file blocks the folder for the settings, so the write fails and the registry must
    // not be changed.
    data.write("sync", "a file where the sync folder belongs");

    types::SyncConfig sync;
    // Differs from the registry's initial value, so a copy made in spite of the failure would show
    // at the end.
    sync.enabled = true;
    sync.remoteUrl = "https://r";
    auto done = test::run_task(persist_sync(entry->id, sync, std::nullopt, false));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("writing ")) << done.error();
    EXPECT_FALSE(desktop::space_registry::get_space(entry->id)->sync.enabled);
}

// ---- connect_sync against a scripted remote -----------------------------------------

using test::RecordedRequest;
using test::ScriptedHttpServer;

std::string json_answer(std::string_view body) {
    return ScriptedHttpServer::response(200, "OK", {{"Content-Type", "application/json"}}, body);
}

class ConnectSync : public testing::Test {
  protected:
    test::TempDir data;
    test::ScopedEnv env{"TW_APP_DATA", data.path().c_str()};

    static Outcome connect(const std::string& url, Json auth) {
        return test::run_task(connect_sync(Json{{"url", url}, {"auth", std::move(auth)}}));
    }
};

TEST_F(ConnectSync, AnswersTheRemotesConfigurationOrTheFirstFailure) {
    // The last part of spaceFolderPath becomes the space's name: "/data/Remote Notes" gives
    // "Remote Notes".
    const std::string remote_config =
        R"({"indexPage":"home","readOnly":true,"spaceFolderPath":"/data/Remote Notes"})";
    struct Case {
        std::string name;
        std::string ping;    // the answer to "/.ping"
        std::string config;  // the answer to "/.config"
        std::string url_suffix;
        std::string expected;  // the RemoteConfig as JSON, or "error: " and the error's beginning
    };
    // Values of the wrong type fall back to defaults: "true" as text gives readOnly false, and the
    // number 7 gives "Synced Space". A path ending in a slash has an empty last part, so "/data/"
    // gives an empty name, not the default. A redirected ping is followed to /ok, while a
    // configuration request redirected to /.auth counts as a failed sign-in. For 503 the error
    // says "Service Unavailable" though the server sent "Busy", so the phrase comes from the
    // status number.
    const Case cases[] = {
        {"slashes after the URL", json_answer("{}"), json_answer(remote_config), "//",
         R"({"indexPage":"home","readOnly":true,"spaceName":"Remote Notes","credential":"tok"})"},
        {"bare configuration", json_answer("{}"),
         json_answer(R"({"readOnly":"true","spaceFolderPath":7})"), "",
         R"({"indexPage":"index","readOnly":false,"spaceName":"Synced Space","credential":"tok"})"},
        {"folder path ending in a slash", json_answer("{}"),
         json_answer(R"({"spaceFolderPath":"/data/"})"), "",
         R"({"indexPage":"index","readOnly":false,"spaceName":"","credential":"tok"})"},
        {"ping redirected", ScriptedHttpServer::response(302, "Found", {{"Location", "/ok"}}),
         json_answer("{}"), "",
         R"({"indexPage":"index","readOnly":false,"spaceName":"Synced Space","credential":"tok"})"},
        {"ping refused", ScriptedHttpServer::response(503, "Busy"), json_answer("{}"), "",
         "error: Server returned 503 Service Unavailable"},
        {"config redirected to sign-in", json_answer("{}"),
         ScriptedHttpServer::response(302, "Found", {{"Location", "/.auth"}}), "",
         "error: Authentication failed: server redirected to login page"},
        {"config refused", json_answer("{}"), ScriptedHttpServer::response(401, "Unauthorized"), "",
         "error: Failed to fetch config: server returned 401 Unauthorized"},
        {"config not JSON", json_answer("{}"),
         ScriptedHttpServer::response(200, "OK", {}, "<html>"), "",
         "error: Invalid config response (expected JSON): "},
        {"connection dropped", json_answer("{}"), "", "", "error: Failed to fetch config: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer remote([&](const RecordedRequest& request) {
            if (request.target == "/ok") return json_answer("{}");
            // A path that is neither /ok nor /.config gets the ping answer, so a malformed one,
            // such as "//.ping", is caught only by the check of the recorded targets below.
            return request.target == "/.config" ? c.config : c.ping;
        });
        auto answer =
            connect(remote.url() + c.url_suffix, {{"method", "token"}, {"credential", "tok"}});
        if (c.expected.starts_with("error: ")) {
            ASSERT_FALSE(answer) << answer->dump();
            // Seven is the length of "error: ". Only the beginning is compared, since the details
            // after it can vary.
            EXPECT_TRUE(answer.error().starts_with(c.expected.substr(7))) << answer.error();
        } else {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->dump(), c.expected);
        }
        for (const auto& request : remote.requests()) {
            EXPECT_TRUE(request.target == "/.ping" || request.target == "/.config" ||
                        request.target == "/ok")
                << request.target;
            // The token has to be on each request, also on the one that follows the redirect to
            // /ok on the same server.
            EXPECT_EQ(request.header("Authorization"), "Bearer tok");
        }
    }
}

TEST_F(ConnectSync, SignsInWithAPasswordAndSendsTheSessionAsACookie) {
    ScriptedHttpServer remote([](const RecordedRequest& request) {
        if (request.target == "/.auth") {
            // A refused sign-in is answered with status 200 and an error in the body, so the
            // client has to read the body and cannot rely on the status.
            if (request.body.find("password=right") == std::string::npos)
                return json_answer(
                    R"({"status":"error","error":"Invalid username and/or password"})");
            return ScriptedHttpServer::response(
                200, "OK", {{"Set-Cookie", "auth_127_0_0_1=sess; Path=/"}}, R"({"status":"ok"})");
        }
        return json_answer(R"({"spaceFolderPath":"Notes"})");
    });
    auto wrong =
        connect(remote.url(), {{"method", "password"}, {"username", "ann"}, {"password", "wrong"}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "Invalid username and/or password");

    auto answer =
        connect(remote.url(), {{"method", "password"}, {"username", "ann"}, {"password", "right"}});
    ASSERT_TRUE(answer) << answer.error();
    // The session is the cookie's value, "sess" out of "auth_127_0_0_1=sess; Path=/", and is
    // returned as the credential in place of the password.
    EXPECT_EQ((*answer)["credential"], "sess");
    EXPECT_EQ((*answer)["spaceName"], "Notes");
    const auto requests = remote.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].target, "/.config");
    EXPECT_EQ(requests[3].header("Cookie"),
              common::space::http::auth_cookie_header(remote.url(), "sess"));
}

TEST_F(ConnectSync, SendsNoCredentialWithoutOneNorToAnotherServer) {
    // Declared first because the other server's handler refers to it and must not outlive it.
    ScriptedHttpServer elsewhere([](const RecordedRequest&) { return json_answer("{}"); });
    ScriptedHttpServer remote([&](const RecordedRequest& request) {
        if (request.target == "/.ping")
            return ScriptedHttpServer::response(307, "Temporary Redirect",
                                                {{"Location", elsewhere.url() + "/.ping"}});
        return json_answer("{}");
    });
    auto moved = connect(remote.url(), {{"method", "token"}, {"credential", "tok"}});
    ASSERT_TRUE(moved) << moved.error();
    // Counted before the second connection, which is redirected here as well. The token belongs to
    // the first server and must be dropped when the redirect leads elsewhere.
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_FALSE(elsewhere.requests()[0].header("Authorization"));

    auto none = connect(remote.url(), {{"method", "none"}, {"credential", "ignored"}});
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ((*none)["credential"], "");
    // The list holds the requests of both connections, so the first ones may carry the token. That
    // the second sent none is checked on the last request below.
    for (const auto& request : remote.requests()) {
        if (request.header("Authorization")) {
            EXPECT_EQ(request.header("Authorization"), "Bearer tok");
        }
    }
    EXPECT_FALSE(remote.requests().back().header("Authorization"));
    EXPECT_FALSE(remote.requests().back().header("Cookie"));
}

TEST_F(ConnectSync, AnUnreachableServerIsReported) {
    std::string url;
    {
        // The server stops at the end of this block, which leaves an address where nothing listens
        // any more.
        ScriptedHttpServer gone([](const RecordedRequest&) { return std::string(); });
        url = gone.url();
    }
    auto answer = connect(url, {{"method", "none"}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Cannot reach server: ")) << answer.error();
}

}  // namespace
}  // namespace tw::backend::dashboard
