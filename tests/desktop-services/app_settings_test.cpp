/*
 * Runs the settings store against a real JSON file in a temporary directory that TW_APP_DATA
 * points to. Setters, getters and raw file reads all meet in that one file, so a test can write
 * text by hand, call the code and look at the bytes left behind. A table of texts checks the
 * parser on its own, without a file. The later tests cover saves that fail, files that cannot be
 * parsed or opened, and setters on several threads at once.
 */
#include "desktop-services/app_settings.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::app_settings {
namespace {

class SettingsTest : public testing::Test {
  protected:
    // Must stay declared before env, whose initialiser reads data.path(). Destruction runs the
    // other way round, so env goes first.
    test::TempDir data;
    test::ScopedEnv env{"TW_APP_DATA", data.path().c_str()};

    void write_file(std::string_view text) const { data.write("app_settings.json", text); }
    std::string file_text() const { return data.read("app_settings.json"); }
    // Gives bare file names, so a result can go straight to data.read(). Directory order is
    // unspecified, so only the count and a lone entry mean anything.
    std::vector<std::string> corrupt_copies() const {
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(data.path())) {
            auto name = item.path().filename().string();
            if (name.starts_with("app_settings.json.corrupt-")) names.push_back(name);
        }
        return names;
    }
};

TEST_F(SettingsTest, NoFileGivesTheDefaults) {
    EXPECT_EQ(load_settings(), AppSettings{});
    EXPECT_EQ(get_meta_space_id(), std::nullopt);
    // Neither the load nor the getter may create the file as a side effect.
    EXPECT_FALSE(data.exists("app_settings.json"));
}

TEST_F(SettingsTest, FileTextGolden) {
    AppSettings settings{.clientId = "c",
                         .metaSpaceId = "m",
                         .semanticSearchEnabled = true,
                         .profile = {.fullName = "Ann", .email = "a@x"}};
    ASSERT_TRUE(try_save_settings(settings));
    // Compared byte for byte: two-space indent, members in this fixed order and no newline after
    // the closing brace.
    EXPECT_EQ(file_text(), R"({
  "clientId": "c",
  "metaSpaceId": "m",
  "semanticSearchEnabled": true,
  "profile": {
    "fullName": "Ann",
    "email": "a@x"
  }
})");
    EXPECT_EQ(load_settings(), settings);
    struct stat info {};
    ASSERT_EQ(::stat((data.path() / "app_settings.json").c_str(), &info), 0);
    // Only the owner may read or write the file. The mask drops the file-type bits that st_mode
    // also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Defaults are written out too, but an unset metaSpaceId leaves its member out rather than
    // storing null.
    ASSERT_TRUE(try_save_settings(AppSettings{}));
    EXPECT_EQ(file_text(), R"({
  "clientId": "",
  "semanticSearchEnabled": false,
  "profile": {
    "fullName": "",
    "email": ""
  }
})");
    EXPECT_EQ(common::json::to_compact(to_json(AppProfile{})), R"({"fullName":"","email":""})");
}

TEST_F(SettingsTest, ClientIdIsCreatedOnceAndKept) {
    const std::string id = get_client_id();
    // The pattern is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
    // or b.
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_EQ(get_client_id(), id);
    EXPECT_EQ(load_settings().clientId, id);
}

TEST_F(SettingsTest, MetaSpaceMemberComesAndGoes) {
    write_file(R"({"clientId":"keep"})");
    set_meta_space_id("space-1");
    // Offset 4 is what follows the brace, the newline and two spaces, so a match there proves that
    // clientId comes first and metaSpaceId directly after it.
    EXPECT_EQ(file_text().find("\"clientId\": \"keep\",\n  \"metaSpaceId\": \"space-1\",\n  "
                               "\"semanticSearchEnabled\""),
              4u);
    EXPECT_EQ(get_meta_space_id(), "space-1");
    set_meta_space_id(std::nullopt);
    EXPECT_EQ(file_text().find("metaSpaceId"), std::string::npos);
    EXPECT_EQ(load_settings().clientId, "keep");
}

// One parser input. gtest appends name to the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct ReadCase {
    const char* name;
    std::string text;
    bool valid;
};

// The enclosing object counts as one level: depth 2 gives {"clientId":"c","theme":[[]]}, three
// levels in all. That is why kMaxDepth - 1 arrays still fit and kMaxDepth do not.
std::string with_member_nested(std::size_t depth) {
    return R"({"clientId":"c","theme":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// gtest finds this by argument-dependent lookup; without it a case would be printed as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SettingsRead : public testing::TestWithParam<ReadCase> {};

TEST_P(SettingsRead, InvalidTextMeansDefaults) {
    auto settings = settings_from_text(GetParam().text);
    // Only acceptance is compared, not the parsed values. The parser's error text is added to the
    // failure message when a text was rejected.
    EXPECT_EQ(settings.has_value(), GetParam().valid) << (settings ? "" : settings.error());
}

// Missing and unknown members are fine, but a known member of the wrong type or a repeated
// clientId rejects the whole text. Of the members tried with null, only metaSpaceId accepts it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRead,
    testing::Values(ReadCase{"only_client_id", R"({"clientId":"x"})", true},
                    ReadCase{"meta_null", R"({"metaSpaceId":null})", true},
                    ReadCase{"extra_member", R"({"theme":"dark","profile":{"fullName":"A","x":1}})",
                             true},
                    ReadCase{"empty_object", "{}", true},
                    ReadCase{"switch_as_string", R"({"semanticSearchEnabled":"yes"})", false},
                    ReadCase{"client_id_twice", R"({"clientId":"a","clientId":"b"})", false},
                    ReadCase{"client_id_null", R"({"clientId":null})", false},
                    ReadCase{"profile_null", R"({"profile":null})", false},
                    ReadCase{"second_object", R"({"clientId":"a"} {})", false},
                    ReadCase{"top_level_string", R"("settings")", false},
                    ReadCase{"not_json", "clientId=a", false},
                    // Read with the same nesting bound as every stored file.
                    ReadCase{"member_nested_to_the_bound",
                             with_member_nested(common::json::kMaxDepth - 1), true},
                    ReadCase{"member_nested_beyond_the_bound",
                             with_member_nested(common::json::kMaxDepth), false},
                    ReadCase{"member_nested_100000_deep", with_member_nested(100000), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, UnknownMembersAreDroppedByTheNextSave) {
    write_file(R"({"clientId":"c","theme":"dark","metaSpaceId":null})");
    auto settings = load_settings();
    EXPECT_EQ(settings.clientId, "c");
    EXPECT_EQ(settings.metaSpaceId, std::nullopt);
    // The setter loads, changes one field and writes everything back, so clientId must come
    // through while the unknown theme is lost.
    ASSERT_TRUE(set_semantic_search_enabled(true));
    EXPECT_EQ(file_text().find("theme"), std::string::npos);
    EXPECT_TRUE(load_settings().semanticSearchEnabled);
    EXPECT_EQ(load_settings().clientId, "c");
}

TEST_F(SettingsTest, SaveCreatesTheDataDirectory) {
    // Overrides the fixture's variable for this test. Neither a nor b exists yet, so the save has
    // to create both levels.
    test::ScopedEnv nested("TW_APP_DATA", (data.path() / "a" / "b").c_str());
    set_profile({.fullName = "Ann", .email = "ann@example.org"});
    EXPECT_EQ(load_settings().profile, (AppProfile{"Ann", "ann@example.org"}));
    EXPECT_TRUE(data.exists("a/b/app_settings.json"));
}

TEST_F(SettingsTest, FailedSavesAreReportedByEverySetter) {
    // A regular file in place of the data directory makes saving fail with ENOTDIR, even for root,
    // whom permission bits would not stop.
    data.write("blocker", "x");
    test::ScopedEnv blocked("TW_APP_DATA", (data.path() / "blocker").c_str());
    EXPECT_EQ(set_semantic_search_enabled(true).error(), "Not a directory (os error 20)");
    EXPECT_EQ(set_meta_space_id("m").error(), "Not a directory (os error 20)");
    EXPECT_EQ(set_profile({.fullName = "Ann", .email = ""}).error(),
              "Not a directory (os error 20)");
    // The id is still handed out, just not stored, so the next call makes another.
    const std::string first = get_client_id();
    EXPECT_EQ(first.size(), 36u);
    EXPECT_NE(get_client_id(), first);
}

TEST_F(SettingsTest, UnreadableFileIsSetAsideNotLost) {
    // Ends after a comma, so it is not valid JSON, though a person could still recover the id from
    // it.
    const std::string broken = R"({"clientId":"precious","profile":{"fullName":"Ann"},)";
    write_file(broken);
    EXPECT_EQ(load_settings(), AppSettings{});
    // Capture starts after the load, so the message must come from the setter, which puts the
    // broken text aside before it writes.
    test::LogCapture log;
    set_profile({.fullName = "New", .email = ""});
    auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(data.read(copies[0]), broken);
    EXPECT_NE(log.text().find("was set aside as"), std::string::npos);
    EXPECT_EQ(load_settings().profile.fullName, "New");
    set_profile({.fullName = "Newer", .email = ""});
    // The file is valid again by now, so another save must not make a second copy.
    EXPECT_EQ(corrupt_copies().size(), 1u);
}

TEST_F(SettingsTest, FileThatCannotBeReadIsSetAsideToo) {
    // Needs a user for whom the file is unreadable: a forked child drops to
    // "nobody", which owns the data folder but may not read the file.
    if (!test::running_as_root()) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    const struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    write_file(R"({"clientId":"precious"})");
    const auto file = data.path() / "app_settings.json";
    // Renaming a file needs write access to its directory, not to the file itself, so nobody has
    // to own the folder.
    ASSERT_EQ(::chown(data.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // Mode 0 shuts out the owner but not root, so the parent can still read the copy at the end.
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit: returning would run the fixture's destructors and the
    // remaining tests in a second process. Its codes are 0 for success, 1 for a name that was not
    // stored and 2 for ids that could not be dropped.
    if (child == 0) {
        // The group goes first, because after the user id is dropped the process may no longer
        // change its group.
        if (::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
            ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
            ::_exit(2);
        }
        set_profile({.fullName = "Ann", .email = ""});
        ::_exit(load_settings().profile.fullName == "Ann" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only after a normal exit, so a child killed by a signal stops
    // the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(data.read(copies[0]), R"({"clientId":"precious"})");
}

// Each setter rewrites the whole file, so load and save must happen as one step. Otherwise a
// thread could write back an old value of a field that another thread has just changed.
TEST_F(SettingsTest, ConcurrentSettersLoseNoChange) {
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    threads.emplace_back([] {
        for (int i = 0; i < kRounds; ++i) set_meta_space_id("meta-" + std::to_string(i));
    });
    threads.emplace_back([] {
        // The last round has i = 39, which is odd, so the switch ends up on, as checked below.
        for (int i = 0; i < kRounds; ++i) (void)set_semantic_search_enabled(i % 2 == 1);
    });
    threads.emplace_back([] {
        for (int i = 0; i < kRounds; ++i)
            set_profile({.fullName = "name-" + std::to_string(i), .email = ""});
    });
    // Written by one thread and read only after the join, so it needs no lock.
    std::string id;
    threads.emplace_back([&] { id = get_client_id(); });
    for (auto& thread : threads) thread.join();
    const auto settings = load_settings();
    EXPECT_EQ(settings.metaSpaceId, "meta-" + std::to_string(kRounds - 1));
    EXPECT_TRUE(settings.semanticSearchEnabled);
    EXPECT_EQ(settings.profile.fullName, "name-" + std::to_string(kRounds - 1));
    EXPECT_EQ(settings.clientId, id);
}

}  // namespace
}  // namespace tw::desktop::app_settings
