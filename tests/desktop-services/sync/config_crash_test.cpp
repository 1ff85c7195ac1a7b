// A process killed at any moment while it saves a space's sync files leaves
// each file as its old or its new version: never cut short, never empty,
// never read as "sync off" or "no credential".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "desktop-services/sync/config.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::sync {
namespace {

constexpr std::string_view kFolder = "/notes/crash space";

struct Version {
    types::SyncConfig config;
    types::SyncSnapshot baseline;
    types::StoredCredential credential;
};

// Two versions whose texts differ in length by far, so a cut-short file can
// never pass for either; large enough that a write takes a while, so that
// kills land inside writes.
Version version(int n) {
    Version v;
    v.config = {.enabled = true,
                .remoteUrl = "https://notes.example/" + std::string(n * 200, 'u'),
                .authMethod = "password",
                .username = "ann" + std::to_string(n),
                .ignore = std::string(n * 300000, '*')};
    for (int i = 0; i < 20 + n * 20000; ++i)
        v.baseline.files["p" + std::to_string(i) + ".md"] = {i, n};
    v.baseline.remoteIdentity = "https://notes.example";
    v.credential.method = "password";
    v.credential.username = "ann";
    v.credential.password = "pw-" + std::to_string(n) + std::string(n * 300000, 'x');
    return v;
}

void save(const Version& v) {
    (void)config::save_sync_config(kFolder, v.config);
    (void)manager::save_snapshot_to_path(manager::snapshot_path_for_space(kFolder), v.baseline);
    (void)config::store_auth_credential(kFolder, v.credential);
}

void expect_one_of(const Version& a, const Version& b, const std::string& label) {
    const auto config = config::load_sync_config(kFolder);
    EXPECT_TRUE(config == a.config || config == b.config)
        << label << ": configuration " << config.remoteUrl.size();
    const auto baseline =
        manager::load_snapshot_from_path(manager::snapshot_path_for_space(kFolder));
    EXPECT_TRUE(baseline == a.baseline || baseline == b.baseline)
        << label << ": baseline of " << baseline.files.size() << " files";
    const auto credential = config::load_auth_credential(kFolder);
    EXPECT_TRUE(credential == a.credential || credential == b.credential)
        << label << ": credential " << (credential ? "changed" : "missing");
}

class SyncFilesUnderKill : public testing::Test {
  protected:
    test::TempDir data;
    test::ScopedEnv env{"TW_APP_DATA", data.path().c_str()};
    const Version versions[2] = {version(0), version(1)};
};

// The write that a crash interrupts, made certain: the child may write no
// file larger than 100 kB, so every new (larger) version is cut off in the
// middle of its write.
TEST_F(SyncFilesUnderKill, AWriteCutOffMidwayLeavesTheOldVersion) {
    save(versions[0]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100000, 100000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        save(versions[1]);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    expect_one_of(versions[0], versions[0], "cut off");
}

TEST_F(SyncFilesUnderKill, EveryFileLoadsAsTheOldOrTheNewVersion) {
    save(versions[0]);

    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> pause_us(0, 20000);
    for (int round = 0; round < 60; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 1;; ++i) save(versions[i % 2]);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        expect_one_of(versions[0], versions[1], "round " + std::to_string(round));
    }
}

}  // namespace
}  // namespace tw::desktop::sync
