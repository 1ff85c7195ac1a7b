/*
 * Checks reading lines from a file descriptor, the text form of process errors, and the checks
 * made on the TW_APP_* environment variables. Line input goes through a real pipe, so the reader
 * meets real read boundaries and a real end of file. The variable tests set values through
 * ScopedEnv objects whose scopes decide which values are in force at each call. The environment
 * and the working directory belong to the whole process, so these tests must not run side by side
 * in one process.
 */
#include "desktop-backend/entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::backend {
namespace {

using tw::test::ScopedEnv;

// Every line LineReader gives for the bytes, then "<end>" or "<error: ...>".
std::vector<std::string> read_all(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // A pipe holds a limited number of bytes, so writing a long input on the reading thread could
    // block before anything is read. Closing the write end afterwards is what lets the reader see
    // the end of input.
    std::thread writer([&] {
        std::size_t done = 0;
        // write may take only part of the data, so the loop goes on from the bytes already
        // accepted.
        while (done < input.size()) {
            ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    std::vector<std::string> lines;
    LineReader reader(fds[0]);
    for (;;) {
        auto line = reader.next_line();
        // The error is checked first, because only a successful result holds the optional line. An
        // empty optional means end of input, which is not the same as an empty line.
        if (!line) {
            lines.push_back("<" + line.error().render() + ">");
            break;
        }
        if (!*line) {
            lines.push_back("<end>");
            break;
        }
        lines.push_back(**line);
    }
    // The reader may stop early on invalid input. The read end stays open until the writer is
    // done, since writing to a pipe without a reader raises SIGPIPE, which ends the process by
    // default.
    writer.join();
    ::close(fds[0]);
    return lines;
}

struct LinesCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
};

// GoogleTest finds this by its name and prints the case name in place of the raw bytes of the
// struct.
void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

class LineSplitting : public testing::TestWithParam<LinesCase> {};

TEST_P(LineSplitting, GivesTheExpectedLines) {
    EXPECT_EQ(read_all(GetParam().input), GetParam().lines);
}

// The whole rendered error, with the angle brackets that read_all puts around it.
const std::string kInvalidUtf8 =
    "<Error: Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }>";

// One carriage return is removed, and only directly before a line feed: "a\r\r\n" gives "a\r", and
// "a\rb" stays whole. A last line without a line feed still counts, but no empty line follows a
// final line feed. Invalid UTF-8 ends the reading, so "ok" is delivered and "later" is not. The
// names become part of the test names and must be unique, with letters, digits and underscores
// only.
INSTANTIATE_TEST_SUITE_P(
    Input, LineSplitting,
    testing::Values(
        LinesCase{"nothing", "", {"<end>"}}, LinesCase{"lines", "a\nb\n", {"a", "b", "<end>"}},
        LinesCase{"last_line_without_line_feed", "a\nb", {"a", "b", "<end>"}},
        LinesCase{"crlf", "a\r\nb\r\n", {"a", "b", "<end>"}},
        LinesCase{"only_one_carriage_return_removed", "a\r\r\n", {"a\r", "<end>"}},
        LinesCase{"lone_carriage_return_kept", "a\rb\n", {"a\rb", "<end>"}},
        LinesCase{"empty_lines", "\n\r\n\n", {"", "", "", "<end>"}},
        LinesCase{"line_longer_than_the_buffer",
                  std::string(20000, 'x') + "\ny\n",
                  {std::string(20000, 'x'), "y", "<end>"}},
        LinesCase{"utf8", "{\"x\":\"Ünïcode ✓ 😀\"}\n", {"{\"x\":\"Ünïcode ✓ 😀\"}", "<end>"}},
        LinesCase{"invalid_utf8_ends_reading", "ok\n\xff\nlater\n", {"ok", kInvalidUtf8}},
        LinesCase{"surrogate_is_invalid", "\xed\xa0\x80\n", {kInvalidUtf8}},
        LinesCase{"overlong_is_invalid", "\xc0\xaf\n", {kInvalidUtf8}},
        LinesCase{"truncated_sequence_at_end", "ok\n\xe2\x82", {"ok", kInvalidUtf8}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineReader, SequenceSplitAcrossReadsIsValid) {
    // "€" (3 bytes) straddles the 8,192-byte read buffer.
    std::string input(8191, 'a');
    // The first byte of the sign is byte 8,192 and fills the buffer; the other two and the line
    // feed need another read.
    input += "\xe2\x82\xac\n";
    auto lines = read_all(input);
    // The long line and "<end>". The line has 8,191 + 3 = 8,194 bytes, without its line feed.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 8194u);
}

TEST(ProcessError, RendersADiagnosticRecord) {
    // A plain message is printed in quotes, with no kind or code.
    EXPECT_EQ(ProcessError::message("TW_APP_DATA must be an absolute directory").render(),
              "Error: \"TW_APP_DATA must be an absolute directory\"");
    EXPECT_EQ(ProcessError::os(ENOTDIR).render(),
              "Error: Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }");
    // Quotes and line feeds in the text are escaped, so the record stays on one line.
    EXPECT_EQ(ProcessError::custom("Other", "say \"hi\"\n").render(),
              "Error: Custom { kind: Other, error: \"say \\\"hi\\\"\\n\" }");
}

struct DataCase {
    const char* name;
    const char* value;  // nullptr: unset
    std::string error;  // empty: success
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class AppDataCheck : public testing::TestWithParam<DataCase> {};

TEST_P(AppDataCheck, RefusesWithItsMessage) {
    // A null value removes the variable for this test, even if the surrounding environment has it.
    ScopedEnv env("TW_APP_DATA", GetParam().value);
    auto prepared = prepare_app_data();
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().render(), GetParam().error);
}

// Unset and empty count as the same mistake and share a message. "./data" is refused like "data":
// the value must be absolute as given and is not resolved against the working directory.
INSTANTIATE_TEST_SUITE_P(
    Values, AppDataCheck,
    testing::Values(
        DataCase{"unset", nullptr,
                 "Error: \"TW_APP_DATA must specify an isolated Electron backend profile\""},
        DataCase{"empty", "",
                 "Error: \"TW_APP_DATA must specify an isolated Electron backend profile\""},
        DataCase{"relative", "data", "Error: \"TW_APP_DATA must be an absolute directory\""},
        DataCase{"dot_relative", "./data", "Error: \"TW_APP_DATA must be an absolute directory\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppData, CreatesTheDirectoryWithItsParents) {
    test::TempDir dir;
    // Neither "a" nor "b" exists yet, so creating only the last part would fail.
    const auto target = dir.path() / "a" / "b" / "data";
    ScopedEnv env("TW_APP_DATA", target.c_str());
    ASSERT_TRUE(prepare_app_data().has_value());
    EXPECT_TRUE(std::filesystem::is_directory(target));
    // An existing directory is accepted.
    EXPECT_TRUE(prepare_app_data().has_value());
}

TEST(AppData, RelativeValueCreatesNothing) {
    test::TempDir dir;
    const auto cwd = std::filesystem::current_path();
    // Makes the temporary directory the place where a relative "data" would appear if it were
    // created.
    std::filesystem::current_path(dir.path());
    {
        ScopedEnv env("TW_APP_DATA", "data");
        // EXPECT and not ASSERT: an early return would skip the line that restores the working
        // directory for later tests.
        EXPECT_FALSE(prepare_app_data().has_value());
    }
    std::filesystem::current_path(cwd);
    EXPECT_FALSE(dir.exists("data"));
}

TEST(AppData, PathThatCannotBeCreatedFailsWithTheSystemError) {
    test::TempDir dir;
    dir.write("file", "x");
    {
        // The parent is a regular file, so the system reports exactly ENOTDIR.
        ScopedEnv below("TW_APP_DATA", (dir.path() / "file" / "data").c_str());
        auto prepared = prepare_app_data();
        ASSERT_FALSE(prepared.has_value());
        EXPECT_EQ(prepared.error(), ProcessError::os(ENOTDIR));
    }
    // Here the target itself is the file. Only the form of a system error is required, not a
    // certain code.
    ScopedEnv file("TW_APP_DATA", (dir.path() / "file").c_str());
    auto prepared = prepare_app_data();
    ASSERT_FALSE(prepared.has_value());
    EXPECT_NE(prepared.error().render().find("Error: Os { code: "), std::string::npos);
}

TEST(ResourceVariables, FirstMissingOneIsNamedAndValuesAreKeptAsTheyAre) {
    {
        // Docs and assets are both unset, and the error names docs, which shows the order of the
        // checks: bundle, docs, assets.
        ScopedEnv bundle("TW_APP_CLIENT_BUNDLE", " /bundle ");
        ScopedEnv docs("TW_APP_DOCS", nullptr);
        ScopedEnv assets("TW_APP_ASSETS", nullptr);
        auto paths = resource_paths_from_env();
        ASSERT_FALSE(paths.has_value());
        EXPECT_EQ(paths.error().render(),
                  "Error: Custom { kind: Other, error: \"TW_APP_DOCS must be configured before "
                  "startup\" }");
    }
    {
        // An empty value counts as missing, while one with blanks around it is accepted and kept
        // untrimmed.
        ScopedEnv bundle("TW_APP_CLIENT_BUNDLE", "");
        auto paths = resource_paths_from_env();
        ASSERT_FALSE(paths.has_value());
        EXPECT_EQ(paths.error(),
                  ProcessError::custom("Other",
                                       "TW_APP_CLIENT_BUNDLE must be configured before startup"));
    }
    ScopedEnv bundle("TW_APP_CLIENT_BUNDLE", " /bundle ");
    ScopedEnv docs("TW_APP_DOCS", "/docs");
    ScopedEnv assets("TW_APP_ASSETS", nullptr);
    EXPECT_EQ(resource_paths_from_env().error(),
              ProcessError::custom("Other", "TW_APP_ASSETS must be configured before startup"));
    // Covers the unset value declared above. Both objects end with the test, the later one first,
    // so the changes are undone in reverse.
    ScopedEnv assets_set("TW_APP_ASSETS", "rel/assets");
    auto paths = resource_paths_from_env();
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths->client_bundle, " /bundle ");
    EXPECT_EQ(paths->docs, "/docs");
    // Relative paths are accepted here, unlike in TW_APP_DATA.
    EXPECT_EQ(paths->assets, "rel/assets");
}

}  // namespace
}  // namespace tw::backend
