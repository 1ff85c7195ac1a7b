#include "desktop-backend/dashboard_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop-services/sync/config.hpp"
#include "support/run_task.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::backend::dashboard {
namespace {

namespace fs = std::filesystem;
namespace types = desktop::sync::types;
namespace sync_config = desktop::sync::config;

TEST(PreparationReading, ObjectOrArrayOfSevenStrings) {
    const Preparation expected{"u", "c", "token", "/f", "merge", "si", "yi"};
    struct Case {
        std::string name;
        std::string json;
        std::string error;  // empty: reads as `expected`
    };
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
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, expected);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
    }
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
    sync.username = "ann";
    sync.ignore = "*.tmp";
    desktop::SpaceEnvConfig env;
    env.spaceIgnore = "_trash";
    types::StoredCredential token;
    token.method = "token";
    token.token = "secret";
    const Preparation base{
        "https://r.example/space/", "secret", "token", folder, "merge", "_trash", "*.tmp"};

    constexpr std::string_view kMismatch =
        "Sync preparation does not match the intended space configuration";
    constexpr std::string_view kCredential =
        "Sync preparation credential does not match the intended configuration";
    struct Case {
        std::string name;
        void (*change)(Preparation&, types::SyncConfig&, std::optional<types::StoredCredential>&,
                       std::string&);
        std::string_view error;  // empty: passes
    };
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
             p.authMethod = s.authMethod = "none";
         },
         kCredential},
        {"method none without one, whatever is stored",
         [](Preparation& p, types::SyncConfig& s, auto&, auto&) {
             p.authMethod = s.authMethod = "none";
             p.credential = "";
         },
         ""},
        {"password",
         [](Preparation& p, types::SyncConfig& s, std::optional<types::StoredCredential>& c,
            auto&) {
             p.authMethod = s.authMethod = c->method = "password";
             c->username = "ann";
             c->password = "pw";
         },
         ""},
        {"password of another user",
         [](Preparation& p, types::SyncConfig& s, std::optional<types::StoredCredential>& c,
            auto&) {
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

    EXPECT_TRUE(test::run_task(persist_sync(entry->id, sync, std::nullopt, true)));
    EXPECT_FALSE(sync_config::load_auth_credential("/somewhere/s"));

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
    data.write("sync", "a file where the sync folder belongs");

    types::SyncConfig sync;
    sync.enabled = true;
    sync.remoteUrl = "https://r";
    auto done = test::run_task(persist_sync(entry->id, sync, std::nullopt, false));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("writing ")) << done.error();
    EXPECT_FALSE(desktop::space_registry::get_space(entry->id)->sync.enabled);
}

}  // namespace
}  // namespace tw::backend::dashboard
