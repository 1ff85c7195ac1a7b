/*
 * Checks how revision history is read: first the parsers, fed with hand-written git output, then
 * the queries, run against real repositories. Parser tests build their token stream with record()
 * and z(), so cut or misordered output can be tried without a repository. Query tests make commits
 * through History with fixed times and authors, open a RevisionStore on the folder, and compare
 * the answers with literal values or with what git prints itself. The two larger fixtures build
 * their repository once per suite and give each test a copy, so a test may change files and add
 * commits without touching its neighbours.
 */
#include "server/revisions/read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/git_repo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::server::revisions::read {
namespace {

namespace fs = std::filesystem;
using common::RevisionsMode;
using test::RepoBuilder;

}  // namespace

// Failure messages show records as their JSON.
void PrintTo(const RangeSummary& value, std::ostream* os) { *os << to_json(value).dump(); }
// These overloads stay outside the unnamed namespace because GoogleTest finds them by
// argument-dependent lookup, which would not look into it.
void PrintTo(const RangeFile& value, std::ostream* os) { *os << to_json(value).dump(); }
void PrintTo(const SpaceLog& value, std::ostream* os) { *os << to_json(value).dump(); }
void PrintTo(const LogCommit& value, std::ostream* os) { *os << to_json(value).dump(); }
void PrintTo(const LogFile& value, std::ostream* os) { *os << to_json(value).dump(); }
void PrintTo(const FileRevisions& value, std::ostream* os) { *os << to_json(value).dump(); }
void PrintTo(const RevisionEntry& value, std::ostream* os) { *os << to_json(value).dump(); }

namespace {

// ---------------------------------------------------------------------------
// Helpers.

// A commit record as the space log's format prints it, with its brackets.
std::string record(std::string_view rev, std::string_view seconds, std::string_view author,
                   std::string_view subject) {
    // The 1e bytes at both ends mark the token as a commit, and the 1f bytes part its four fields.
    // Given to z(), the whole record is one token.
    return "\x1e" + std::string(rev) + "\x1f" + std::string(seconds) + "\x1f" +
           std::string(author) + "\x1f" + std::string(subject) + "\x1e";
}

// NUL-joined tokens, as git prints them under -z.
std::string z(std::initializer_list<std::string_view> tokens) {
    // A NUL follows the last token too, as a terminator and not just a separator. An empty token
    // is possible and is used below for an empty path.
    std::string out;
    for (auto token : tokens) {
        out += token;
        out += '\0';
    }
    return out;
}

// The letters a, b and c are hexadecimal digits, so forty of them form a valid full object name.
const std::string kRevA(40, 'a');
const std::string kRevB(40, 'b');
const std::string kRevC(40, 'c');

// "a\nb\n" gives two items, not three, because the text after the last line feed is empty and ends
// the loop. A last line without a line feed is kept, and so is an empty line in the middle.
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        out.emplace_back(text.substr(0, end));
        text = end == text.npos ? std::string_view() : text.substr(end + 1);
    }
    return out;
}

template <class T>
std::vector<std::string> revs_of(const std::vector<T>& items) {
    std::vector<std::string> revs;
    for (const auto& item : items) revs.push_back(item.rev);
    return revs;
}

// A repository built through the git command line with fixed commit times
// and chosen author names, in an isolated git configuration.
class History {
  public:
    // With `init` false, works on the repository already in `dir`.
    explicit History(fs::path dir, bool init = true) : repo_(std::move(dir), init) {}

    const RepoBuilder& repo() const { return repo_; }
    void write(std::string_view path, std::string_view content) const {
        repo_.write(path, content);
    }
    // Takes the file out of the working tree alone. The deletion stays uncommitted until the next
    // commit() stages it.
    void remove(std::string_view path) const { fs::remove(repo_.dir() / fs::path(path)); }
    std::string git(const std::vector<std::string>& args) const { return repo_.git(args); }

    // Stages everything and commits it at `seconds` (author and committer
    // time) as `author`; answers the commit id.
    std::string commit(std::string_view message, long seconds, std::string_view author = "Ann") {
        // The @ tells git to read the number as seconds since 1970. Values as small as 1000 would
        // not be taken for a time without it.
        auto date = "@" + std::to_string(seconds) + " +0000";
        test::ScopedEnv author_date("GIT_AUTHOR_DATE", date.c_str());
        // Git orders its log by committer time, so setting the author time alone would leave the
        // order to the clock.
        test::ScopedEnv committer_date("GIT_COMMITTER_DATE", date.c_str());
        test::ScopedEnv name("GIT_AUTHOR_NAME", std::string(author).c_str());
        repo_.git({"add", "-A"});
        // An unchanged tree may be committed too, and hooks are not run.
        repo_.git({"commit", "-q", "--no-verify", "--allow-empty", "-m", std::string(message)});
        auto id = repo_.git({"rev-parse", "HEAD"});
        // Cuts the line feed that git prints, so the id can be compared with the `rev` of a
        // record.
        return id.substr(0, id.find('\n'));
    }

    // `git log --format=%H` with extra arguments, one id per line.
    std::vector<std::string> log_ids(std::vector<std::string> extra = {}) const {
        // The extra arguments come last, so a caller can add options as well as "--" and a path.
        std::vector<std::string> args = {"log", "--format=%H"};
        args.insert(args.end(), extra.begin(), extra.end());
        return lines(repo_.git(args));
    }

  private:
    RepoBuilder repo_;
};

class ReadTest : public testing::Test {
  protected:
    // Members of a base class are built before those of a derived fixture, so the isolation is in
    // place before a History member exists.
    test::GitIsolation isolation;
    test::TempDir dir;
};

// ---------------------------------------------------------------------------
// Input checks and parsers.

struct PathCase {
    // A std::string and not a C string, since one case holds a NUL in the middle.
    std::string path;
    std::string error;        // empty: accepted
    bool repository = false;  // reaches into a repository folder
};

// A backslash separates segments just like a slash, so "a\\b\\..\\c" fails for its ".." and "a\\"
// for its empty last segment. A leading slash has a text of its own, while a leading backslash
// counts as an empty segment. The repository folder is matched as a whole segment without regard
// to case, which is why ".gitignore" and "a.git" pass. The NUL case passes its length of 9, four
// characters on either side of the NUL, because the literal would otherwise end at "a.md".
TEST(ValidateSpacePath, AcceptsOrNamesTheFault) {
    const PathCase cases[] = {
        {"a.md", ""},
        {"notes/sub/a.md", ""},
        {"a\\b.md", ""},
        {".hidden/a..b.md", ""},
        {"...", ""},
        {"", "invalid path: empty"},
        {"/a", "invalid path: leading slash"},
        {"//a", "invalid path: leading slash"},
        {"a//b", "invalid path: bad segment"},
        {"a/", "invalid path: bad segment"},
        {"./a", "invalid path: bad segment"},
        {"a/../b", "invalid path: bad segment"},
        {"..", "invalid path: bad segment"},
        {"a\\b\\..\\c", "invalid path: bad segment"},
        {"\\a", "invalid path: bad segment"},
        {"a\\", "invalid path: bad segment"},
        {std::string("a.md\0.png", 9), "invalid path: bad segment"},  // git would read "a.md"
        // The repository folder, at any depth and in any letter case.
        {".git/config", "invalid path: bad segment", true},
        {"sub/.GIT/hooks/post-commit", "invalid path: bad segment", true},
        {"sub\\.Git\\config", "invalid path: bad segment", true},
        {".gitignore", ""},
        {"a.git/x.md", ""},
        {".git.md", ""},
    };
    for (const auto& c : cases) {
        // The file API refuses exactly the paths into a repository folder.
        EXPECT_EQ(names_repository_folder(c.path), c.repository) << c.path;
        auto result = validate_space_path(c.path);
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << c.path << ": " << result.error();
        } else {
            // Stops here when a bad path is accepted, because reading error() from a result that
            // holds a value is not allowed.
            ASSERT_FALSE(result.has_value()) << c.path;
            EXPECT_EQ(result.error(), c.error) << c.path;
        }
    }
}

TEST(RevisionText, RangeEndAndLogStartAcceptOnlyFullObjectNames) {
    // Both names have exactly 40 digits. The cases derive the near misses from that: 39 digits, 41
    // digits, and 40 characters ending in a "g".
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
    const std::string mixed = "0123456789abcdefABCDEF0123456789abcdef01";
    // One text is tried in both roles because the rules differ. HEAD and WORKING are valid ends of
    // a range but not valid points to start a log before.
    struct Case {
        std::string text;
        std::optional<RangeEnd::Kind> end;  // RangeEnd::parse
        std::string start;                  // log_start; empty: "invalid before revision"
    };
    const Case cases[] = {
        {"HEAD", RangeEnd::Kind::Head, ""},
        {"WORKING", RangeEnd::Kind::Working, ""},
        {"head", std::nullopt, ""},
        {"Working", std::nullopt, ""},
        {upper, RangeEnd::Kind::Revision, upper + "^"},
        {mixed, RangeEnd::Kind::Revision, mixed + "^"},
        {upper.substr(0, 39), std::nullopt, ""},
        {upper + "0", std::nullopt, ""},
        {std::string(39, 'a') + "g", std::nullopt, ""},
        {"abc1234", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto end = RangeEnd::parse(c.text);
        // Both sides must agree before the parsed end is read; otherwise the rest of the loop
        // would compare a missing value.
        ASSERT_EQ(end.has_value(), c.end.has_value()) << c.text;
        if (end) {
            EXPECT_EQ(end->kind(), *c.end) << c.text;
            EXPECT_EQ(end->text(), c.text) << "the client's letters are kept";
        }
        // The start is the given name with "^" added, meaning its first parent. A client that
        // passes the last commit it has shown gets the ones after it, without a repeat.
        auto start = log_start(c.text);
        if (c.start.empty()) {
            EXPECT_EQ(start, std::unexpected(std::string("invalid before revision"))) << c.text;
        } else {
            EXPECT_EQ(start, c.start);
        }
    }
    // A missing value means the newest commit, whereas the empty text among the cases is an error.
    EXPECT_EQ(log_start(std::nullopt), "HEAD");
}

// For HEAD or a commit the points are joined by two dots. For WORKING a single commit is passed,
// which makes git diff compare it with the working tree.
TEST(RangeArgs, NameTheComparedPoints) {
    EXPECT_EQ(range_args(kRevA, *RangeEnd::parse("HEAD")),
              std::vector<std::string>{kRevA + "..HEAD"});
    EXPECT_EQ(range_args(kRevA, *RangeEnd::parse(kRevB)),
              std::vector<std::string>{kRevA + ".." + kRevB});
    EXPECT_EQ(range_args(kRevA, *RangeEnd::parse("WORKING")), std::vector<std::string>{kRevA});
}

TEST(ParseEntry, ReadsCommitRecordFields) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<RevisionEntry> expected;
    };
    // The line counts keep their defaults, since a commit record does not carry them.
    auto entry = [](std::string rev, std::int64_t ms, std::string author, std::string message) {
        return RevisionEntry{.rev = rev, .timestamp = ms, .author = author, .message = message};
    };
    // The time is a signed 64-bit count of seconds, turned into milliseconds. 9223372036854775807
    // still fits but would overflow when multiplied by 1000, so the largest value is used; one
    // more does not fit and the record is refused. The object name must have exactly 40 digits
    // after trimming, so a 64-digit name fails. The literals are broken after \x1f because a
    // hexadecimal escape takes in the digits that follow it, as in "\x1f1".
    const Case cases[] = {
        {"plain",
         kRevA + "\x1f"
                 "1700000000\x1f"
                 "Ann\x1f"
                 "Edit a",
         entry(kRevA, 1700000000000, "Ann", "Edit a")},
        {"line ends around",
         "\r\n" + kRevA +
             "\x1f"
             "5\x1f"
             "Ann\x1f"
             "m\n",
         entry(kRevA, 5000, "Ann", "m")},
        {"fields trimmed, author and subject kept as printed",
         " " + kRevA + " \x1f 7 \x1f  Ann \x1f  sub ", entry(kRevA, 7000, "  Ann ", "  sub ")},
        {"no subject",
         kRevA + "\x1f"
                 "1\x1f"
                 "Ann",
         entry(kRevA, 1000, "Ann", "")},
        {"empty author",
         kRevA + "\x1f"
                 "1\x1f",
         entry(kRevA, 1000, "", "")},
        {"subject holding the separator keeps its first part",
         kRevA + "\x1f"
                 "1\x1f"
                 "Ann\x1f"
                 "a\x1f"
                 "b",
         entry(kRevA, 1000, "Ann", "a")},
        {"negative time",
         kRevA + "\x1f"
                 "-2\x1f"
                 "Ann\x1f"
                 "old",
         entry(kRevA, -2000, "Ann", "old")},
        {"plus sign",
         kRevA + "\x1f"
                 "+3\x1f"
                 "Ann\x1f"
                 "m",
         entry(kRevA, 3000, "Ann", "m")},
        {"time too large for milliseconds is held at the end",
         kRevA + "\x1f"
                 "9223372036854775807\x1f"
                 "Ann\x1f"
                 "m",
         entry(kRevA, std::numeric_limits<std::int64_t>::max(), "Ann", "m")},
        {"time beyond 64 bits",
         kRevA + "\x1f"
                 "9223372036854775808\x1f"
                 "Ann\x1f"
                 "m",
         std::nullopt},
        {"no author",
         kRevA + "\x1f"
                 "1",
         std::nullopt},
        {"time not a number",
         kRevA + "\x1f"
                 "1.5\x1f"
                 "Ann\x1f"
                 "m",
         std::nullopt},
        {"empty time",
         kRevA + "\x1f\x1f"
                 "Ann\x1f"
                 "m",
         std::nullopt},
        {"sha256 object name",
         std::string(64, 'a') + "\x1f"
                                "1\x1f"
                                "Ann\x1f"
                                "m",
         std::nullopt},
        {"abbreviated name",
         "abc1234\x1f"
         "1\x1f"
         "Ann\x1f"
         "m",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_entry(c.text), c.expected) << c.name;
}

TEST(ParseNumstat, UnparsableCountsReadAsZero) {
    struct Case {
        std::string line;
        Numstat expected;
    };
    // The line is split at its first two tabs, and the rest is the path with its own tabs kept. A
    // count must be a number over its whole length: "2x" and " 1" give 0, while "+2" gives 2. The
    // largest unsigned 64-bit value is read as it is, and one more gives 0 and not the maximum. A
    // bad count does not reject the line, unlike a bad time in parse_entry.
    const Case cases[] = {
        {"3\t4\ta.md", {3, 4, "a.md"}},
        {"-\t-\timage.png", {0, 0, "image.png"}},
        {"+2\t0\ta.md", {2, 0, "a.md"}},
        {"1\t2\t", {1, 2, ""}},
        {"1\t2", {1, 2, ""}},
        {"7", {7, 0, ""}},
        {"1\t2\tname\twith tab", {1, 2, "name\twith tab"}},
        {"18446744073709551615\t0\tp", {18446744073709551615u, 0, "p"}},
        {"18446744073709551616\t1\tp", {0, 1, "p"}},
        {" 1\t2x\tp", {0, 0, "p"}},
        {"+\t-1\tp", {0, 0, "p"}},
        {"\t\tp", {0, 0, "p"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_numstat(c.line), c.expected) << c.line;
}

// ---------------------------------------------------------------------------
// Readers of git's output.

struct LogOutputCase {
    std::string name;
    std::string output;
    // Repository path of the space folder, ending in a slash. Without it the paths are taken as
    // printed.
    std::optional<std::string> prefix;
    std::vector<LogCommit> expected;
};

// Author and message are fixed to the values the tests pass to record(). The time is in
// milliseconds here but in seconds there, so "2" pairs with 2000.
LogCommit commit_of(std::string rev, std::int64_t ms, std::vector<LogFile> files = {},
                    std::uint64_t added = 0, std::uint64_t removed = 0) {
    return LogCommit{.rev = rev,
                     .timestamp = ms,
                     .author = "Ann",
                     .message = "m",
                     .files = std::move(files),
                     .added = added,
                     .removed = removed};
}

TEST(ReadLogOutput, FollowsTheTokenRules) {
    const std::string a = record(kRevA, "2", "Ann", "m");
    const std::string b = record(kRevB, "1", "Ann", "m");
    // Starts with a line feed, as git prints one between a commit's header and its first change.
    // The later change tokens of the same commit have none.
    const std::string raw_m = "\n:100644 100644 1111111 2222222 M";
    // A raw line is followed by its path as a separate token, or by source and destination for a
    // rename or copy. In the rename case, numstat leaves the path empty and puts both names in the
    // next two tokens; skipping them gives 1+3 added and 2 removed. A commit record is recognised
    // even where a path is due, so cut output cannot swallow a commit. The last case keeps the
    // first record, its NUL and the raw line, but not the NUL that would end that line.
    const LogOutputCase cases[] = {
        {"files and summed counts after one line feed",
         z({a, raw_m, "x.md", ":000000 100644 0000000 3333333 A", "y.md", "2\t1\tx.md",
            "5\t0\ty.md"}),
         std::nullopt,
         {commit_of(kRevA, 2000, {{"x.md", "modified"}, {"y.md", "added"}}, 7, 1)}},
        {"status words map by first letter",
         z({a, "\n:100644 000000 1 0 D", "d", ":100644 100644 1 2 T", "t",
            ":100644 100644 1 2 C075", "src", "copy", ":100644 100644 1 2 X", "x"}),
         std::nullopt,
         {commit_of(kRevA, 2000,
                    {{"d", "deleted"}, {"t", "modified"}, {"copy", "added"}, {"x", "modified"}})}},
        {"rename recorded once under its destination, its numstat tokens skipped",
         z({a, "\n:100644 100644 1 1 R100", "old.md", "new.md", "1\t2\t", "old.md", "new.md",
            "3\t0\tz.md"}),
         std::nullopt,
         {commit_of(kRevA, 2000, {{"new.md", "renamed"}}, 4, 2)}},
        {"commit record where a path is expected is read as the next commit",
         z({a, raw_m, b, "\n:000000 100644 0 3 A", "q.md"}),
         std::nullopt,
         {commit_of(kRevA, 2000), commit_of(kRevB, 1000, {{"q.md", "added"}})}},
        {"commit record in place of a rename's destination",
         z({a, "\n:100644 100644 1 1 R090", "old.md", b}),
         std::nullopt,
         {commit_of(kRevA, 2000), commit_of(kRevB, 1000)}},
        {"commit record among the skipped rename tokens of a numstat line",
         z({a, "\n4\t1\t", b, "1\t1\tq.md"}),
         std::nullopt,
         {commit_of(kRevA, 2000, {}, 4, 1), commit_of(kRevB, 1000, {}, 1, 1)}},
        {"binary numstat adds nothing",
         z({a, "\n-\t-\timage.png", "2\t0\ta.md"}),
         std::nullopt,
         {commit_of(kRevA, 2000, {}, 2, 0)}},
        {"tokens before the first commit are ignored",
         z({":100644 100644 1 2 M", "stray.md", "9\t9\tstray.md", a}),
         std::nullopt,
         {commit_of(kRevA, 2000)}},
        {"tokens after a record that does not parse count for the previous commit",
         z({a, record("zz", "1", "Ann", "m"), "\n:000000 100644 0 3 A", "late.md",
            "1\t0\tlate.md"}),
         std::nullopt,
         {commit_of(kRevA, 2000, {{"late.md", "added"}}, 1, 0)}},
        {"empty path records nothing",
         z({a, raw_m, "", "1\t1\tp"}),
         std::nullopt,
         {commit_of(kRevA, 2000, {}, 1, 1)}},
        {"prefix removed from paths in the space, kept elsewhere",
         z({a, raw_m, "notes/a.md", ":100644 100644 1 2 M", "top.md", ":100644 100644 1 2 M",
            "notes/"}),
         std::string("notes/"),
         {commit_of(kRevA, 2000,
                    {{"a.md", "modified"}, {"top.md", "modified"}, {"", "modified"}})}},
        {"commit without changes",
         z({a, b}),
         std::nullopt,
         {commit_of(kRevA, 2000), commit_of(kRevB, 1000)}},
        {"output cut after a raw line",
         z({a, raw_m}).substr(0, a.size() + 1 + raw_m.size()),
         std::nullopt,
         {commit_of(kRevA, 2000)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_log_output(c.output, c.prefix), c.expected) << c.name;
}

TEST(ReadFileLogOutput, OneNumstatLinePerCommit) {
    const std::string a = record(kRevA, "3", "Ann", "m");
    const std::string b = record(kRevB, "2", "Ann", "m");
    const std::string c = record(kRevC, "1", "Ann", "m");
    // Unlike the entries in the parse_entry test, these carry counts, taken from the numstat token
    // that follows the record.
    auto entry = [](std::string rev, std::int64_t ms, std::uint64_t added, std::uint64_t removed) {
        return RevisionEntry{.rev = rev,
                             .timestamp = ms,
                             .author = "Ann",
                             .message = "m",
                             .added = added,
                             .removed = removed};
    };
    struct Case {
        std::string name;
        std::string output;
        std::optional<std::string> prefix;
        std::vector<RevisionEntry> expected;
    };
    // With a prefix, a commit whose file lies outside the folder ends the list and is itself left
    // out, as are the ones after it. In the rename case "notes/f.md" is the destination, so that
    // commit is kept; the following one names "f.md" and stops the reading. Counts that follow an
    // unreadable record are dropped here, while read_log_output adds them to the commit before.
    const Case cases[] = {
        {"counts of each commit",
         z({a, "\n2\t1\tf.md", b, "\n5\t0\tf.md"}),
         std::nullopt,
         {entry(kRevA, 3000, 2, 1), entry(kRevB, 2000, 5, 0)}},
        {"later tokens up to the next record are ignored",
         z({a, "\n2\t1\tf.md", "9\t9\tf.md", b}),
         std::nullopt,
         {entry(kRevA, 3000, 2, 1), entry(kRevB, 2000, 0, 0)}},
        {"rename destination checked against the prefix",
         z({a, "\n1\t0\tnotes/f.md", b, "\n0\t0\t", "f.md", "notes/f.md", c, "\n4\t0\tf.md"}),
         std::string("notes/"),
         {entry(kRevA, 3000, 1, 0), entry(kRevB, 2000, 0, 0)}},
        {"path outside the space ends the history",
         z({a, "\n1\t0\tnotes/f.md", b, "\n3\t0\tf.md", c}),
         std::string("notes/"),
         {entry(kRevA, 3000, 1, 0)}},
        {"commit record in place of the destination: counts still apply",
         z({a, "\n6\t2\t", "old.md", b, "\n1\t1\tnotes/f.md"}),
         std::string("notes/"),
         {entry(kRevA, 3000, 6, 2), entry(kRevB, 2000, 1, 1)}},
        {"binary file", z({a, "\n-\t-\tf.png"}), std::nullopt, {entry(kRevA, 3000, 0, 0)}},
        {"numstat of a record that does not parse is not given to the previous entry",
         z({a, "\n2\t2\tf.md", record("zz", "1", "Ann", "m"), "\n9\t9\tf.md"}),
         std::nullopt,
         {entry(kRevA, 3000, 2, 2)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_file_log_output(c.output, c.prefix), c.expected) << c.name;
}

TEST(ReadStatusOutput, MapsPorcelainCodesAndSortsByPath) {
    struct Case {
        std::string name;
        std::string output;
        std::optional<std::string> prefix;
        std::vector<LogFile> expected;
    };
    const Case cases[] = {
        {"codes",
         z({"?? u.md", " D d.md", "MM mm.md", "A  a.md", " M m.md", "AD ad.md", "UU c.md",
            "T  t.md"}),
         std::nullopt,
         {{"a.md", "added"},
          {"ad.md", "added"},
          {"c.md", "modified"},
          {"d.md", "deleted"},
          {"m.md", "modified"},
          {"mm.md", "modified"},
          {"t.md", "modified"},
          {"u.md", "added"}}},
        {"rename skips the source token",
         z({"R  new.md", "old.md", "C  copy.md", "src.md"}),
         std::nullopt,
         {{"copy.md", "added"}, {"new.md", "renamed"}}},
        {"short tokens ignored", z({"?? ", "M", "?? x"}), std::nullopt, {{"x", "added"}}},
        {"prefix removed; the folder itself ignored",
         z({"?? notes/b.md", " M notes/a.md", "?? notes/"}),
         std::string("notes/"),
         {{"a.md", "modified"}, {"b.md", "added"}}},
        {"bytes order",
         z({"?? b", "?? B", "?? a"}),
         std::nullopt,
         {{"B", "added"}, {"a", "added"}, {"b", "added"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_status_output(c.output, c.prefix), c.expected) << c.name;
}

// The records are compared as printed text, since comparing parsed JSON objects would not show a
// change in the order of keys.
TEST(Records, JsonKeysInFixedOrder) {
    // A space log uses words such as "added" for a file's status.
    SpaceLog log{.mode = "managed",
                 .commits = {commit_of(kRevA, 1000, {{"a.md", "added"}}, 2, 1)},
                 .more = true,
                 .uncommitted = {{"b.md", "deleted"}}};
    EXPECT_EQ(
        to_json(log).dump(),
        R"({"mode":"managed","commits":[{"rev":")" + kRevA +
            R"(","timestamp":1000,"author":"Ann","message":"m","files":[{"path":"a.md","status":"added"}],"added":2,"removed":1}],"more":true,"uncommitted":[{"path":"b.md","status":"deleted"}]})");

    // The time before 1970 checks that a negative number is printed as such.
    FileRevisions history{.mode = "unmanaged",
                          .uncommitted = true,
                          .revisions = {{.rev = kRevB,
                                         .timestamp = -5000,
                                         .author = "Bob",
                                         .message = "x",
                                         .added = 3,
                                         .removed = 4}},
                          .more = false};
    EXPECT_EQ(
        to_json(history).dump(),
        R"({"mode":"unmanaged","uncommitted":true,"revisions":[{"rev":")" + kRevB +
            R"(","timestamp":-5000,"author":"Bob","message":"x","added":3,"removed":4}],"more":false})");

    // A range keeps git's own status, here "R100" with its similarity. An empty list of authors is
    // still printed as [].
    RangeSummary summary{.from = kRevA,
                         .to = "WORKING",
                         .files = {{.path = "n.md", .status = "R100", .added = 1, .removed = 0}},
                         .authors = {}};
    EXPECT_EQ(
        to_json(summary).dump(),
        R"({"from":")" + kRevA +
            R"(","to":"WORKING","files":[{"path":"n.md","status":"R100","added":1,"removed":0}],"authors":[]})");
}

// ---------------------------------------------------------------------------
// Bad input: the fixed texts, and no git process.

TEST_F(ReadTest, BadInputFailsWithItsTextBeforeAnyGitRuns) {
    // A git that leaves a mark whenever it is started.
    const auto mark = dir.path() / "git-ran";
    // The mark is made before the script fails, so even a start whose error is swallowed somewhere
    // leaves a trace.
    test::FakeGit fake("#!/bin/sh\ntouch '" + mark.string() + "'\nexit 2\n");
    fs::create_directories(dir.path() / "repo");
    const RevisionStore store(dir.path() / "repo", dir.path() / "repo", true,
                              RevisionsMode::Managed);
    // The same folder, but without a repository behind it. Using it with bad input shows which
    // check comes first.
    const RevisionStore none(dir.path() / "repo", std::nullopt, false, RevisionsMode::Managed);
    const auto head = *RangeEnd::parse("HEAD");

    struct Case {
        std::string name;
        // Held as a function so that a query runs inside the loop, right before the look at the
        // mark.
        std::function<std::string()> run;  // the error text, or "<ok>"
        std::string error;
    };
    // A query that wrongly succeeds yields "<ok>", so the comparison fails with a readable text
    // and error() is not read from a result without one.
    auto error_of = [](const auto& result) {
        return result ? std::string("<ok>") : std::string(result.error());
    };
    // The path and revision checks come before the question whether there is a repository: "/a.md"
    // without a repository is reported as a bad path. file_at takes neither HEAD nor a short name
    // as its revision, just a full object name.
    const Case cases[] = {
        {"log before HEAD", [&] { return error_of(space_log(store, "HEAD", 50, std::nullopt)); },
         "invalid before revision"},
        {"log before short", [&] { return error_of(space_log(store, "abc1234", 50, "q")); },
         "invalid before revision"},
        {"log without repository",
         [&] { return error_of(space_log(none, std::nullopt, 50, std::nullopt)); },
         "no repository"},
        {"history empty path", [&] { return error_of(file_history(store, "", std::nullopt, 50)); },
         "invalid path: empty"},
        {"history path first", [&] { return error_of(file_history(none, "/a.md", "HEAD", 50)); },
         "invalid path: leading slash"},
        {"history before", [&] { return error_of(file_history(store, "a.md", "HEAD~1", 50)); },
         "invalid before revision"},
        {"history without repository",
         [&] { return error_of(file_history(none, "a.md", "HEAD", 50)); }, "no repository"},
        {"file_at revision", [&] { return error_of(file_at(store, "a.md", "HEAD", false)); },
         "invalid revision"},
        {"file_at path", [&] { return error_of(file_at(store, "a/../b", kRevA, true)); },
         "invalid path: bad segment"},
        {"file_at NUL in path",
         [&] { return error_of(file_at(store, std::string("a.md\0.png", 9), kRevA, false)); },
         "invalid path: bad segment"},
        {"file_at without repository",
         [&] { return error_of(file_at(none, "a.md", kRevA, false)); }, "no repository"},
        {"file_diff revision", [&] { return error_of(file_diff(store, "a.md", "abc", true)); },
         "invalid revision"},
        {"working_diff path", [&] { return error_of(working_diff(store, "a//b")); },
         "invalid path: bad segment"},
        {"working_diff without repository", [&] { return error_of(working_diff(none, "a.md")); },
         "no repository"},
        {"uncommitted without repository", [&] { return error_of(uncommitted_files(none)); },
         "no repository"},
        {"range from", [&] { return error_of(range_summary(store, "HEAD", head)); },
         "invalid revision"},
        {"range without repository", [&] { return error_of(range_summary(none, kRevA, head)); },
         "no repository"},
        {"range diff path", [&] { return error_of(range_file_diff(store, ".", kRevA, head)); },
         "invalid path: bad segment"},
        {"range diff from",
         [&] { return error_of(range_file_diff(store, "a.md", kRevA + "0", head)); },
         "invalid revision"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), c.error) << c.name;
        // The mark is not removed between cases, so once it exists the later cases fail as well.
        // The first name reported is the one to look at.
        EXPECT_FALSE(fs::exists(mark)) << c.name << " started git";
    }
}

TEST_F(ReadTest, GitFailuresPassThroughUnchanged) {
    fs::create_directories(dir.path() / "repo");
    // The store is told that the folder is a repository, but nothing has initialised it. The
    // queries therefore get as far as running git and meet its failure.
    const RevisionStore store(dir.path() / "repo", dir.path() / "repo", true,
                              RevisionsMode::Managed);
    {
        // Holds for this block alone; the query after it reaches the real git again.
        test::AvailabilityOverride missing(false);
        EXPECT_EQ(space_log(store, std::nullopt, 50, std::nullopt).error(), "git is not installed");
    }
    // The folder is no repository: git's own text, not an empty answer.
    auto log = space_log(store, std::nullopt, 50, std::nullopt);
    ASSERT_FALSE(log);
    // Looks for a part of the message, since git puts more text around it.
    EXPECT_NE(log.error().find("not a git repository"), std::string::npos) << log.error();
}

// ---------------------------------------------------------------------------
// A space at the root of its repository.
//
//   1000 Ann  Start notes      a.md (8 lines), b.md
//   2000 Bob  Edit a           a.md: one line changed
//   3000 Ann  Move a to c      a.md -> c.md, content unchanged
//   4000 Bob  Add picture      image.png (binary)
//   5000 Ann  Tidy up          b.md deleted, a line added to c.md
const std::string kFirst = "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n";
// Differs from the first version in its second line only, which git counts as one line added and
// one removed.
const std::string kEdited = "one\nTWO\nthree\nfour\nfive\nsix\nseven\neight\n";
const std::string kTidied = kEdited + "nine\n";

class RootSpaceTest : public ReadTest {
  protected:
    // The repository is built once; every test works on a copy of it.
    static void SetUpTestSuite() {
        // This function runs before a fixture object exists, so the `isolation` member of ReadTest
        // is not there yet and the building needs its own.
        test::GitIsolation isolation;
        built_ = new test::TempDir;
        History h(built_->path() / "space");
        h.write("a.md", kFirst);
        h.write("b.md", "bee\n");
        revs_[0] = h.commit("Start notes", 1000, "Ann");
        h.write("a.md", kEdited);
        revs_[1] = h.commit("Edit a", 2000, "Bob");
        // The rename is committed without a change to the content, so git detects it as a full
        // match with no lines added or removed.
        h.git({"mv", "a.md", "c.md"});
        revs_[2] = h.commit("Move a to c", 3000, "Ann");
        // The length is given because the content holds a NUL, which would end a plain literal
        // after "PNG". That NUL is also what makes git treat the file as binary.
        h.write("image.png", std::string("\x89PNG\0\x01\x02", 7));
        revs_[3] = h.commit("Add picture", 4000, "Bob");
        h.remove("b.md");
        h.write("c.md", kTidied);
        revs_[4] = h.commit("Tidy up", 5000, "Ann");
    }
    static void TearDownTestSuite() {
        // The suite's repository is held by a plain pointer, so it has to be freed by hand once
        // the last test has run.
        delete built_;
        built_ = nullptr;
    }
    void SetUp() override {
        // The copy includes the .git folder, so the commits keep their ids and `revs_` is valid
        // for it.
        fs::copy(built_->path(), dir.path(), fs::copy_options::recursive);
        store = RevisionStore::open(space(), RevisionsMode::Managed);
        // An assertion in SetUp keeps the test body from running, and the tests use the store
        // without checking it again.
        ASSERT_NE(store, nullptr);
    }
    fs::path space() const { return dir.path() / "space"; }
    static std::string upper(std::string rev) {
        std::ranges::transform(rev, rev.begin(), [](char c) { return std::toupper(c); });
        return rev;
    }

    inline static test::TempDir* built_ = nullptr;
    inline static std::string revs_[5];

    // Built before SetUp has copied the files, so `init` must be false: the folder is not there
    // yet and must not be created as an empty repository.
    History history{dir.path() / "space", false};
    // Copied from the static array, which SetUpTestSuite has filled before the first fixture
    // object is built.
    const std::string start = revs_[0], edit = revs_[1], move = revs_[2], picture = revs_[3],
                      tidy = revs_[4];
    std::shared_ptr<RevisionStore> store;
};

TEST_F(RootSpaceTest, SpaceLogMatchesGitLog) {
    auto log = space_log(*store, std::nullopt, 50, std::nullopt);
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(log->mode, "managed");
    EXPECT_FALSE(log->more);
    EXPECT_TRUE(log->uncommitted.empty());
    // Git's own log gives the expected order, so this checks the order as well as the set of
    // commits.
    EXPECT_EQ(revs_of(log->commits), history.log_ids());
    ASSERT_EQ(log->commits.size(), 5u);

    std::map<std::string, LogCommit> by_rev;
    for (const auto& c : log->commits) by_rev[c.rev] = c;
    // The counts are summed over the commit's files: c.md gains the line "nine" and b.md loses its
    // one line, giving 1 and 1. The time of 5000 seconds becomes 5000000 milliseconds.
    EXPECT_EQ(by_rev[tidy], (LogCommit{.rev = tidy,
                                       .timestamp = 5000000,
                                       .author = "Ann",
                                       .message = "Tidy up",
                                       .files = {{"b.md", "deleted"}, {"c.md", "modified"}},
                                       .added = 1,
                                       .removed = 1}));
    EXPECT_EQ(by_rev[move].files, (std::vector<LogFile>{{"c.md", "renamed"}}));
    EXPECT_EQ(by_rev[move].added + by_rev[move].removed, 0u);
    EXPECT_EQ(by_rev[picture].files, (std::vector<LogFile>{{"image.png", "added"}}));
    EXPECT_EQ(by_rev[picture].added + by_rev[picture].removed, 0u) << "binary counts as 0";
    EXPECT_EQ(by_rev[edit].added, 1u);
    EXPECT_EQ(by_rev[edit].removed, 1u);
    EXPECT_EQ(by_rev[start].files, (std::vector<LogFile>{{"a.md", "added"}, {"b.md", "added"}}));
    // Eight lines of a.md plus the one line of b.md.
    EXPECT_EQ(by_rev[start].added, 9u);

    // %ct prints the committer time in seconds. Reading it from git ties the timestamps to the
    // repository and not just to the numbers passed in.
    auto seconds = lines(history.git({"log", "--format=%ct"}));
    for (std::size_t i = 0; i < seconds.size(); ++i)
        EXPECT_EQ(log->commits[i].timestamp, std::stoll(seconds[i]) * 1000);
}

TEST_F(RootSpaceTest, BeforeStartsAtTheParent) {
    struct Case {
        std::string name;
        std::string before;
        std::vector<std::string> expected;
    };
    // The named commit is left out, because the log starts at its parent. A root commit has no
    // parent and forty zeros name no commit; both give an empty log and not an error.
    const Case cases[] = {
        {"newest", tidy, {picture, move, edit, start}},
        {"upper-case letters", upper(picture), {move, edit, start}},
        {"root commit has no parent: no history", start, {}},
        {"unknown commit: no history", std::string(40, '0'), {}},
    };
    for (const auto& c : cases) {
        auto log = space_log(*store, c.before, 50, std::nullopt);
        ASSERT_TRUE(log) << c.name << ": " << log.error();
        EXPECT_EQ(revs_of(log->commits), c.expected) << c.name;
        EXPECT_FALSE(log->more) << c.name;
    }
}

TEST_F(RootSpaceTest, QueryMatchesMessageOrAuthorOnceNewestFirst) {
    // Bob mentions Ann in a message at the same second as Ann's next commit:
    // the message match stays first among equal times.
    history.write("x.md", "x");
    auto mention = history.commit("note for ANNa", 6000, "Bob");
    history.write("y.md", "y");
    // This commit is the child of `mention`, so the plain log would list it first. The cases below
    // expect it second, which makes the order among equal times visible.
    auto same_second = history.commit("Other", 6000, "Ann");
    history.write("z.md", "z");
    // Matches "ann" in its message and through its author, but may be listed once only.
    auto both = history.commit("Ann's draft", 7000, "Ann");

    struct Case {
        std::string query;
        std::size_t limit;
        std::vector<std::string> expected;
        bool more;
    };
    // "ann" finds six commits: the three new ones and Ann's three from the fixture. With a limit
    // of 3 the rest is cut off and `more` is set. "bob" finds `mention` through its author. The
    // three texts with special characters find nothing, since no message or author holds them
    // literally.
    const Case cases[] = {
        {"ann", 50, {both, mention, same_second, tidy, move, start}, false},
        {"ANN", 3, {both, mention, same_second}, true},
        {"bob", 50, {mention, picture, edit}, false},
        {"[", 50, {}, false},             // a plain text, not a pattern
        {"n.s", 50, {}, false},           // as a pattern it would match "Ann's"
        {"--author=Bob", 50, {}, false},  // text, never an option of git's
        {"nobody", 50, {}, false},
    };
    for (const auto& c : cases) {
        auto log = space_log(*store, std::nullopt, c.limit, c.query);
        ASSERT_TRUE(log) << c.query << ": " << log.error();
        EXPECT_EQ(revs_of(log->commits), c.expected) << c.query;
        EXPECT_EQ(log->more, c.more) << c.query;
    }
    // Paging and searching combined: starting at the parent of `both` leaves the other five
    // matches in the same order.
    auto before = space_log(*store, both, 50, "ann");
    ASSERT_TRUE(before);
    EXPECT_EQ(revs_of(before->commits),
              (std::vector<std::string>{mention, same_second, tidy, move, start}));
}

TEST_F(RootSpaceTest, FileHistoryFollowsRenames) {
    auto history_c = file_history(*store, "c.md", std::nullopt, 50);
    ASSERT_TRUE(history_c) << history_c.error();
    EXPECT_EQ(history_c->mode, "managed");
    EXPECT_FALSE(history_c->uncommitted);
    EXPECT_FALSE(history_c->more);
    // The --follow option makes git go on under a.md, the name the file had before commit `move`.
    EXPECT_EQ(revs_of(history_c->revisions), history.log_ids({"--follow", "--", "c.md"}));
    ASSERT_EQ(history_c->revisions.size(), 4u);
    // The counts are those of this file alone. The same commit has one removed line in the space
    // log, which came from b.md.
    EXPECT_EQ(history_c->revisions[0], (RevisionEntry{.rev = tidy,
                                                      .timestamp = 5000000,
                                                      .author = "Ann",
                                                      .message = "Tidy up",
                                                      .added = 1,
                                                      .removed = 0}));
    EXPECT_EQ(history_c->revisions[1].rev, move);
    // Entry 2 is the edit made while the file was called a.md, so the counts are followed across
    // the rename too.
    EXPECT_EQ(history_c->revisions[2].added, 1u);
    EXPECT_EQ(history_c->revisions[2].removed, 1u);
    // The first commit adds eight lines to this file; the line of b.md is not counted.
    EXPECT_EQ(history_c->revisions[3].added, 8u);

    // From the parent of tidy: the picture commit does not touch the file.
    auto limited = file_history(*store, "c.md", tidy, 1);
    ASSERT_TRUE(limited);
    EXPECT_EQ(revs_of(limited->revisions), std::vector<std::string>{move});
    EXPECT_TRUE(limited->more);
    // The name is followed from where the log starts: before the rename,
    // c.md did not exist yet.
    auto before_rename = file_history(*store, "c.md", move, 50);
    ASSERT_TRUE(before_rename);
    EXPECT_TRUE(before_rename->revisions.empty());

    auto binary = file_history(*store, "image.png", std::nullopt, 50);
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->revisions.at(0).added + binary->revisions.at(0).removed, 0u);

    // One tracked file with a change and one untracked file: both must read as uncommitted.
    history.write("c.md", "changed\n");
    history.write("new.md", "n\n");
    for (std::string path : {"c.md", "new.md"}) {
        auto changed = file_history(*store, path, std::nullopt, 50);
        ASSERT_TRUE(changed);
        EXPECT_TRUE(changed->uncommitted) << path;
    }
    // An unknown name is not an error; it has an empty history and nothing uncommitted.
    auto never = file_history(*store, "never.md", std::nullopt, 50);
    ASSERT_TRUE(never);
    EXPECT_EQ(never->revisions.size(), 0u);
    EXPECT_FALSE(never->uncommitted);
}

TEST_F(RootSpaceTest, FileAtMatchesGitShowAndFindsOldNames) {
    // `git_object` is in git's "commit:path" form and names the file as it was called at that
    // commit, which may differ from `path`.
    struct Case {
        std::string name;
        std::string path;
        std::string rev;
        bool parent;
        std::optional<std::string> git_object;  // what `git show` prints; nullopt: absent
    };
    // Asking for c.md at `edit` or `start` reaches back through the rename and reads a.md. With
    // `parent` set, the content is taken one commit earlier, so b.md is still there although
    // `tidy` deletes it. The first commit has no parent, and that counts as absent content, as
    // does an unknown commit.
    const Case cases[] = {
        {"current name", "c.md", tidy, false, tidy + ":c.md"},
        {"parent", "c.md", tidy, true, picture + ":c.md"},
        {"name before the rename", "c.md", edit, false, edit + ":a.md"},
        {"parent of the rename commit", "c.md", move, true, edit + ":a.md"},
        {"first commit's parent", "c.md", start, true, std::nullopt},
        {"deleted file", "b.md", tidy, false, std::nullopt},
        {"deleted file at the parent", "b.md", tidy, true, picture + ":b.md"},
        {"binary bytes", "image.png", picture, false, picture + ":image.png"},
        {"never existed", "nothing.md", tidy, false, std::nullopt},
        {"unknown commit", "c.md", std::string(40, 'e'), false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto content = file_at(*store, c.path, c.rev, c.parent);
        ASSERT_TRUE(content) << c.name << ": " << content.error();
        if (!c.git_object) {
            EXPECT_EQ(*content, std::nullopt) << c.name;
        } else {
            EXPECT_EQ(*content, history.git({"show", *c.git_object})) << c.name;
        }
    }
    // Upper-case letters reach git unchanged and name the same commit.
    EXPECT_EQ(file_at(*store, "c.md", upper(edit), false).value(), kEdited);
}

// Above the threshold the content comes from git in pieces, byte for byte
// what file_at answers; at or below it, and where file_at finds only an old
// name or nothing, file_at answers.
TEST_F(RootSpaceTest, LargeFileIsStreamedInPieces) {
    // The outer value() is for a failed query, the inner one for content that is absent.
    const auto whole = file_at(*store, "c.md", tidy, false).value().value();
    // The content has 45 bytes, so the thresholds are 0 and 44, both below the size. A threshold
    // equal to the size must not stream, as checked after the loop.
    for (std::uint64_t threshold : {std::uint64_t{0}, whole.size() - 1}) {
        auto large = large_blob_at(*store, "c.md", tidy, false, threshold);
        ASSERT_TRUE(large && *large) << threshold;
        EXPECT_EQ((*large)->size, whole.size());
        auto stream = stream_blob(*store, **large);
        ASSERT_TRUE(stream) << stream.error();
        std::string read;
        // An empty piece marks the end of the stream. The assertion inside the loop leaves it on
        // an error, since a failed read would otherwise be tried again without end.
        for (;;) {
            auto piece = (*stream)->read(3);
            ASSERT_TRUE(piece) << piece.error();
            if (piece->empty()) break;
            EXPECT_LE(piece->size(), 3u);
            read += *piece;
        }
        EXPECT_EQ(read, whole);
    }
    EXPECT_EQ(large_blob_at(*store, "c.md", tidy, false, whole.size()).value(), std::nullopt);
    EXPECT_EQ(large_blob_at(*store, "c.md", edit, false, 0).value(), std::nullopt);  // named a.md
    // Deleted by this commit, so there is nothing to stream even with a threshold of 0.
    EXPECT_EQ(large_blob_at(*store, "b.md", tidy, false, 0).value(), std::nullopt);
    EXPECT_EQ(large_blob_at(*store, ".git/config", tidy, false, 0).error(),
              "invalid path: bad segment");
}

// A diff is held in memory whole: past its bound every diff query fails
// with a clear error instead.
TEST_F(RootSpaceTest, DiffPastItsBoundIsRefused) {
    history.write("huge.md", std::string(kMaxDiffBytes + 1024, 'x') + "\n");
    const auto added = history.commit("Add a huge page", 6000);
    const auto too_large = std::unexpected(std::string("diff too large"));
    // The file is committed and unchanged, so there is no diff at all. Its size alone is no reason
    // for an error.
    EXPECT_EQ(working_diff(*store, "huge.md").value(), std::nullopt);
    EXPECT_EQ(file_diff(*store, "huge.md", added, false), too_large);
    EXPECT_EQ(range_file_diff(*store, "huge.md", tidy, RangeEnd::parse("HEAD").value()), too_large);
    // The file is small now, but its diff still lists the old line as removed.
    history.write("huge.md", "small now\n");
    EXPECT_EQ(working_diff(*store, "huge.md"), too_large);
    // An untracked file is shown with its whole content as added lines, so the bound applies to it
    // as well.
    history.write("untracked.md", std::string(kMaxDiffBytes + 1024, 'y') + "\n");
    EXPECT_EQ(working_diff(*store, "untracked.md"), too_large);
}

TEST_F(RootSpaceTest, FileDiffShowsTheCommitsChange) {
    struct Case {
        std::string name;
        std::string path;
        std::string rev;
        bool parent;
        std::optional<std::string> expected;  // a line the diff holds; nullopt: absent
    };
    // The diff uses the names valid at the commit, so the edit shows a.md in its headers although
    // c.md was asked for. With `parent` set on `move`, the change shown is that of `edit`, from
    // "two" to "TWO". A commit that left the file alone and a commit that does not exist both
    // answer nullopt.
    const Case cases[] = {
        {"creation: every line added", "c.md", start, false, "+one\n+two\n+three\n"},
        {"first commit's parent", "c.md", start, true, std::nullopt},
        {"under the name at that commit", "c.md", edit, false, "--- a/a.md\n+++ b/a.md\n"},
        {"parent under its name there", "c.md", move, true, "-two\n+TWO\n"},
        {"current name", "c.md", tidy, false, "+nine\n"},
        {"commit did not touch it", "image.png", tidy, false, std::nullopt},
        {"binary", "image.png", picture, false, "Binary files /dev/null and b/image.png differ"},
        {"unknown commit", "c.md", std::string(40, 'e'), false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto diff = file_diff(*store, c.path, c.rev, c.parent);
        ASSERT_TRUE(diff) << c.name << ": " << diff.error();
        if (!c.expected) {
            EXPECT_EQ(*diff, std::nullopt) << c.name;
        } else {
            ASSERT_TRUE(diff->has_value()) << c.name;
            // The expected text is a part of the diff, so a case does not depend on hunk headers
            // or blob ids.
            EXPECT_NE((*diff)->find(*c.expected), std::string::npos) << c.name << ":\n" << **diff;
        }
    }
    auto whole = file_diff(*store, "c.md", tidy, false);
    // Compares the full text once. The empty format keeps git show from printing the commit's
    // header before the diff.
    EXPECT_EQ(whole->value(), history.git({"show", "--format=", "--no-color", tidy, "--", "c.md"}));
}

TEST_F(RootSpaceTest, WorkingDiffOfChangedUntrackedAndMissingFiles) {
    history.write("new.md", "first\nsecond\n");
    history.write("image.png", "now text\n");
    // Git makes the expected text itself by comparing the file with /dev/null. Running it inside
    // the space folder gives the plain name new.md in the headers. With --no-index git exits with
    // 1 when the files differ, so just the output is taken here.
    const std::string git_untracked =
        test::run_process({"git", "-C", space().string(), "diff", "--no-index", "--no-color",
                           "--unified=3", "--", "/dev/null", "new.md"})
            .out;
    // Guards the comparison below: an empty expectation would otherwise say nothing about the
    // diff.
    ASSERT_NE(git_untracked.find("+second"), std::string::npos);

    struct Case {
        std::string path;
        std::optional<std::string> expected;  // the whole diff; nullopt: absent
    };
    const Case cases[] = {
        {"new.md", git_untracked},
        {"image.png", history.git({"diff", "HEAD", "--no-color", "--", "image.png"})},
        {"c.md", std::nullopt},        // unchanged
        {"missing.md", std::nullopt},  // names no file
        {"b.md", std::nullopt},        // deleted and committed
    };
    for (const auto& c : cases) {
        auto diff = working_diff(*store, c.path);
        ASSERT_TRUE(diff) << c.path << ": " << diff.error();
        EXPECT_EQ(*diff, c.expected) << c.path;
    }
    // Done after the table, which needs c.md unchanged. A tracked file that is gone gives a diff
    // of removed lines, whereas a name that git does not know gives none.
    history.remove("c.md");
    auto deleted = working_diff(*store, "c.md");
    ASSERT_TRUE(deleted && deleted->has_value());
    EXPECT_NE((*deleted)->find("-nine"), std::string::npos);
}

TEST_F(RootSpaceTest, UncommittedStatuses) {
    history.write("untracked.md", "u");  // ??
    history.remove("image.png");         // " D"
    history.write("c.md", "staged\n");   // M then M again
    history.git({"add", "c.md"});
    // Changed once more after staging, so index and working tree differ from HEAD and from each
    // other. The file must still be listed once.
    history.write("c.md", "staged and changed again\n");
    history.write("staged.md", "s");  // "A "
    history.git({"add", "staged.md"});
    // Sorted by path and not in the order in which the changes were made above.
    const std::vector<LogFile> expected = {{"c.md", "modified"},
                                           {"image.png", "deleted"},
                                           {"staged.md", "added"},
                                           {"untracked.md", "added"}};
    EXPECT_EQ(uncommitted_files(*store).value(), expected);
    // The space log carries the same list as the separate query.
    auto log = space_log(*store, std::nullopt, 50, std::nullopt);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->uncommitted, expected);
}

TEST_F(RootSpaceTest, RangeSummaryAgainstHeadAndWorkingTree) {
    auto to_head = range_summary(*store, start, *RangeEnd::parse("HEAD"));
    ASSERT_TRUE(to_head) << to_head.error();
    // a.md became c.md with one line changed by `edit` and one added by `tidy`, hence 2 added and
    // 1 removed. The authors are listed once, newest commit first: `tidy` is Ann's and `picture`
    // before it Bob's. `start` itself lies outside the range.
    EXPECT_EQ(*to_head,
              (RangeSummary{
                  .from = start,
                  .to = "HEAD",
                  .files = {{"b.md", "D", 0, 1}, {"c.md", "R080", 2, 1}, {"image.png", "A", 0, 0}},
                  .authors = {"Ann", "Bob"}}));
    // Each line begins with the status and a tab. Comparing it row by row checks the similarity
    // number and the order of files against git.
    auto names = lines(history.git({"diff", "--name-status", start + "..HEAD"}));
    ASSERT_EQ(names.size(), to_head->files.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(names[i].substr(0, names[i].find('\t')), to_head->files[i].status);

    // The range holds `move` by Ann and `picture` by Bob, so Bob, the newer, comes first. The
    // upper-case name is given back as it was passed.
    auto to_rev = range_summary(*store, upper(edit), *RangeEnd::parse(picture));
    ASSERT_TRUE(to_rev) << to_rev.error();
    EXPECT_EQ(to_rev->from, upper(edit));
    EXPECT_EQ(to_rev->to, picture);
    EXPECT_EQ(to_rev->files,
              (std::vector<RangeFile>{{"c.md", "R100", 0, 0}, {"image.png", "A", 0, 0}}));
    EXPECT_EQ(to_rev->authors, (std::vector<std::string>{"Bob", "Ann"}));

    // The nine lines of the tidied file give way to one, so 1 is added and 9 are removed. The
    // untracked file is not part of the range, and no authors are listed for a comparison with the
    // working tree.
    history.write("c.md", "rewritten\n");
    history.write("untracked.md", "not in a diff of tracked files\n");
    auto working = range_summary(*store, tidy, *RangeEnd::parse("WORKING"));
    ASSERT_TRUE(working) << working.error();
    EXPECT_EQ(*working,
              (RangeSummary{
                  .from = tidy, .to = "WORKING", .files = {{"c.md", "M", 1, 9}}, .authors = {}}));

    auto none = range_summary(*store, tidy, *RangeEnd::parse("HEAD"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->files.empty() && none->authors.empty());

    // An unknown start fails the whole query. This differs from the log and from file_at, where an
    // unknown commit gives an empty or absent answer.
    auto unknown = range_summary(*store, std::string(40, 'e'), *RangeEnd::parse("HEAD"));
    EXPECT_FALSE(unknown) << "git's failure is passed on";
}

// A range diff looks at the given path alone at both ends.
TEST_F(RootSpaceTest, RangeFileDiffDoesNotFollowRenames) {
    struct Case {
        std::string path;
        std::string from;
        std::string to;
        std::optional<std::string> expected;  // a part of the diff; nullopt: absent
    };
    // From `edit` to HEAD, c.md appears as a new file although its content came from a.md. From
    // `move` on, the name exists at both ends and just the added line shows. An unchanged file and
    // one missing at both ends give nullopt.
    const Case cases[] = {
        {"c.md", move, "HEAD", "+nine\n"},       {"c.md", edit, "HEAD", "new file mode"},
        {"b.md", tidy, "HEAD", std::nullopt},    {"b.md", start, tidy, "deleted file mode"},
        {"c.md", tidy, "WORKING", std::nullopt},
    };
    for (const auto& c : cases) {
        auto diff = range_file_diff(*store, c.path, c.from, *RangeEnd::parse(c.to));
        ASSERT_TRUE(diff) << c.path << ": " << diff.error();
        if (!c.expected) {
            EXPECT_EQ(*diff, std::nullopt) << c.path << " " << c.to;
        } else {
            ASSERT_TRUE(diff->has_value()) << c.path << " " << c.to;
            EXPECT_NE((*diff)->find(*c.expected), std::string::npos) << **diff;
        }
    }
}

TEST_F(RootSpaceTest, NonUtf8NameIsReplacedNotFatal) {
    // The byte e9 is "é" in Latin-1 but not valid UTF-8 in front of a dot. The file system has to
    // accept such a name for this test to work.
    history.write("caf\xe9.md", "latin-1 name\n");
    auto added = history.commit("Add cafe", 6000, "Ann");
    history.write("na\xefve.md", "untracked\n");
    auto log = space_log(*store, std::nullopt, 1, std::nullopt);
    ASSERT_TRUE(log) << log.error();
    ASSERT_EQ(log->commits.size(), 1u);
    EXPECT_EQ(log->commits[0].rev, added);
    // The bad byte becomes U+FFFD and the rest of the name stays. The untracked file below shows
    // the same for names read from git's status output.
    EXPECT_EQ(log->commits[0].files, (std::vector<LogFile>{{"caf\uFFFD.md", "added"}}));
    EXPECT_EQ(log->uncommitted, (std::vector<LogFile>{{"na\uFFFDve.md", "added"}}));
    EXPECT_NO_THROW((void)to_json(*log).dump());

    auto summary = range_summary(*store, tidy, *RangeEnd::parse("HEAD"));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->files, (std::vector<RangeFile>{{"caf\uFFFD.md", "A", 1, 0}}));
}

// ---------------------------------------------------------------------------
// Paging: 50 and 51 commits.

TEST_F(ReadTest, LimitAndMoreFlag) {
    History history(dir.path() / "space");
    std::vector<std::string> ids;  // oldest first
    // 51 commits, so that the log from HEAD is one over a limit of 50, while the log before the
    // newest commit holds exactly 50.
    for (int i = 0; i < 51; ++i) {
        // The content differs every time, so each commit touches page.md and its file history is
        // as long as the space log.
        history.write("page.md", "version " + std::to_string(i) + "\n");
        ids.push_back(history.commit("Step " + std::to_string(i), 1000 + i, "Ann"));
    }
    auto store = RevisionStore::open(history.repo().dir(), RevisionsMode::Managed);
    const std::string newest = ids.back();
    struct Case {
        std::string name;
        std::optional<std::string> before;
        std::size_t limit;
        std::optional<std::string> query;
        std::size_t count;
        bool more;
    };
    // `more` is set when something lies beyond the limit, not when the limit is merely reached: 50
    // of 50 leaves it clear. With a limit of 0 nothing is listed, yet `more` still says that there
    // are commits. "step" is found in the messages and "ann" in the author, so both kinds of
    // search are taken to the limit.
    const Case cases[] = {
        {"51 commits, limit 50", std::nullopt, 50, std::nullopt, 50, true},
        {"50 commits, limit 50", newest, 50, std::nullopt, 50, false},
        {"51 commits, limit 51", std::nullopt, 51, std::nullopt, 51, false},
        {"query matching 51, limit 50", std::nullopt, 50, std::string("step"), 50, true},
        {"query matching 50, limit 50", newest, 50, std::string("ann"), 50, false},
        {"limit 0", std::nullopt, 0, std::nullopt, 0, true},
    };
    for (const auto& c : cases) {
        auto log = space_log(*store, c.before, c.limit, c.query);
        ASSERT_TRUE(log) << c.name << ": " << log.error();
        EXPECT_EQ(log->commits.size(), c.count) << c.name;
        EXPECT_EQ(log->more, c.more) << c.name;
        if (!log->commits.empty()) {
            // With `before` set to the newest commit, the list starts at its parent, the second to
            // last id.
            EXPECT_EQ(log->commits.front().rev, c.before ? ids[ids.size() - 2] : newest) << c.name;
        }

        auto file = file_history(*store, "page.md", c.before, c.limit);
        ASSERT_TRUE(file) << c.name;
        // file_history takes no query, so its numbers can be compared just for the cases without
        // one.
        if (!c.query) {
            EXPECT_EQ(file->revisions.size(), c.count) << c.name;
            EXPECT_EQ(file->more, c.more) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------
// A repository without commits.

TEST_F(ReadTest, UnbornHeadHasNoHistory) {
    History history(dir.path() / "space");
    history.write("a.md", "draft\n");
    history.write("staged.md", "staged\n");
    // One file is staged and the other untracked, because the queries below treat them differently
    // while there is no commit to compare with.
    history.git({"add", "staged.md"});
    auto store = RevisionStore::open(history.repo().dir(), RevisionsMode::Managed);

    auto log = space_log(*store, std::nullopt, 50, std::nullopt);
    ASSERT_TRUE(log) << log.error();
    // Compares the whole record, so commits, uncommitted files and the flag must all have their
    // defaults.
    EXPECT_EQ(*log, (SpaceLog{.mode = "managed"})) << "the working tree is not consulted";
    auto searched = space_log(*store, std::nullopt, 50, "draft");
    ASSERT_TRUE(searched);
    EXPECT_EQ(*searched, (SpaceLog{.mode = "managed"}));

    auto file = file_history(*store, "a.md", std::nullopt, 50);
    ASSERT_TRUE(file) << file.error();
    // Unlike the space log, the history of a file does look at the working tree and reports the
    // draft as uncommitted.
    EXPECT_EQ(*file, (FileRevisions{.mode = "managed", .uncommitted = true}));

    EXPECT_EQ(uncommitted_files(*store).value(),
              (std::vector<LogFile>{{"a.md", "added"}, {"staged.md", "added"}}));
    EXPECT_EQ(working_diff(*store, "staged.md").value(), std::nullopt) << "only staged";
    // An untracked file needs no HEAD for its diff: its content is shown as added lines.
    auto untracked = working_diff(*store, "a.md");
    ASSERT_TRUE(untracked && untracked->has_value());
    EXPECT_NE((*untracked)->find("+draft"), std::string::npos);
}

// ---------------------------------------------------------------------------
// A space in the sub-folder "notes" of a larger repository.
//
//   1000 Ann   Start             notes/a.md, top.md, draft.md
//   1500 Dave  Draft outside     draft.md
//   2000 Bob   Outside only      top.md
//   3000 Ann   Bring draft in    draft.md -> notes/draft.md
//   4000 Carol Edit inside       notes/a.md
class NestedSpaceTest : public ReadTest {
  protected:
    static void SetUpTestSuite() {
        test::GitIsolation isolation;
        built_ = new test::TempDir;
        // The repository covers the parent folder, and the space is its sub-folder "notes". Paths
        // written through this helper are therefore repository paths.
        History h(built_->path() / "repo");
        h.write("notes/a.md", "alpha\n");
        h.write("top.md", "top\n");
        h.write("draft.md", "d1\nd2\nd3\n");
        revs_[0] = h.commit("Start", 1000, "Ann");
        h.write("draft.md", "d1\nd2\nd3\nd4\n");
        revs_[1] = h.commit("Draft outside", 1500, "Dave");
        h.write("top.md", "top 2\n");
        revs_[2] = h.commit("Outside only", 2000, "Bob");
        // Moves the file from outside the space into it. This one commit lets the tests check what
        // a reader of the space may learn about the file's earlier life.
        h.git({"mv", "draft.md", "notes/draft.md"});
        revs_[3] = h.commit("Bring draft in", 3000, "Ann");
        h.write("notes/a.md", "alpha\nbeta\n");
        revs_[4] = h.commit("Edit inside", 4000, "Carol");
    }
    static void TearDownTestSuite() {
        delete built_;
        built_ = nullptr;
    }
    void SetUp() override {
        fs::copy(built_->path(), dir.path(), fs::copy_options::recursive);
        // Opens the sub-folder and not the repository's root.
        store = RevisionStore::open(dir.path() / "repo" / "notes", RevisionsMode::Managed);
        ASSERT_NE(store, nullptr);
        // Managed mode was asked for, but a folder inside a larger repository is not managed. The
        // tests below rely on being in that state.
        ASSERT_FALSE(store->managed());
    }

    inline static test::TempDir* built_ = nullptr;
    inline static std::string revs_[5];

    // Works at the root of the repository, so paths passed to it carry "notes/", while paths
    // passed to the store do not.
    History history{dir.path() / "repo", false};
    const std::string start = revs_[0], drafted = revs_[1], outside = revs_[2], brought = revs_[3],
                      inside = revs_[4];
    std::shared_ptr<RevisionStore> store;
};

TEST_F(NestedSpaceTest, SpaceLogListsOnlyTheFolderWithSpacePaths) {
    // The slash at the end belongs to the prefix, so a sibling folder whose name merely begins
    // with "notes" does not match.
    EXPECT_EQ(space_prefix(*store), "notes/");
    history.write("notes/new.md", "n");
    history.write("elsewhere.md", "e");
    auto log = space_log(*store, std::nullopt, 50, std::nullopt);
    ASSERT_TRUE(log) << log.error();
    // Limiting git's log to the folder leaves out `drafted` and `outside`, which changed nothing
    // below it.
    EXPECT_EQ(revs_of(log->commits), history.log_ids({"--", "notes/"}));
    EXPECT_EQ(revs_of(log->commits), (std::vector<std::string>{inside, brought, start}));
    EXPECT_EQ(log->commits[0].files, (std::vector<LogFile>{{"a.md", "modified"}}));
    ASSERT_EQ(log->commits[1].files.size(), 1u);
    // Just the path is checked; whether moving a file in counts as an addition or a rename is left
    // open.
    EXPECT_EQ(log->commits[1].files[0].path, "draft.md");
    EXPECT_EQ(log->commits[2].files, (std::vector<LogFile>{{"a.md", "added"}}));
    // The new file next to the folder is not listed, and the one inside has lost its prefix.
    EXPECT_EQ(log->uncommitted, (std::vector<LogFile>{{"new.md", "added"}}));

    // Bob's single commit lies outside the folder, so a search for him must not bring it up.
    auto by_outsider = space_log(*store, std::nullopt, 50, "bob");
    ASSERT_TRUE(by_outsider);
    EXPECT_TRUE(by_outsider->commits.empty());
}

TEST_F(NestedSpaceTest, FileHistoryEndsWhereTheFileCameIn) {
    auto draft = file_history(*store, "draft.md", std::nullopt, 50);
    ASSERT_TRUE(draft) << draft.error();
    // Git's --follow would go on to draft.md at the repository's root. The list stops at the
    // commit that brought the file in, and `more` stays clear because nothing further will be
    // shown.
    EXPECT_EQ(revs_of(draft->revisions), std::vector<std::string>{brought});
    EXPECT_FALSE(draft->more);
    auto a = file_history(*store, "a.md", std::nullopt, 50);
    ASSERT_TRUE(a);
    EXPECT_EQ(revs_of(a->revisions), (std::vector<std::string>{inside, start}));
    EXPECT_EQ(a->revisions[0].added, 1u);
}

TEST_F(NestedSpaceTest, OldNamesOutsideTheFolderAreNotShown) {
    EXPECT_EQ(file_at(*store, "draft.md", brought, false).value(), "d1\nd2\nd3\nd4\n");
    // At this commit the content existed as draft.md outside the folder. In the root space an
    // earlier name is looked up; here the answer is nullopt, since that name does not belong to
    // the space.
    EXPECT_EQ(file_at(*store, "draft.md", drafted, false).value(), std::nullopt);
    EXPECT_EQ(file_at(*store, "draft.md", brought, true).value(), std::nullopt);
    // This commit did not touch a.md, but the file exists in its tree, so its content is returned.
    EXPECT_EQ(file_at(*store, "a.md", outside, false).value(), "alpha\n");
    EXPECT_EQ(file_diff(*store, "draft.md", drafted, false).value(), std::nullopt);
    auto diff = file_diff(*store, "a.md", inside, false);
    ASSERT_TRUE(diff && diff->has_value());
    // The headers of a diff keep the repository path with "notes/", unlike the paths in logs and
    // summaries.
    EXPECT_NE((*diff)->find("+++ b/notes/a.md"), std::string::npos);

    history.write("notes/fresh.md", "fresh\n");
    auto fresh = working_diff(*store, "fresh.md");
    ASSERT_TRUE(fresh && fresh->has_value()) << "untracked file in the space folder";
    EXPECT_NE((*fresh)->find("+fresh"), std::string::npos);
}

TEST_F(NestedSpaceTest, RangeSummaryCoversOnlyTheFolder) {
    auto summary = range_summary(*store, start, *RangeEnd::parse("HEAD"));
    ASSERT_TRUE(summary) << summary.error();
    // The moved draft counts as added with all its four lines, since its source lies outside the
    // folder.
    EXPECT_EQ(summary->files,
              (std::vector<RangeFile>{{"a.md", "M", 1, 0}, {"draft.md", "A", 4, 0}}));
    // Dave and Bob committed in this range too, but only outside the folder, so they are not
    // named.
    EXPECT_EQ(summary->authors, (std::vector<std::string>{"Carol", "Ann"}));

    history.write("top.md", "changed outside\n");
    // Takes back the line "beta" and so gives one removed line. The change to top.md must not
    // appear.
    history.write("notes/a.md", "alpha\n");
    auto working = range_summary(*store, inside, *RangeEnd::parse("WORKING"));
    ASSERT_TRUE(working);
    EXPECT_EQ(working->files, (std::vector<RangeFile>{{"a.md", "M", 0, 1}}));
    EXPECT_TRUE(working->authors.empty());
}

}  // namespace
}  // namespace tw::server::revisions::read
