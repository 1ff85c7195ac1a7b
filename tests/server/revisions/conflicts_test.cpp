/*
 * Runs the conflict code against real git repositories and checks what it leaves in the index, the
 * working files and the stored record. The fixture lets a shell script build a conflicted merge in
 * a temporary folder, then lists the conflicts, sends resolutions and completes the merge. Each
 * list carries a generation that a successful resolution changes, so a request has to come from
 * the newest list, and the fixture keeps that list between calls. The record in the .git folder
 * remembers accepted resolutions, and the tests load it again to compare it with what was done.
 * Tests without the fixture cover the pure parts (record format, entry ids, marker detection,
 * request parsing) and the running of child processes.
 */
#include "server/revisions/conflicts.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>

#include "server-common/revision.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tw::server::revisions::conflicts {
namespace {

namespace fs = std::filesystem;
using test::RepoBuilder;
using Kind = ConflictKind;
using RKind = ResolveError::Kind;

// The length has to be given: a string built from a plain literal of zero bytes would end at the
// first one and be empty.
const std::string kEightZeroBytes(8, '\0');

// Gives each test its own repository below a fresh temporary folder. No repository exists until a
// test calls build() or makes one itself, so the helpers that read the index or files must come
// after that.
class ConflictsTest : public testing::Test {
  protected:
    // Builds the conflicted merge `shape` of tests/fixtures/conflicted_merge.sh.
    void build(std::string_view shape, std::string_view format = "sha1") {
        // The assertion below leaves just this helper when the script fails, which is why build()
        // returns void; the script's error output is put into the failure message.
        auto result =
            test::run_process({"bash", std::string(TW_FIXTURES_DIR) + "/conflicted_merge.sh",
                               repo().string(), std::string(shape), std::string(format)});
        ASSERT_EQ(result.exit_code, 0) << result.err;
    }
    fs::path repo() const { return dir.path() / "repo"; }
    RepoBuilder git() const { return RepoBuilder(repo(), false); }
    // Uses the constant from the code under test, while several tests spell the file name out. If
    // the two drift apart, the save test reads back its old content and fails.
    fs::path provenance_file() const { return repo() / ".git" / std::string(kProvenanceFile); }
    std::string read(std::string_view name) const { return dir.read("repo/" + std::string(name)); }
    void write(std::string_view name, std::string_view content) const {
        dir.write("repo/" + std::string(name), content);
    }
    // The content revision a listing should give for a readable working file: the SHA-256 of its
    // bytes, in hex.
    std::string hash_of(std::string_view name) const { return common::sha256_hex(read(name)); }

    // A failed listing is recorded as a test failure and answered with an empty list, so a
    // following find() throws instead of reading an error as a value. The streamed error text is
    // evaluated just when the check fails, which matters because error() may not be called on a
    // success.
    ConflictList listed() {
        auto result = list(repo());
        EXPECT_TRUE(result.has_value()) << result.error().debug();
        return result.value_or(ConflictList{});
    }
    // Returns a reference into the list passed in, so that list must outlive it. A temporary is
    // fine when the field is read in the same expression. An unknown path throws, which ends the
    // test as a failure.
    const Conflict& find(const ConflictList& list, std::string_view path) {
        for (const auto& c : list.conflicts) {
            if (c.path == path) return c;
        }
        throw std::runtime_error("no conflict " + std::string(path));
    }
    // Resolves `path` from the list the previous resolution answered, or a
    // fresh listing; forget() drops that list after a change in between.
    std::expected<ConflictList, ResolveError> resolve(std::string_view path, Resolution action,
                                                      std::optional<Resolver> who = std::nullopt) {
        // Copied into a local so that the conflict found in it stays valid through the call,
        // whatever happens to the kept list. Using the previous answer also checks that a
        // resolution returns a list good enough for the next request.
        auto list = last_ ? *last_ : listed();
        const auto& c = find(list, path);
        auto result = resolve_as(repo(), c.id,
                                 ResolveRequest{list.generation, action, c.content_revision}, who);
        if (result) {
            last_ = *result;
        } else {
            // After a refusal the kept list may be out of date, so the next call lists afresh.
            last_.reset();
        }
        return result;
    }
    void forget() { last_.reset(); }
    // Loads the record under the identity of the merge now under way. A record of another merge
    // would come back as a fresh one, so the values tests see here also show that the identity
    // matched.
    Provenance provenance() {
        auto id = identity(repo());
        EXPECT_TRUE(id.has_value());
        return load_provenance(repo(), id.value_or(""));
    }
    // One line per index entry, as mode, object id, stage, tab and path. A settled file has a
    // single line with stage 0; the result is empty when the path is not in the index.
    std::string index_of(std::string_view path) const {
        return git().git({"ls-files", "-s", "--", std::string(path)});
    }
    // Lists the entries at stages 1 to 3, thus nothing for a path once it is settled. Without a
    // path it covers the whole index, which serves as a snapshot to compare.
    std::string unmerged(std::string_view path = {}) const {
        std::vector<std::string> args = {"ls-files", "-u"};
        if (!path.empty()) args.insert(args.end(), {"--", std::string(path)});
        return git().git(args);
    }
    // Finds temporary files left directly in the .git folder, to show that a save cleans up
    // whether it succeeds or fails.
    std::vector<std::string> temp_files() const {
        std::vector<std::string> out;
        for (const auto& item : fs::directory_iterator(repo() / ".git")) {
            if (item.path().filename().string().starts_with(".tmp")) out.push_back(item.path());
        }
        return out;
    }

    // Declared before the folder, so it is in force before the repository is built and ends after
    // the folder is gone.
    test::GitIsolation isolation;
    test::TempDir dir;
    // Set by a successful resolve(), emptied by a refused one or by forget(). Empty means the next
    // resolve() makes its own listing.
    std::optional<ConflictList> last_;
};

// ---------------------------------------------------------------------------
// The provenance file.

TEST(ProvenanceFormat, WritesTheCompactFormByteForByte) {
    // Both maps are filled in reverse order, b before a and k2 before k1, while the expected text
    // has them sorted. The same record thus gives the same bytes whatever the order of insertion.
    Provenance p{"id", "gen", 3, {{"b", 9}, {"a", 7}}, {}};
    p.accepted["k2"] = Accepted{Entry{"notes/a.md", {{"100644", "aa", 2}, {"100755", "bb", 3}}},
                                "missing", std::nullopt};
    // The path is stored as numbers, one per byte, so names that are not valid UTF-8 survive in
    // JSON. Here the first letter takes two bytes, 0xC3 and 0xA9, written as 195 and 169, followed
    // by 46, 109, 100 for ".md". The quotes in the author's name check the escaping.
    p.accepted["k1"] = Accepted{Entry{"\xc3\xa9.md", {}}, "rev", Resolver{"Ann \"A\"", "a@x"}};
    EXPECT_EQ(serialize_provenance(p),
              R"({"identity":"id","generation":"gen","version":3,"text":{"a":7,"b":9},)"
              R"("accepted":{"k1":{"entry":{"path":[195,169,46,109,100],"stages":[]},)"
              R"("revision":"rev","author":{"name":"Ann \"A\"","email":"a@x"}},)"
              R"("k2":{"entry":{"path":[110,111,116,101,115,47,97,46,109,100],"stages":[)"
              R"({"mode":"100644","oid":"aa","stage":2},{"mode":"100755","oid":"bb","stage":3}]},)"
              R"("revision":"missing","author":null}}})");
    // Reading back must restore the byte paths and turn the null author into an absent one.
    EXPECT_EQ(parse_provenance(serialize_provenance(p)), p);
}

// Pins which departures from the written form are tolerated: unknown keys, absent version,
// accepted or author, and white space at the end. A repeated key, a wrong type, a missing required
// key or other trailing text makes the whole record unreadable.
TEST(ProvenanceFormat, ReadsStrictly) {
    const std::string entry = R"({"path":[97],"stages":[{"mode":"100644","oid":"o","stage":2}]})";
    // The defaults of 0 are also what the parser must fill in when version or accepted is absent,
    // so a readable case names just what differs.
    struct Case {
        std::string name;
        std::string text;
        bool readable;
        std::uint64_t version = 0;
        std::size_t accepted = 0;
    };
    // In the unknown-keys case the entry's closing brace is cut off with substr so that one more
    // key can be added inside it. The path limit is checked with 256, the first value that does
    // not fit a byte.
    const std::vector<Case> cases = {
        {"minimal: version and accepted default", R"({"identity":"i","generation":"g","text":{}})",
         true},
        {"unknown keys skipped at every level",
         R"({"x":1,"identity":"i","generation":"g","version":4,"text":{},"accepted":{"k":{"entry":)" +
             entry.substr(0, entry.size() - 1) + R"(,"y":0},"revision":"r","z":[]}}})",
         true, 4, 1},
        {"author missing or null",
         R"({"identity":"i","generation":"g","text":{},"accepted":{"k":{"entry":)" + entry +
             R"(,"revision":"r"},"l":{"entry":)" + entry + R"(,"revision":"r","author":null}}})",
         true, 0, 2},
        {"text missing", R"({"identity":"i","generation":"g"})", false},
        {"key twice", R"({"identity":"i","identity":"i","generation":"g","text":{}})", false},
        {"version null", R"({"identity":"i","generation":"g","version":null,"text":{}})", false},
        {"version negative", R"({"identity":"i","generation":"g","version":-1,"text":{}})", false},
        {"marker size as text", R"({"identity":"i","generation":"g","text":{"k":"7"}})", false},
        {"path byte over 255",
         R"({"identity":"i","generation":"g","text":{},"accepted":{"k":{"entry":{"path":[256],"stages":[]},"revision":"r"}}})",
         false},
        {"stage without oid",
         R"({"identity":"i","generation":"g","text":{},"accepted":{"k":{"entry":{"path":[97],"stages":[{"mode":"1","stage":2}]},"revision":"r"}}})",
         false},
        {"author without email",
         R"({"identity":"i","generation":"g","text":{},"accepted":{"k":{"entry":)" + entry +
             R"(,"revision":"r","author":{"name":"n"}}}})",
         false},
        {"trailing content", R"({"identity":"i","generation":"g","text":{}} x)", false},
        {"trailing white space", "{\"identity\":\"i\",\"generation\":\"g\",\"text\":{}}\n ", true},
        {"not an object", R"(["i","g"])", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_provenance(c.text);
        EXPECT_EQ(parsed.has_value(), c.readable) << c.name;
        // An unreadable case that parses after all has already failed above, so its fields are not
        // compared as well.
        if (parsed && c.readable) {
            EXPECT_EQ(parsed->version, c.version) << c.name;
            EXPECT_EQ(parsed->accepted.size(), c.accepted) << c.name;
        }
    }
}

// Tries three kinds of useless content: JSON that breaks off, a well-formed record of another
// merge, and bytes that are not text. Each must load as a fresh record without an error, and the
// file must stay as it was.
TEST_F(ConflictsTest, CorruptOrForeignFileLoadsAsFresh) {
    build("pages:1");
    auto id = identity(repo()).value();
    ASSERT_EQ(id.size(), 64u);
    // A fresh record takes the merge identity as its generation too, so repeated loads without a
    // saved file agree with each other.
    const Provenance fresh{id, id, 0, {}, {}};
    for (std::string content :
         {std::string("{\"identity\":\"") + id + "\",\"generation\":\"g\"",
          serialize_provenance({"another merge", "g", 5, {}, {}}), std::string("\xff\xfe")}) {
        write(".git/tarnwick-conflicts.json", content);
        EXPECT_EQ(load_provenance(repo(), id), fresh) << content;
        EXPECT_EQ(read(".git/tarnwick-conflicts.json"), content) << "loading never writes";
    }
}

// Starts with a file already in place, so the save has to replace content and mode, not just
// create them.
TEST_F(ConflictsTest, SaveReplacesTheFileWithMode0600) {
    build("pages:1");
    write(".git/tarnwick-conflicts.json", "old");
    Provenance p{"i", "g", 2, {{"k", 7}}, {}};
    ASSERT_TRUE(save_provenance(repo(), p).has_value());
    EXPECT_EQ(read(".git/tarnwick-conflicts.json"), serialize_provenance(p));
    // The word struct is needed because the function stat hides the type of the same name.
    struct stat info {};
    ASSERT_EQ(::stat(provenance_file().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
    // write for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(ConflictsTest, FailedRenameLeavesNoTemporaryFile) {
    build("pages:1");
    // Puts a folder with something in it where the file belongs. A file cannot be renamed over a
    // folder, so the save gets as far as its last step and fails there.
    fs::create_directories(provenance_file() / "occupied");
    auto saved = save_provenance(repo(), Provenance{"i", "g", 0, {}, {}});
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().text().starts_with("failed to persist temporary file: "))
        << saved.error().debug();
    EXPECT_TRUE(fs::is_directory(provenance_file() / "occupied"));
    EXPECT_TRUE(temp_files().empty());
}

// A save that breaks off in the middle of writing must leave the earlier record readable. The
// small size limit would hit later writes of the test process too, so the failing save runs in a
// child process.
TEST_F(ConflictsTest, FailedWriteKeepsTheOldFileWhole) {
    build("pages:1");
    const std::string old = serialize_provenance({"old", "g", 1, {}, {}});
    write(".git/tarnwick-conflicts.json", old);
    // The generation alone is 65536 bytes, far over the child's limit of 4096, so the record
    // cannot be written whole.
    Provenance big{"new", std::string(64 * 1024, 'g'), 0, {}, {}};
    // In a child limited to 4 KiB per file, the write of the new record fails.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Going over the limit raises this signal, which by default ends the process. Ignored, it
        // lets the write return an error that the save can handle and clean up after.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The exit code is turned round: 0 means the save failed, as wanted. Leaving through _exit
        // skips destructors, so the child does not delete the temporary folder the parent still
        // uses, nor go on with the tests.
        auto saved = save_provenance(repo(), big);
        ::_exit(saved.has_value() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code to read, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save must fail";
    EXPECT_EQ(read(".git/tarnwick-conflicts.json"), old);
    EXPECT_TRUE(temp_files().empty());
}

// Shows that two starts of the same merge get different generations, and that the later one is the
// generation in force once git has the merge under way.
TEST_F(ConflictsTest, EveryBeginMergeGetsItsOwnGeneration) {
    build("pages:1");
    git().git({"merge", "--abort"});
    // Fetching from the repository itself leaves the tip of theirs in FETCH_HEAD, the name the
    // merge command further down uses. The script's own merge is aborted first so that a new one
    // can start.
    git().git({"fetch", "-q", ".", "theirs"});
    std::vector<std::string> generations;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(begin_merge(repo()).has_value());
        auto p = parse_provenance(read(".git/tarnwick-conflicts.json")).value();
        EXPECT_EQ(p.version, 0u);
        EXPECT_TRUE(p.text.empty() && p.accepted.empty());
        // The generation has the text form of a random UUID: 36 characters in groups of 8, 4, 4, 4
        // and 12. The version digit opens the third group, at offset 8 + 1 + 4 + 1 = 14, and is 4
        // for random ones.
        EXPECT_EQ(p.generation.size(), 36u);
        EXPECT_EQ(p.generation[14], '4') << p.generation;
        generations.push_back(p.generation);
    }
    EXPECT_NE(generations[0], generations[1]);

    // The record made before the merge is the one found during it.
    git().git_status({"merge", "-q", "--no-edit", "FETCH_HEAD"});
    auto during = provenance();
    // If the identity had changed when the merge began, a fresh record would be loaded with the
    // identity as its generation, and this would differ.
    EXPECT_EQ(during.generation, generations[1]);
    auto list_a = listed();
    // The list generation depends on the stored one, so starting again makes requests from the
    // earlier list stale even though the conflicts are the same.
    ASSERT_TRUE(begin_merge(repo()).has_value());
    EXPECT_NE(listed().generation, list_a.generation);
}

// ---------------------------------------------------------------------------
// Listing.

TEST_F(ConflictsTest, ListsEveryShapeOfConflict) {
    // Builds one merge with many shapes of conflict and compares the whole list, order included.
    build("all");
    // A placeholder in the table: the expected revision is then computed from the working file.
    const std::string hash = "<hash>";
    // The defaults describe a plain conflict with both sides present, so a row spells out just
    // what is unusual about it.
    struct Case {
        std::string path;
        Kind kind;
        bool local = true;
        bool remote = true;
        bool can_resolve = true;
        std::string revision = "<hash>";
    };
    // The rows follow the raw bytes of the paths. The name that is not UTF-8 is shown with its
    // bytes escaped, yet it stands after added.md because its first byte is 0x62 and not because
    // of the backslash it is shown with. Unsupported does not by itself rule out a resolution:
    // notes.txt is Unsupported and can be resolved, while the symbolic links and the escaped name
    // cannot and have no content revision.
    const std::vector<Case> cases = {
        {"1:x.md", Kind::Text},
        {"A.MD", Kind::Unsupported},
        {"added.md", Kind::Text},
        {"\\x62\\x61\\x64\\xff\\x2e\\x6d\\x64", Kind::Unsupported, true, true, false,
         "unavailable"},
        {"big.md", Kind::Unsupported},
        {"exec.md", Kind::Text},
        {"gone.md", Kind::DeleteModify, false, true},
        {"kept.md", Kind::DeleteModify, true, false},
        {"link.md", Kind::Unsupported, true, true, false, "unavailable"},
        {"linked/inner.md", Kind::Unsupported, true, true, false, "unavailable"},
        {"nine.md", Kind::Text},
        {"notes.txt", Kind::Unsupported},
        {"notext.md", Kind::Unsupported},
        {"nul.bin", Kind::Binary},
        {"page.md", Kind::Text},
        {"union.md", Kind::Unsupported},
    };
    auto list = listed();
    // Must stop the test on a mismatch, since the loop indexes the list by the table's positions.
    ASSERT_EQ(list.conflicts.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& got = list.conflicts[i];
        EXPECT_EQ(got.path, c.path) << i;
        // Compared by name so that a failure prints the kind in words.
        EXPECT_EQ(kind_name(got.kind), kind_name(c.kind)) << c.path;
        EXPECT_EQ(got.local, c.local) << c.path;
        EXPECT_EQ(got.remote, c.remote) << c.path;
        EXPECT_EQ(got.can_resolve, c.can_resolve) << c.path;
        EXPECT_EQ(got.content_revision, c.revision == hash ? hash_of(c.path) : c.revision)
            << c.path;
        EXPECT_EQ(got.id.size(), 64u);
    }
    EXPECT_EQ(list.generation.size(), 64u);
    EXPECT_EQ(listed(), list) << "a second listing is the same";

    // The stored marker size must still be the current one.
    write(".gitattributes", "nine.md conflict-marker-size=11\n");
    // The same file was listed as Text before the attribute changed. This comes last because the
    // new attributes file alters what later listings say.
    EXPECT_EQ(find(listed(), "nine.md").kind, Kind::Unsupported);
}

TEST_F(ConflictsTest, NoMergeListsNothingAndWritesNothing) {
    RepoBuilder builder(repo());
    builder.write("a.md", "a\n");
    builder.commit_all("start");
    auto list = listed();
    EXPECT_TRUE(list.conflicts.empty());
    // Without a merge the list has a fixed generation, the digest of eight zero bytes, so it does
    // not vary from call to call.
    EXPECT_EQ(list.generation, common::sha256_hex(kEightZeroBytes));
    EXPECT_FALSE(fs::exists(provenance_file()));
    // Capturing outside a merge must succeed too, and is held to the same rule of creating no
    // file, hence the second check.
    EXPECT_TRUE(capture(repo()).has_value());
    EXPECT_FALSE(fs::exists(provenance_file()));
}

TEST(EntryId, DigestsPathBytesThenCompactStages) {
    // The id is the digest of the path and the stages array joined without a separator, with the
    // keys in the order mode, oid, stage and no spaces. Another key order or spacing would give
    // other ids for the same entries.
    Entry e{"a.md", {{"100644", "aa", 2}, {"100644", "bb", 3}}};
    EXPECT_EQ(
        entry_id(e),
        common::sha256_hex(
            R"(a.md[{"mode":"100644","oid":"aa","stage":2},{"mode":"100644","oid":"bb","stage":3}])"));
}

// Compares the downloads with git's own view of the index, where stage 2 is the local side and
// stage 3 the remote one.
TEST_F(ConflictsTest, DownloadsOneSide) {
    build("all");
    auto list = listed();
    const auto& page = find(list, "page.md");
    const auto& gone = find(list, "gone.md");
    EXPECT_EQ(download(repo(), page.id, list.generation, "local").value(),
              git().git({"show", ":2:page.md"}));
    EXPECT_EQ(download(repo(), page.id, list.generation, "remote").value(),
              git().git({"show", ":3:page.md"}));
    struct Case {
        std::string name, id, generation, side;
        RKind error;
    };
    // An id or generation that does not match the current list is stale, and the client can list
    // again. Asking for a side that cannot be had is unsupported instead: base is not offered, and
    // gone.md has no local stage.
    const std::vector<Case> cases = {
        {"old generation", page.id, std::string(64, '0'), "local", RKind::StaleConflict},
        {"unknown id", std::string(64, 'f'), list.generation, "local", RKind::StaleConflict},
        {"side base", page.id, list.generation, "base", RKind::UnsupportedResolution},
        {"no local stage", gone.id, list.generation, "local", RKind::UnsupportedResolution},
    };
    for (const auto& c : cases) {
        auto got = download(repo(), c.id, c.generation, c.side);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().kind(), c.error) << c.name;
    }
}

TEST(ConflictBlock, NeedsAllThreeMarkersOfTheSizeInOrder) {
    struct Case {
        std::string text;
        std::uint64_t size;
        bool complete;
    };
    // The size must match exactly. With size 9, the seven equals signs that open the fifth text
    // are ordinary content and the block after them counts; in the last text the separator has
    // seven signs, so the block is incomplete. The second text shows that Windows line ends, a
    // base section and a last line without a line end are accepted.
    const std::vector<Case> cases = {
        {"<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n", 7, true},
        {"<<<<<<< a\r\nx\r\n||||||| base\r\nz\r\n=======\r\ny\r\n>>>>>>> b", 7, true},
        {"<<<<<< a\nx\n======\ny\n>>>>>> b\n", 7, false},
        {"<<<<<<< a\nx\n>>>>>>> b\n", 7, false},
        {"=======\n<<<<<<<<< a\n=========\n>>>>>>>>>\n", 9, true},
        {"<<<<<<<<< a\n=======\n>>>>>>>>>\n", 9, false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_conflict_block(c.text, c.size), c.complete) << c.text;
}

// ---------------------------------------------------------------------------
// Resolution.

TEST(ResolveRequestReading, AcceptsObjectsAndTriplesAndRefusesTheRest) {
    // A row with a request must parse to it; a row without one must be refused with a message that
    // begins with the given error.
    struct Case {
        std::string body;
        std::optional<ResolveRequest> request;
        std::string error = {};
    };
    // The array form has a fixed order: generation, action, content revision. Null and an absent
    // content revision both parse to none; refusing such a request is left to resolve_as, which
    // answers ContentRevisionRequired.
    const std::vector<Case> cases = {
        {R"({"action":"edited","x":[1],"generation":"g","contentRevision":"c"})",
         ResolveRequest{"g", Resolution::Edited, "c"}},
        {R"({"generation":"g","action":"delete","contentRevision":null})",
         ResolveRequest{"g", Resolution::Delete, std::nullopt}},
        {R"({"generation":"g","action":"remote"} )", ResolveRequest{"g", Resolution::Remote, {}}},
        {R"(["g","local","c"])", ResolveRequest{"g", Resolution::Local, "c"}},
        {R"({"generation":"g","generation":"h","action":"local"})", std::nullopt,
         "duplicate field `generation`"},
        {R"({"action":"local"})", std::nullopt, "missing field `generation`"},
        {R"({"generation":"g"})", std::nullopt, "missing field `action`"},
        {R"({"generation":"g","action":"Local"})", std::nullopt,
         "unknown variant `Local`, expected one of `local`, `remote`, `edited`, `delete`"},
        {R"({"generation":1,"action":"local"})", std::nullopt, "invalid type"},
        {R"({"generation":"g","action":"local","contentRevision":5})", std::nullopt,
         "invalid type"},
        {R"(["g","local"])", std::nullopt, "invalid length 2"},
        {R"({"generation":"g","action":"local"} {})", std::nullopt, ""},
        {R"("local")", std::nullopt, "invalid type"},
    };
    for (const auto& c : cases) {
        auto got = parse_resolve_request(c.body);
        if (c.request) {
            // Parsing must have succeeded before the value is read, so this check stops the test.
            ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error();
            EXPECT_EQ(*got, *c.request) << c.body;
        } else {
            ASSERT_FALSE(got.has_value()) << c.body;
            EXPECT_TRUE(got.error().starts_with(c.error)) << c.body << ": " << got.error();
        }
    }
}

TEST_F(ConflictsTest, SideResolutionsStageTheSideWithItsMode) {
    build("all");
    // The stages are read before anything is resolved, because a resolution replaces them with a
    // single entry at stage 0 and names such as :2:exec.md then lead nowhere.
    const auto local_exec = git().git({"show", ":2:exec.md"});
    const auto exec_oid = git().git({"rev-parse", ":2:exec.md"});
    const auto remote_page = git().git({"show", ":3:page.md"});
    auto before = listed();

    auto after = resolve("exec.md", Resolution::Local, Resolver{"Ann", "ann@example.invalid"});
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after->generation, before.generation);
    EXPECT_EQ(after->conflicts.size(), before.conflicts.size() - 1);
    // The output of rev-parse ends in a line break, which is cut off to fit the id into the middle
    // of the line. The staged entry has the very object of the local stage and keeps its
    // executable mode.
    EXPECT_EQ(index_of("exec.md"),
              "100755 " + exec_oid.substr(0, exec_oid.size() - 1) + " 0\texec.md\n");
    EXPECT_EQ(read("exec.md"), local_exec);
    EXPECT_EQ(fs::status(repo() / "exec.md").permissions() & fs::perms::all, fs::perms(0755));

    ASSERT_TRUE(resolve("page.md", Resolution::Remote).has_value());
    EXPECT_EQ(read("page.md"), remote_page);
    // The other side's file is not executable, so the mode follows the chosen side in the working
    // folder as well as in the index.
    EXPECT_EQ(fs::status(repo() / "page.md").permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_TRUE(index_of("page.md").starts_with("100644 "));
    EXPECT_TRUE(unmerged("page.md").empty());

    auto p = provenance();
    // Each accepted resolution raises the version by one, here from 0 to 2.
    ASSERT_EQ(p.version, 2u);
    ASSERT_EQ(p.accepted.size(), 2u);
    // The records are keyed by entry id, whose order says nothing about the paths, so each one is
    // recognised by its path.
    for (const auto& [id, record] : p.accepted) {
        if (record.entry.path == "exec.md") {
            EXPECT_EQ(record.revision, common::sha256_hex(local_exec));
            EXPECT_EQ(record.author, (Resolver{"Ann", "ann@example.invalid"}));
        } else {
            EXPECT_EQ(record.entry.path, "page.md");
            EXPECT_EQ(record.author, std::nullopt);
        }
    }
}

// Covers three ways to a deletion and checks that the path leaves both the working folder and the
// index, with no stage 0 entry left behind.
TEST_F(ConflictsTest, DeletionsRemoveTheEntry) {
    build("all");
    struct Case {
        std::string path;
        Resolution action;
        bool file_present_before;
    };
    // "local" on a conflict without a local side deletes like "delete".
    const std::vector<Case> cases = {
        {"kept.md", Resolution::Delete, true},
        {"gone.md", Resolution::Local, true},
        {"added.md", Resolution::Delete, false},  // the working file is already gone
    };
    // Removed before the first listing, so the list already shows the file as missing. Done later,
    // the kept list would hold the old content hash and the request would be stale.
    fs::remove(repo() / "added.md");
    for (const auto& c : cases) {
        ASSERT_EQ(fs::exists(repo() / c.path), c.file_present_before) << c.path;
        auto after = resolve(c.path, c.action);
        ASSERT_TRUE(after.has_value()) << c.path;
        EXPECT_FALSE(fs::exists(repo() / c.path)) << c.path;
        EXPECT_EQ(index_of(c.path), "") << c.path;
    }
    // A deletion is recorded with the word missing in place of a content hash, the same word a
    // listing uses for an absent file.
    for (const auto& [id, record] : provenance().accepted) EXPECT_EQ(record.revision, "missing");
}

TEST_F(ConflictsTest, EditedAcceptsTheWorkingFile) {
    build("all");
    // Written before the first listing, so the content revision sent with the request is already
    // that of the edited text.
    write("page.md", "merged by hand\n");
    ASSERT_TRUE(resolve("page.md", Resolution::Edited).has_value());
    EXPECT_EQ(git().git({"show", ":0:page.md"}), "merged by hand\n");
    EXPECT_EQ(read("page.md"), "merged by hand\n");
}

// Each row is refused for its own reason, and then the index, the record and the list are compared
// with their state before.
TEST_F(ConflictsTest, RefusalsComeInOrderAndChangeNothing) {
    build("all");
    // Leaves gone.md without a working file, so the last row has nothing to accept as edited.
    fs::remove(repo() / "gone.md");
    auto list = listed();
    const auto& page = find(list, "page.md");
    const auto& link = find(list, "link.md");
    const auto& gone = find(list, "gone.md");
    ASSERT_EQ(gone.content_revision, "missing");
    const auto& linked = find(list, "linked/inner.md");
    const auto& bad = find(list, "\\x62\\x61\\x64\\xff\\x2e\\x6d\\x64");
    const std::string other(64, '0');
    struct Case {
        std::string name;
        std::string id;
        ResolveRequest request;
        RKind error;
    };
    // The first row is wrong in three ways, with an unknown id and generation besides the absent
    // content revision, and the answer shows that the content revision is checked first. The rows
    // after it send the current generation except where that is what they test, so the refusal
    // comes from the fault they name.
    const std::vector<Case> cases = {
        {"no content revision, even for an unknown id",
         other,
         {other, Resolution::Local, std::nullopt},
         RKind::ContentRevisionRequired},
        {"other generation",
         page.id,
         {other, Resolution::Local, page.content_revision},
         RKind::StaleConflict},
        {"unknown id",
         other,
         {list.generation, Resolution::Local, page.content_revision},
         RKind::StaleConflict},
        {"other content revision",
         page.id,
         {list.generation, Resolution::Local, other},
         RKind::StaleConflict},
        {"symbolic link",
         link.id,
         {list.generation, Resolution::Local, link.content_revision},
         RKind::UnsupportedResolution},
        {"symbolic link on the way",
         linked.id,
         {list.generation, Resolution::Remote, linked.content_revision},
         RKind::UnsupportedResolution},
        {"name not UTF-8",
         bad.id,
         {list.generation, Resolution::Local, bad.content_revision},
         RKind::UnsupportedResolution},
        {"edited without a working file",
         gone.id,
         {list.generation, Resolution::Edited, "missing"},
         RKind::UnsupportedResolution},
    };
    const auto index_before = unmerged();
    const auto version_before = provenance().version;
    // The file reached through the link, read by its real path to notice a write that followed the
    // link.
    const auto through_link = read("linked-real/inner.md");
    for (const auto& c : cases) {
        auto got = resolve_as(repo(), c.id, c.request, std::nullopt);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().kind(), c.error) << c.name;
    }
    EXPECT_EQ(unmerged(), index_before);
    EXPECT_EQ(read("linked-real/inner.md"), through_link)
        << "nothing is written through a symbolic link";
    EXPECT_EQ(provenance().version, version_before);
    // An equal list also means its generation and revisions still hold, so the requests below may
    // go on using it.
    EXPECT_EQ(listed(), list);

    // A file changed after the listing makes the request stale.
    write("page.md", "changed meanwhile\n");
    // The hash of the new text no longer equals the revision in the request, so taking the remote
    // side is refused and the newer text is not overwritten.
    auto got = resolve_as(repo(), page.id,
                          {list.generation, Resolution::Remote, page.content_revision}, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), RKind::StaleConflict);
    EXPECT_EQ(read("page.md"), "changed meanwhile\n");

    // The generation of the list before a resolution is stale after it.
    auto fresh = listed();
    ASSERT_TRUE(resolve("exec.md", Resolution::Local).has_value());
    const auto& added = find(fresh, "added.md");
    // The content of added.md has not changed; the request fails because resolving exec.md gave
    // the list a new generation.
    got = resolve_as(repo(), added.id,
                     {fresh.generation, Resolution::Local, added.content_revision}, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), RKind::StaleConflict);
}

TEST_F(ConflictsTest, RemoteSideIntoAMissingFolderIsRefused) {
    build("all");
    // Removing a symbolic link takes away the link itself and not the folder it points to.
    fs::remove(repo() / "linked");  // the symbolic link; its folder is gone now
    auto list = listed();
    const auto& inner = find(list, "linked/inner.md");
    // With the link gone the listing no longer rules the path out and reports the file as missing.
    // The refusal below therefore comes from the resolution itself, which does not create the
    // folder.
    ASSERT_TRUE(inner.can_resolve);
    ASSERT_EQ(inner.content_revision, "missing");
    auto got = resolve_as(repo(), inner.id,
                          {list.generation, Resolution::Remote, inner.content_revision}, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), RKind::UnsupportedResolution);
    EXPECT_FALSE(fs::exists(repo() / "linked"));
    // The stages must still be there, so the conflict remains open after the refusal.
    EXPECT_NE(unmerged("linked/inner.md"), "");
}

TEST_F(ConflictsTest, ResolutionOfAStagePrefixedNameHolds) {
    build("all");
    // Git reads :1:x.md as stage 1 of x.md, not as the settled entry of a file called 1:x.md.
    // Looking such a file up takes the stage written out, as in :0:1:x.md.
    ASSERT_TRUE(resolve("1:x.md", Resolution::Remote).has_value());
    auto p = provenance();
    ASSERT_EQ(p.accepted.size(), 1u);
    // Revalidation must find the settled entry under this awkward name and leave the record alone,
    // still at version 1. Taking it for a changed file would withdraw the resolution.
    ASSERT_TRUE(revalidate_accepted(repo(), p).has_value());
    EXPECT_EQ(p.accepted.size(), 1u);
    EXPECT_EQ(p.version, 1u);
    EXPECT_EQ(unmerged("1:x.md"), "");
}

// A resolved file edited afterwards no longer matches what was accepted, so the conflict must be
// reopened with its former stages. The sha256 format makes object ids 64 characters long instead
// of 40, which shows up code that relies on the shorter length.
TEST_F(ConflictsTest, ChangedResolutionGetsItsStagesBackInSha256Repository) {
    build("pages:2", "sha256");
    const auto stages = unmerged("page-1.md");
    // A line starts with a six-digit mode and a space, so the id begins at offset 7 and takes 64
    // characters. The first line is stage 1, the common base.
    ASSERT_EQ(stages.substr(7, 64) + "\n", git().git({"rev-parse", ":1:page-1.md"}));
    ASSERT_TRUE(resolve("page-1.md", Resolution::Local, Resolver{"Ann", "a@x"}).has_value());
    ASSERT_EQ(unmerged("page-1.md"), "");
    auto p = provenance();
    ASSERT_TRUE(revalidate_accepted(repo(), p).has_value());
    EXPECT_EQ(p.accepted.size(), 1u) << "an unchanged resolution stands";

    write("page-1.md", "edited after resolving\n");
    // Works on the record passed in and changes it in place. The version goes from 1 after the
    // resolution to 2 after the withdrawal.
    ASSERT_TRUE(revalidate_accepted(repo(), p).has_value());
    EXPECT_EQ(unmerged("page-1.md"), stages);
    EXPECT_TRUE(p.accepted.empty());
    EXPECT_EQ(p.version, 2u);
    EXPECT_EQ(provenance(), p) << "the withdrawal is saved";
    // Reopening restores the index entries but keeps the user's text in the working file.
    EXPECT_EQ(read("page-1.md"), "edited after resolving\n");
}

// ---------------------------------------------------------------------------
// Completion.

TEST_F(ConflictsTest, CompletionNamesEveryResolverOnce) {
    // Ann settles two of the pages and Bob one, so a trailer per resolution would give three lines
    // where two are expected.
    build("pages:3");
    const Resolver bob{"Bob", "bob@example.invalid"};
    const Resolver ann{"Ann", "ann@example.invalid"};
    ASSERT_TRUE(resolve("page-1.md", Resolution::Local, bob).has_value());
    ASSERT_TRUE(resolve("page-2.md", Resolution::Remote, ann).has_value());
    write("page-3.md", "settled\n");
    // The kept list holds the hash of page-3.md from before this edit, so a request made from it
    // would be stale.
    forget();
    ASSERT_TRUE(resolve("page-3.md", Resolution::Edited, ann).has_value());
    // The commit's author is taken from the first record in id order, which need not be the first
    // person to resolve something. It is worked out here because completing the merge deletes the
    // record.
    std::optional<Resolver> first;
    for (const auto& [id, record] : provenance().accepted) {
        if (!first) first = record.author;
    }

    auto done = try_complete_merge(repo());
    ASSERT_TRUE(done.has_value()) << done.error().debug();
    EXPECT_EQ(done->kind, MergeCompletion::Kind::Committed);
    auto body = git().git({"log", "-1", "--format=%B"});
    // git's prepared message may go on with its commented conflict list.
    EXPECT_NE(body.find("\n\nResolved-by: Ann <ann@example.invalid>\n"
                        "Resolved-by: Bob <bob@example.invalid>\n"),
              std::string::npos)
        << body;
    // Counted apart from the search above, which would still succeed if a name were repeated
    // further down. The expected block also has Ann before Bob although Bob resolved first.
    std::size_t trailers = 0;
    for (auto at = body.find("Resolved-by"); at != std::string::npos;
         at = body.find("Resolved-by", at + 1))
        ++trailers;
    EXPECT_EQ(trailers, 2u) << body;
    ASSERT_TRUE(first.has_value());
    // The first resolver is the author, while the committer is the server's own fixed identity.
    EXPECT_EQ(git().git({"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
              first->name + " <" + first->email + ">|Tarnwick <tarnwick@tarnwick.invalid>\n");
    EXPECT_EQ(git().git({"rev-list", "--count", "--merges", "HEAD"}), "1\n");
    EXPECT_FALSE(fs::exists(provenance_file()));
    // With the merge committed there is nothing left to complete, and a further call says so
    // without an error.
    EXPECT_EQ(try_complete_merge(repo())->kind, MergeCompletion::Kind::NotReady);
}

// Completion itself stages pages that no longer contain markers, with no call to resolve().
TEST_F(ConflictsTest, CompletionAcceptsPagesWithoutMarkersByItself) {
    build("pages:2");
    write("page-1.md", "# page-1.md\n\nmerged\n");
    auto run = try_complete_merge(repo());
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->kind, MergeCompletion::Kind::NotReady) << "page-2.md still has markers";
    // The acceptance of page-1.md holds although the merge as a whole was not ready, so later runs
    // need to deal just with the rest.
    EXPECT_EQ(unmerged("page-1.md"), "");

    // A heading underline counts as a marker line.
    write("page-2.md", "Title\n===\n");
    // Three equals signs are enough to hold the page back, fewer than the seven a default conflict
    // separator has. A page with such a heading needs an explicit resolution.
    EXPECT_EQ(try_complete_merge(repo())->kind, MergeCompletion::Kind::NotReady);
    write("page-2.md", "Title\n\ntext\n");
    run = try_complete_merge(repo());
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->kind, MergeCompletion::Kind::Committed);
    // Nobody resolved anything by hand, so the server's own identity is the author and the message
    // has no trailers.
    EXPECT_EQ(git().git({"log", "-1", "--format=%an <%ae>|%(trailers)"}),
              "Tarnwick <tarnwick@tarnwick.invalid>|\n");
}

// Shows the difference between the two kinds: the page is accepted during completion, while the
// binary file needs an explicit resolution and loses the one it had when its content changes.
TEST_F(ConflictsTest, BinaryConflictBlocksAndAChangedResolutionIsWithdrawn) {
    build("binary");
    ASSERT_TRUE(resolve("nul.bin", Resolution::Local, Resolver{"Ann", "a@x"}).has_value());
    write("page.md", "clean\n");
    // The length is given because the text contains a zero byte: 7 characters, the zero byte and
    // 12 more make 20. Without it the string would end after "changed".
    write("nul.bin", std::string("changed\0by an editor", 20));

    auto run = try_complete_merge(repo());
    ASSERT_TRUE(run.has_value()) << run.error().debug();
    // Blocked names the file that stands in the way, unlike the NotReady given for pages that
    // still have markers.
    EXPECT_EQ(run->kind, MergeCompletion::Kind::Blocked);
    EXPECT_EQ(run->path, "nul.bin");
    EXPECT_NE(unmerged("nul.bin"), "");
    EXPECT_EQ(unmerged("page.md"), "") << "the page's acceptance stays";
    EXPECT_EQ(git().git({"rev-list", "--count", "--merges", "HEAD"}), "0\n");
}

// ---------------------------------------------------------------------------
// Children fed on standard input.

TEST(RunWithInput, FeedsStandardInputAndEndsHungChildren) {
    test::GitIsolation isolation;
    // One mebibyte forces the caller to write and read in turns: cat sends back what it gets, so a
    // caller that wrote everything first would wait on a full pipe while the child waits on the
    // other.
    const std::string big(1 << 20, 'x');  // more than a pipe holds
    struct Case {
        std::string name;
        std::string script;
        std::chrono::seconds limit;
        std::optional<std::string> out;  // none: the call fails
        int exit_code = 0;
    };
    // In the second case the child exits with its input unread, and the broken pipe must not hide
    // the exit code 3. In the third a background sleep shares the shell's output, so ending just
    // the shell could leave the pipe open for 300 seconds; the whole group has to go after the
    // limit of one second.
    const std::vector<Case> cases = {
        {"input reaches the child", "#!/bin/sh\ncat\n", std::chrono::seconds(60), big},
        {"a child that reads nothing", "#!/bin/sh\nexit 3\n", std::chrono::seconds(60), "", 3},
        {"a hung child and its group", "#!/bin/sh\nsleep 300 &\nsleep 300\n",
         std::chrono::seconds(1), std::nullopt},
    };
    for (const auto& c : cases) {
        // Made anew in each round, so the command built next runs this row's script in place of
        // git.
        test::FakeGit fake(c.script);
        auto got = run_with_input(git::command("/", {}, {}), big, c.limit);
        if (c.out) {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
            EXPECT_EQ(got->out, *c.out) << c.name;
            EXPECT_EQ(got->exit_code, c.exit_code) << c.name;
        } else {
            // A timeout is an error of the call and not a result with an exit code, so there is no
            // partial output to look at.
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), "git operation timed out") << c.name;
        }
    }
}

}  // namespace
}  // namespace tw::server::revisions::conflicts
