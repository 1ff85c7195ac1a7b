/*
 * Checks how boot settings are written as JSON and how the revisions mode is chosen. One test
 * writes a partly filled config into an object that already holds a key and compares the whole
 * text. A table then feeds resolve_revisions_mode four inputs per row, and its rows together fix
 * which input wins over which. The last test captures the log, because an unknown setting yields
 * the same mode as a known "disabled" and differs only in the warning.
 */
#include "server-common/boot_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server-common/strict_json.hpp"
#include "support/log_capture.hpp"

namespace tw::common {
namespace {

TEST(BootConfigTest, WritesTheElevenKeysInOrderIntoTheCallersObject) {
    BootConfig config;
    config.space_folder_path = "/Users/ada/Notes";
    config.space_name = "Notes";
    config.index_page = "Home";
    config.revisions = RevisionsMode::Unmanaged;

    // ordered_json keeps insertion order, so a key set on either side of the call shows that the
    // function appends to the object and neither clears nor reorders it.
    nlohmann::ordered_json object;
    object["before"] = 1;
    write_boot_config(object, config);
    object["after"] = 2;
    // Fields left unset above still appear, so a changed default or a renamed key breaks this
    // comparison.
    EXPECT_EQ(json::to_compact(object),
              R"({"before":1,"spaceFolderPath":"/Users/ada/Notes","spaceName":"Notes",)"
              R"("indexPage":"Home","readOnly":false,"logPush":false,)"
              R"("enableClientEncryption":false,"accountManaged":false,"shellBackend":"local",)"
              R"("disableServiceWorker":true,"syncProtocolVersion":2,"revisions":"unmanaged",)"
              R"("after":2})");
}

TEST(BootConfigTest, RevisionsModeNames) {
    EXPECT_EQ(revisions_mode_name(RevisionsMode::Managed), "managed");
    EXPECT_EQ(revisions_mode_name(RevisionsMode::Unmanaged), "unmanaged");
    EXPECT_EQ(revisions_mode_name(RevisionsMode::Disabled), "disabled");
}

struct ModeCase {
    std::string name;
    // The rows below fill this by position: single file, setting, inside a Git repository, synced.
    RevisionsModeInputs inputs;
    RevisionsMode expected;
};

class ResolveRevisionsModeTest : public testing::TestWithParam<ModeCase> {};

TEST_P(ResolveRevisionsModeTest, FollowsTheRules) {
    EXPECT_EQ(resolve_revisions_mode(GetParam().inputs), GetParam().expected);
}

// With no setting, sync wins over the single-file rule: {true, nullopt, false, true} gives
// Unmanaged. Without sync, a single file is Disabled even when the setting says "managed". For a
// folder the setting decides, and Git counts only when there is none.
INSTANTIATE_TEST_SUITE_P(
    Spaces, ResolveRevisionsModeTest,
    testing::Values(
        ModeCase{"SingleFileIgnoresManagedSetting",
                 {true, "managed", true, false},
                 RevisionsMode::Disabled},
        ModeCase{"ManagedSetting", {false, "managed", false, false}, RevisionsMode::Managed},
        ModeCase{"UnmanagedSetting", {false, "unmanaged", false, false}, RevisionsMode::Unmanaged},
        ModeCase{
            "SettingIsCaseSensitive", {false, "Managed", true, false}, RevisionsMode::Disabled},
        ModeCase{"UnknownSettingDisables", {false, "always", true, true}, RevisionsMode::Disabled},
        ModeCase{
            "InsideGitRepository", {false, std::nullopt, true, false}, RevisionsMode::Unmanaged},
        ModeCase{
            "OutsideGitRepository", {false, std::nullopt, false, false}, RevisionsMode::Disabled},
        ModeCase{
            "SyncedWithoutSetting", {false, std::nullopt, false, true}, RevisionsMode::Unmanaged},
        ModeCase{"SyncedSingleFileWithoutSetting",
                 {true, std::nullopt, false, true},
                 RevisionsMode::Unmanaged},
        ModeCase{
            "SyncedWithSettingKeepsIt", {false, "managed", false, true}, RevisionsMode::Managed}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tw::common

namespace tw::common {
namespace {

// Any setting text, valid UTF-8 or not, is quoted into the warning without
// failing.
TEST(BootConfigTest, UnknownModeWarningQuotesAnyText) {
    struct Case {
        std::string setting;
        std::string quoted;
    };
    const Case cases[] = {
        {"always", "\"always\""},
        {"two\nlines \"q\"", "\"two\\nlines \\\"q\\\"\""},
        {"bad \xff byte", "\"bad \xff byte\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        // A new capture per case keeps the warnings of earlier cases out of the comparison.
        test::LogCapture log;
        EXPECT_EQ(resolve_revisions_mode({false, c.setting, false, false}),
                  RevisionsMode::Disabled);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Unknown revisions mode " + c.quoted +
                                                        "; treating as disabled"});
    }
    // The disabled mode is a known one.
    test::LogCapture log;
    EXPECT_EQ(resolve_revisions_mode({false, "disabled", true, false}), RevisionsMode::Disabled);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tw::common
