#include "desktop-services/sync/types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw::desktop::sync::types {
namespace {

using common::json::parse_strict;
using common::json::to_compact;

TEST(SyncConfigJson, GoldenForms) {
    SyncConfig off;
    EXPECT_EQ(to_pretty_text(off),
              "{\n  \"enabled\": false,\n  \"remoteUrl\": \"\",\n  \"authMethod\": \"\"\n}");
    SyncConfig full{.enabled = true,
                    .remoteUrl = "https://notes.example",
                    .authMethod = "password",
                    .username = "ann",
                    .ignore = "*.tmp\nbuild/"};
    EXPECT_EQ(
        to_compact(to_json(full)),
        R"({"enabled":true,"remoteUrl":"https://notes.example","authMethod":"password","username":"ann",)"
        R"("ignore":"*.tmp\nbuild/"})");
    EXPECT_EQ(sync_config_from_json(to_json(full)), full);
}

struct ReadCase {
    const char* name;
    const char* text;
    const char* error;  // nullptr: the read succeeds
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SyncConfigRead : public testing::TestWithParam<ReadCase> {};

TEST_P(SyncConfigRead, AcceptsOrRefuses) {
    auto config = sync_config_from_text(GetParam().text);
    if (GetParam().error == nullptr) {
        ASSERT_TRUE(config.has_value()) << config.error();
    } else {
        ASSERT_FALSE(config.has_value());
        EXPECT_NE(config.error().find(GetParam().error), std::string::npos) << config.error();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncConfigRead,
    testing::Values(ReadCase{"two_required_keys", R"( {"enabled":false,"remoteUrl":""} )", nullptr},
                    ReadCase{"unknown_key_skipped",
                             R"({"enabled":true,"remoteUrl":"u","extra":[1]})", nullptr},
                    ReadCase{"no_enabled", R"({"remoteUrl":"u"})", "missing field `enabled`"},
                    ReadCase{"no_remote_url", R"({"enabled":true})", "missing field `remoteUrl`"},
                    ReadCase{"enabled_twice", R"({"enabled":true,"enabled":false,"remoteUrl":""})",
                             "duplicate field `enabled`"},
                    ReadCase{"null_username", R"({"enabled":true,"remoteUrl":"","username":null})",
                             "invalid type: null"},
                    ReadCase{"not_an_object", R"("x")", "expected struct SyncConfig"},
                    ReadCase{"trailing_content", R"({"enabled":true,"remoteUrl":""} {})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SyncConfigJson, AbsentOptionalTextsReadEmpty) {
    auto config = sync_config_from_text(R"({"enabled":true,"remoteUrl":"u"})");
    ASSERT_TRUE(config);
    EXPECT_EQ(
        *config,
        (SyncConfig{
            .enabled = true, .remoteUrl = "u", .authMethod = "", .username = "", .ignore = ""}));
}

TEST(StoredCredentialJson, OmitsEmptyMembersAndRoundTrips) {
    StoredCredential only_method;
    only_method.method = "token";
    EXPECT_EQ(to_compact_text(only_method), R"({"method":"token"})");
    StoredCredential full{.method = "browser",
                          .token = "t",
                          .username = "u",
                          .password = "p",
                          .refreshToken = "r",
                          .expiresAt = -5};
    EXPECT_EQ(
        to_compact_text(full),
        R"({"method":"browser","token":"t","username":"u","password":"p","refreshToken":"r","expiresAt":-5})");
    EXPECT_EQ(stored_credential_from_text(to_compact_text(full)), full);
    EXPECT_EQ(to_compact(to_json(std::optional<StoredCredential>{})), "null");

    auto read = stored_credential_from_text(R"({"method":"password"})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->expiresAt, 0);
    for (const char* bad : {R"({"method":"t","expiresAt":"5"})", R"({"method":"t","token":null})",
                            R"({"token":"x"})", R"([1])"}) {
        EXPECT_FALSE(stored_credential_from_text(bad)) << bad;
    }
    EXPECT_EQ(stored_credential_from_text("5").error(),
              "invalid type: integer `5`, expected struct StoredCredential");
}

TEST(AuthConfigJson, ReadsWithDefaults) {
    auto config = auth_config_from_json(
        parse_strict(R"({"method":"token","credential":"abc","x":1})").value());
    ASSERT_TRUE(config);
    EXPECT_EQ(*config,
              (AuthConfig{.method = "token", .credential = "abc", .username = "", .password = ""}));
    EXPECT_EQ(auth_config_from_json(parse_strict(R"({"credential":"abc"})").value()).error(),
              "missing field `method`");
    EXPECT_EQ(auth_config_from_json(common::json::Json(true)).error(),
              "invalid type: boolean `true`, expected struct AuthConfig");
}

TEST(WrittenOnlyRecords, CarryEveryKeyAlways) {
    EXPECT_EQ(to_compact(to_json(RemoteConfig{})),
              R"({"indexPage":"","readOnly":false,"spaceName":"","credential":""})");
    EXPECT_EQ(to_compact(to_json(SyncStatusInfo{
                  .localFileCount = 3, .remoteFileCount = 0, .hasMatchingBaseline = true})),
              R"({"localFileCount":3,"remoteFileCount":0,"hasMatchingBaseline":true})");
}

TEST(SyncSnapshotJson, EmptyRecordGolden) {
    EXPECT_EQ(
        to_compact_text(SyncSnapshot{}),
        R"({"files":{},"nonSyncedFiles":{},"deletedPaths":[],"readOnlyPaths":{},"remoteHashes":{},"baseHashes":{}})");
}

TEST(SyncSnapshotJson, FullRecordRoundTripsWithIdentityLast) {
    SyncSnapshot snapshot;
    snapshot.files["a.md"] = {100, -200};
    snapshot.nonSyncedFiles["big.bin"] = common::FileMeta{.name = "big.bin",
                                                          .created = 1,
                                                          .lastModified = 2,
                                                          .contentType = "application/octet-stream",
                                                          .size = 3,
                                                          .perm = "rw"};
    snapshot.deletedPaths.insert("gone.md");
    snapshot.readOnlyPaths["ro.md"] = 7;
    snapshot.remoteHashes["a.md"] = "aa";
    snapshot.baseHashes["a.md"] = "bb";
    snapshot.remoteIdentity = "https://notes.example";
    const std::string text = to_compact_text(snapshot);
    EXPECT_EQ(
        text,
        R"({"files":{"a.md":[100,-200]},"nonSyncedFiles":{"big.bin":{"name":"big.bin","created":1,)"
        R"("lastModified":2,"contentType":"application/octet-stream","size":3,"perm":"rw"}},)"
        R"("deletedPaths":["gone.md"],"readOnlyPaths":{"ro.md":7},"remoteHashes":{"a.md":"aa"},)"
        R"("baseHashes":{"a.md":"bb"},"remoteIdentity":"https://notes.example"})");
    EXPECT_EQ(sync_snapshot_from_text(text), snapshot);
}

class SyncSnapshotRead : public testing::TestWithParam<ReadCase> {};

TEST_P(SyncSnapshotRead, AcceptsOrRefuses) {
    auto snapshot = sync_snapshot_from_text(GetParam().text);
    if (GetParam().error == nullptr) {
        ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    } else {
        ASSERT_FALSE(snapshot.has_value());
        EXPECT_NE(snapshot.error().find(GetParam().error), std::string::npos) << snapshot.error();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncSnapshotRead,
    testing::Values(
        ReadCase{"only_files", R"({"files":{}})", nullptr},
        ReadCase{"identity_null", R"({"files":{},"remoteIdentity":null})", nullptr},
        ReadCase{"repeated_deleted_path", R"({"files":{},"deletedPaths":["a","a"]})", nullptr},
        ReadCase{"unknown_member", R"({"files":{},"later":true})", nullptr},
        ReadCase{"empty_object", "{}", "missing field `files`"},
        ReadCase{"one_time", R"({"files":{"a":[1]}})", "tuple of size 2"},
        ReadCase{"three_times", R"({"files":{"a":[1,2,3]}})", "tuple of size 2"},
        ReadCase{"fraction_time", R"({"files":{"a":[1,2.5]}})", "floating point"},
        ReadCase{"read_only_beyond_i64",
                 R"({"files":{},"readOnlyPaths":{"a":9223372036854775808}})", "expected i64"},
        ReadCase{"bad_file_meta", R"({"files":{},"nonSyncedFiles":{"a":{"name":"a"}}})",
                 "missing field"},
        ReadCase{"files_twice", R"({"files":{},"files":{}})", "duplicate field `files`"},
        ReadCase{"not_an_object", "[]", "expected struct SyncSnapshot"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SyncSnapshotJson, OnlyFilesReadsAsEmptyBaseline) {
    auto snapshot = sync_snapshot_from_text(R"( {"files":{},"deletedPaths":["a","a"]} )");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->deletedPaths.size(), 1u);
    EXPECT_FALSE(snapshot->remoteIdentity.has_value());
}

}  // namespace
}  // namespace tw::desktop::sync::types
