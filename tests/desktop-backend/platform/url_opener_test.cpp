/*
 * Starts real child processes through open_url(), choosing the program with TW_URL_OPENER, and
 * checks what the child receives, where its output goes and how a failed start is reported. A
 * small shell script records its arguments in a file, and the test polls for that file instead of
 * assuming the script has finished when open_url() returns. Standard output is redirected to a
 * file around each call, so leaked child output would be found there. Looking for unreaped
 * children reads /proc, which ties that check to Linux.
 */
#include "desktop-backend/platform/url_opener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::backend::platform {
namespace {

namespace fs = std::filesystem;

// Writes to its standard output, then records how many arguments it got and
// its first one (the count on the first line), renamed into place whole.
constexpr std::string_view kRecordingOpener = R"(#!/bin/sh
echo "the opener's own output"
out="$(dirname "$0")/argv"
printf '%s\n%s' "$#" "$1" > "$out.tmp"
mv "$out.tmp" "$out"
)";

// Tests the condition before the deadline, so something already true returns without sleeping. The
// result is false once 20 seconds have passed, and the steady clock keeps that limit unaffected by
// changes to the system time.
bool wait_for(const auto& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Finished children of this process that nobody has reaped.
int zombie_children() {
    int zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Many entries of /proc are not processes, and a process may vanish between the listing
        // and the read; both end up here and are skipped.
        if (!std::getline(stat, line)) continue;
        // The command name stands in parentheses and may itself contain spaces or a closing one,
        // so fields are counted from the last. From "12 (a) b) Z 7" this leaves " Z 7": state Z,
        // parent 7.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        long parent = 0;
        rest >> state >> parent;
        if (state == 'Z' && parent == ::getpid()) ++zombies;
    }
    return zombies;
}

// Points this process's standard output at a file for one scope.
class StdoutToFile {
  public:
    // The original descriptor is duplicated before the body replaces it. The flush then sends text
    // already buffered to the old target, not into the file.
    explicit StdoutToFile(const fs::path& file) : saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutToFile() {
        // Flushes while the file is still in place, so text printed during the scope lands there
        // and not on the restored output.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StdoutToFile(const StdoutToFile&) = delete;
    StdoutToFile& operator=(const StdoutToFile&) = delete;

  private:
    int saved_;
};

TEST(UrlOpener, PassesTheAddressAsItsOnlyArgumentAndKeepsItsOutputOffTheBackendsStdout) {
    test::TempDir dir;
    dir.write("opener", kRecordingOpener);
    fs::permissions(dir.path() / "opener", fs::perms::owner_all);
    test::ScopedEnv opener("TW_URL_OPENER", (dir.path() / "opener").c_str());
    const std::string planted = (dir.path() / "planted").string();
    test::LogCapture log;  // the test's own log would go to standard output

    // Spaces, quotes, command substitution, a separator and backticks: if a shell interpreted one
    // of these, the argument would change or be split, or the `planted` file would appear.
    const std::string urls[] = {
        "http://127.0.0.1:8080/.auth/authorize?client_id=tarnwick-app&state=ab%2Dcd",
        "http://h/a b\tc",
        "http://h/'quoted' \"twice\"",
        "http://h/$(touch " + planted + ")",
        "http://h/x; touch " + planted,
        "http://h/`touch " + planted + "`",
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        // A recording left from the previous address would end the wait below at once.
        fs::remove(dir.path() / "argv");
        std::expected<void, std::string> opened;
        // Declared outside the block so the assertions run after standard output is restored;
        // their messages would otherwise go into the captured file.
        bool recorded = false;
        {
            StdoutToFile capture(dir.path() / "stdout");
            opened = open_url(url);
            recorded = wait_for([&] { return dir.exists("argv"); });
        }
        ASSERT_TRUE(opened.has_value()) << opened.error();
        ASSERT_TRUE(recorded);
        EXPECT_EQ(dir.read("argv"), "1\n" + url);
        // The script prints before it records its arguments, so once the recording exists a leaked
        // line would already be in this file.
        EXPECT_EQ(dir.read("stdout"), "");
    }
    EXPECT_FALSE(fs::exists(planted));
    // Polled, because the last child may still be exiting when its recording appears.
    EXPECT_TRUE(wait_for([] { return zombie_children() == 0; }));
    EXPECT_NE(log.text().find("Started the URL opener " + (dir.path() / "opener").string()),
              std::string::npos)
        << log.text();
}

TEST(UrlOpener, AProgramThatCannotStartIsAnError) {
    test::TempDir dir;
    // Written without execute permission, so the file is found but starting it is denied.
    dir.write("not-executable", "#!/bin/sh\n");
    struct Case {
        const char* name;
        std::string opener;  // TW_URL_OPENER
        std::string error;
    };
    const Case cases[] = {
        {"missing program", "/nonexistent/opener",
         "/nonexistent/opener: No such file or directory"},
        {"not executable", (dir.path() / "not-executable").string(),
         (dir.path() / "not-executable").string() + ": Permission denied"},
        {"empty falls back to xdg-open", "", "xdg-open: No such file or directory"},
    };
    // An empty PATH: the fallback is looked up and not found, never started.
    test::ScopedEnv path("PATH", dir.path().c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv opener("TW_URL_OPENER", c.opener.c_str());
        // A new capture for each case, so the log can be compared as a whole with that case's
        // single line.
        test::LogCapture log;
        auto opened = open_url("http://127.0.0.1:1/");
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), c.error);
        EXPECT_EQ(log.text(), "Could not start the URL opener: " + c.error + "\n");
    }
}

}  // namespace
}  // namespace tw::backend::platform
