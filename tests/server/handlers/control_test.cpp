/*
 * Tests the handlers that answer the client configuration, the web app manifest and the ping. A
 * test starts from base_state(), changes its own copy, and calls a handler directly with a request
 * that carries the caller records as extensions, so neither routing nor authentication runs.
 * Config and manifest depend on those records, while the ping is asked without them. Whole JSON
 * bodies are compared as text, so the order of keys is part of what is checked.
 */
#include "server/handlers/control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "server-common/revision.hpp"
#include "server/auth/middleware.hpp"
#include "server/state.hpp"
#include "support/run_task.hpp"

namespace tw::server::handlers::control {
namespace {

// The expected bodies, kManifestStart and owner_id() repeat these values as literals, so a change
// here must be made there too. No host prefix is set, which is why the manifest addresses start at
// "/".
ServerState base_state() {
    ServerState state;
    state.boot_config.space_folder_path = "/Users/ada/Notes";
    state.boot_config.space_name = "Notes";
    state.boot_config.index_page = "index";
    state.boot_config.revisions = common::RevisionsMode::Managed;
    state.boot_config.disable_service_worker = false;
    state.space_prefixes = SpacePrefixes({"Work/", "Home/"});
    state.space_path = "/Users/ada/Notes";
    state.version = "1.2.3";
    state.theme_color = "#e1e1e1";
    return state;
}

// Both records are optional and an absent one is not the same as a false one. Without an actor
// config and manifest answer 500; without RevisionAccess the configured revisions mode stays,
// while false turns it to "disabled". The path is the same for manifest requests, which works
// because no router looks at it.
http::Request request_for(std::optional<auth::Actor> actor,
                          std::optional<bool> identified = std::nullopt) {
    http::Request request = http::Request::make("GET", "/.config");
    if (actor) request.extensions.insert(*actor);
    if (identified) request.extensions.insert(auth::RevisionAccess{*identified});
    return request;
}

// Level 2 is what the tests treat as write access; level 1 in reader() may only read. Without a
// user the share owner is "single-user".
auth::Actor writer(std::optional<std::string> user = std::nullopt) {
    return auth::Actor{.user = std::move(user), .level = 2};
}
auth::Actor reader() { return auth::Actor{.level = 1}; }

http::Response config(const ServerState& fields, http::Request request) {
    auto state = std::make_shared<const ServerState>(fields);
    return test::run_task(handle_config(state, request));
}

http::Response manifest(const ServerState& fields, http::Request request) {
    auto state = std::make_shared<const ServerState>(fields);
    return test::run_task(handle_manifest(state, request));
}

// Builds the expected id separately from the handler: the hash of space path, zero byte and user.
// The zero byte keeps the two parts apart; without it "/ab" with "c" and "/a" with "bc" would give
// the same id. It is added with push_back because appending the literal "\0" would add nothing.
// The path is that of base_state(), so the result does not fit a state with another one.
std::string owner_id(std::string_view user) {
    std::string text = "/Users/ada/Notes";
    text.push_back('\0');
    text.append(user);
    return common::sha256_hex(text);
}

// The actor has no user here, so the id at the end is the one for "single-user".
TEST(ConfigTest, WriterGetsTheConfiguredValues) {
    http::Response response = config(base_state(), request_for(writer(), true));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(response.headers.get("Cache-Control"), "no-cache");
    EXPECT_EQ(response.body,
              R"({"spaceFolderPath":"/Users/ada/Notes","spaceName":"Notes","indexPage":"index",)"
              R"("readOnly":false,"logPush":false,"enableClientEncryption":false,)"
              R"("accountManaged":false,"shellBackend":"local","disableServiceWorker":false,)"
              R"("syncProtocolVersion":2,"revisions":"managed","spacePrefixes":["Work/","Home/"],)"
              R"("shareOwnerId":")" +
                  owner_id("single-user") + R"("})");
}

// The expected values are pieces of JSON text. read_only is compared without quotes because it is
// a boolean, while the test itself puts quotes around the other two.
struct AdjustCase {
    std::string name;
    auth::Actor actor;
    std::optional<bool> identified;
    std::string read_only;
    std::string shell;
    std::string revisions;
};

class ConfigAdjustTest : public testing::TestWithParam<AdjustCase> {};

TEST_P(ConfigAdjustTest, AdjustsToTheCaller) {
    const auto& c = GetParam();
    http::Response response = config(base_state(), request_for(c.actor, c.identified));
    ASSERT_EQ(response.status, 200);
    EXPECT_NE(response.body.find(R"("readOnly":)" + c.read_only), std::string::npos);
    EXPECT_NE(response.body.find(R"("shellBackend":")" + c.shell + "\""), std::string::npos);
    EXPECT_NE(response.body.find(R"("revisions":")" + c.revisions + "\""), std::string::npos);
}

// Two separate rules are crossed here. A reader gets readOnly true and the "noop" shell, although
// the space itself is writable; a caller marked as not identified gets revisions "disabled",
// whatever the level. The last row applies both at once. Case names become part of the test name,
// so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Callers, ConfigAdjustTest,
    testing::Values(AdjustCase{"Writer", writer(), true, "false", "local", "managed"},
                    AdjustCase{"Reader", reader(), true, "true", "noop", "managed"},
                    AdjustCase{"NotIdentified", writer(), false, "false", "local", "disabled"},
                    AdjustCase{"NoRevisionAccess", writer(), std::nullopt, "false", "local",
                               "managed"},
                    AdjustCase{"UnidentifiedReader", reader(), false, "true", "noop", "disabled"}),
    [](const auto& info) { return info.param.name; });

TEST(ConfigTest, ShareOwnerIdNamesPathAndUser) {
    auto id_of = [](const ServerState& state, std::optional<std::string> user) {
        std::string body = config(state, request_for(writer(std::move(user)))).body;
        auto at = body.find(R"("shareOwnerId":")");
        // The key with its quotes, the colon and the opening quote is 16 characters long, and a
        // SHA-256 hash in hex is 64.
        return body.substr(at + 16, 64);
    };
    ServerState state = base_state();
    EXPECT_EQ(id_of(state, std::nullopt), owner_id("single-user"));
    // Asking twice must give the same id, so nothing random or time-based may go into it.
    EXPECT_EQ(id_of(state, std::nullopt), id_of(state, std::nullopt));
    EXPECT_EQ(id_of(state, "u1"), owner_id("u1"));
    EXPECT_NE(id_of(state, "u1"), id_of(state, "u2"));
    // Only space_path changes; spaceFolderPath in the boot configuration stays. The id must follow
    // the former.
    ServerState moved = base_state();
    moved.space_path = "/Users/ada/Other";
    EXPECT_NE(id_of(moved, std::nullopt), id_of(state, std::nullopt));
}

// A request without an actor is answered as a server error and is not treated as a reader.
TEST(ConfigTest, WithoutCallerRecordAnswers500) {
    EXPECT_EQ(config(base_state(), request_for(std::nullopt)).status, 500);
    EXPECT_EQ(manifest(base_state(), request_for(std::nullopt)).status, 500);
}

// Stops after the description without the closing brace, so a test can add either "}" or the
// share_target key.
const std::string kManifestStart =
    R"({"short_name":"Notes","name":"Notes","icons":[{"src":"/.client/logo-dock.png",)"
    R"("type":"image/png","sizes":"512x512"}],"capture_links":"new-client",)"
    R"("start_url":"/#boot","display":"standalone",)"
    R"("display_override":["window-controls-overlay"],"scope":"/","theme_color":"#e1e1e1",)"
    R"("description":"")";

// The three braces at the end close params, share_target and the manifest itself.
TEST(ManifestTest, WriterOfWritableSpaceGetsShareTarget) {
    http::Response response = manifest(base_state(), request_for(writer()));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(response.headers.get("Cache-Control"), "no-cache");
    EXPECT_EQ(response.body,
              kManifestStart +
                  R"(,"share_target":{"action":"/.client/share-target","method":"POST",)"
                  R"("enctype":"multipart/form-data","params":{"title":"title","text":"text",)"
                  R"("url":"url","files":[{"name":"files","accept":["*/*"]}]}}})");
}

// The flags are filled by position in the rows below, so their order matters. With the defaults
// and a writer, the share target would be present.
struct NoShareCase {
    std::string name;
    auth::Actor actor;
    bool read_only = false;
    bool encryption = false;
    bool no_service_worker = false;
};

class ManifestWithoutShareTargetTest : public testing::TestWithParam<NoShareCase> {};

TEST_P(ManifestWithoutShareTargetTest, LeavesTheKeyOut) {
    const auto& c = GetParam();
    ServerState state = base_state();
    state.boot_config.read_only = c.read_only;
    state.boot_config.enable_client_encryption = c.encryption;
    state.boot_config.disable_service_worker = c.no_service_worker;
    EXPECT_EQ(manifest(state, request_for(c.actor)).body, kManifestStart + "}");
}

// Each row breaks one condition and keeps the others, which shows that the share target needs all
// four: a writer, a writable space, no client encryption and an enabled service worker.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestWithoutShareTargetTest,
    testing::Values(NoShareCase{"Reader", reader()}, NoShareCase{"ReadOnlySpace", writer(), true},
                    NoShareCase{"ClientEncryption", writer(), false, true},
                    NoShareCase{"ServiceWorkerDisabled", writer(), false, false, true}),
    [](const auto& info) { return info.param.name; });

// The prefix has no slash at its end; the handler's own paths bring it, so the scope becomes
// "/notes/".
TEST(ManifestTest, HostPrefixGoesInFrontOfEveryUrl) {
    ServerState state = base_state();
    state.host_prefix = "/notes";
    std::string body = manifest(state, request_for(writer())).body;
    EXPECT_NE(body.find(R"("src":"/notes/.client/logo-dock.png")"), std::string::npos);
    EXPECT_NE(body.find(R"("start_url":"/notes/#boot")"), std::string::npos);
    EXPECT_NE(body.find(R"("scope":"/notes/")"), std::string::npos);
    EXPECT_NE(body.find(R"("action":"/notes/.client/share-target")"), std::string::npos);
}

// The request carries no actor and the space is read-only, yet the answer is 200: the ping depends
// on neither.
TEST(PingTest, AnswersOkWithPathAndVersionHeaders) {
    ServerState fields = base_state();
    fields.boot_config.read_only = true;
    auto state = std::make_shared<const ServerState>(fields);
    http::Request request = http::Request::make("GET", "/.ping");
    http::Response response = test::run_task(handle_ping(state, request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "OK");
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.headers.get("Cache-Control"), "no-cache");
    EXPECT_EQ(response.headers.get("X-Space-Path"), "/Users/ada/Notes");
    EXPECT_EQ(response.headers.get("X-Server-Version"), "1.2.3");
    std::vector<std::string> names;
    for (const auto& [name, value] : response.headers.fields()) names.push_back(name);
    // Gives the position of a header name. A missing name would give the length of the list, but
    // the checks above already demand these headers.
    auto at = [&](std::string_view n) { return std::ranges::find(names, n) - names.begin(); };
    EXPECT_LT(at("Cache-Control"), at("X-Space-Path"));
    EXPECT_LT(at("X-Space-Path"), at("X-Server-Version"));
}

// The counter sits behind a shared pointer, so copying the fields into the state does not reset
// it. Getting "build-1" first shows that the function is not called while the state is being built
// or copied, and "build-2" shows that its result is not cached.
TEST(PingTest, VersionFunctionIsAskedForEveryPing) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    ServerState fields = base_state();
    fields.version = ServerVersion(
        std::function<std::string()>([calls] { return "build-" + std::to_string(++*calls); }));
    auto state = std::make_shared<const ServerState>(fields);
    http::Request request = http::Request::make("GET", "/.ping");
    EXPECT_EQ(test::run_task(handle_ping(state, request)).headers.get("X-Server-Version"),
              "build-1");
    EXPECT_EQ(test::run_task(handle_ping(state, request)).headers.get("X-Server-Version"),
              "build-2");
}

// A line break in the path would end the header and begin another one. The handler must answer 500
// and leave the path header out altogether.
TEST(PingTest, PathThatCannotBeAHeaderValueIs500) {
    ServerState fields = base_state();
    fields.space_path = "/tmp/evil\r\nSet-Cookie: x=1";
    auto state = std::make_shared<const ServerState>(fields);
    http::Request request = http::Request::make("GET", "/.ping");
    http::Response response = test::run_task(handle_ping(state, request));
    EXPECT_EQ(response.status, 500);
    EXPECT_FALSE(response.headers.contains("X-Space-Path"));
}

}  // namespace
}  // namespace tw::server::handlers::control
