/*
 * Checks how the reconcile handler combines an edited page with the stored one. A request carries
 * the base text the client started from, its proposed text and the hash of both; the answer is
 * applied, merged, conflicted or retry, or a refusal. post() runs the handler against a
 * ServerState that is built, mostly by use_space(), around a chosen storage: disk, memory, or one
 * that changes or vanishes. The tests then compare the answer, the stored text, and what was
 * recorded in the guard and the engine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server-common/reconcile.hpp"
#include "server-common/revision.hpp"
#include "server-common/space/disk.hpp"
#include "server-merge/markers.hpp"
#include "server/async/blocking.hpp"
#include "server/auth/authorizer.hpp"
#include "server/fs_guard.hpp"
#include "server/handlers/fs.hpp"
#include "server/revisions/engine.hpp"
#include "support/memory_space.hpp"
#include "support/revision_engine.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tw::server::handlers::fs {
namespace {

using common::etag_for_hash;
using common::FileData;
using common::FileMeta;
using common::ReconcileRequest;
using common::sha256_hex;
using common::SpaceError;
using common::SpaceResult;
using http::Request;
using http::Response;
using test::run_task;
using test::SpaceOp;

// The stamp the space gives a write that brings none.
constexpr std::int64_t kWriteTime = 2000;

// Fills in matching hashes, so the body gets past the hash checks; refusal tests alter the text or
// write the JSON by hand.
std::string request_body(const std::string& base, const std::string& proposed) {
    ReconcileRequest request{sha256_hex(base), base, sha256_hex(proposed), proposed, std::nullopt};
    return *common::reconcile_request_to_json_text(request);
}

// A page that another program rewrites: reads number 2 to `changing_until`
// each find a new text (the initial one with a line added); other reads find
// the text as it last was.
class ChangingSpace : public test::MemorySpace {
  public:
    // 0 for changing_until means the text stays as it is. initial_ is kept unaltered so that a
    // change replaces the one before.
    ChangingSpace(std::string initial, int changing_until)
        : initial_(std::move(initial)), changing_until_(changing_until) {
        put("page.md", initial_);
    }
    // The change is put before the read, so the same call already returns it. With changing_until
    // 2, read 1 gives the initial text, read 2 gives it with "changed 2" added, and read 3 gives
    // that same text again.
    SpaceResult<FileData> read_file(std::string_view name) override {
        ++reads;
        if (reads >= 2 && reads <= changing_until_)
            put("page.md", initial_ + "changed " + std::to_string(reads) + "\n");
        return MemorySpace::read_file(name);
    }
    int reads = 0;

  private:
    std::string initial_;
    int changing_until_;
};

// Reads like its inner space; every write answers NotFound.
class VanishingSpace : public common::SpacePrimitivesWrapper {
  public:
    using SpacePrimitivesWrapper::SpacePrimitivesWrapper;
    SpaceResult<FileMeta> write_file(std::string_view, std::string_view,
                                     const std::optional<FileMeta>&) override {
        return std::unexpected(SpaceError::not_found());
    }
};

class Reconcile : public ::testing::Test {
  protected:
    void SetUp() override {
        auto created = common::space::DiskSpacePrimitives::create(dir.path(), "");
        ASSERT_TRUE(created);
        disk = *created;
        use_space(disk);
    }

    // Builds a new state since the old one is const. It takes the guard and engine as they are
    // now, so a test that replaces the guard must do so before this call. The engine is shared by
    // the states, so its version goes on counting.
    void use_space(common::SpaceHandle space) {
        auto s = std::make_shared<ServerState>();
        s->space = std::move(space);
        s->fs_guard = guard;
        s->revisions = engine;
        state = std::move(s);
    }

    // No router or middleware runs, so this sets by hand what they would supply: the path
    // parameter and the actor. The two client headers come back in the guard's record of an
    // expected write.
    Response post(const std::string& path, std::string body,
                  std::optional<std::uint64_t> limit = std::nullopt) {
        Request r = Request::make("POST", "/.fs/" + path, std::move(body));
        r.params["path"] = path;
        r.headers.add("X-Client-Id", "client-7");
        r.headers.add("X-Source", "sync");
        r.extensions.insert(actor);
        r.body_limit = limit;
        return run_task(handle_fs_reconcile(state, r));
    }

    // A body that doesn't parse marks the test failed and yields an empty response, so the
    // caller's checks can go on.
    common::ReconcileResponse parsed(const Response& r) {
        auto response = common::parse_reconcile_response(r.body);
        EXPECT_TRUE(response) << r.body;
        return response.value_or(common::ReconcileResponse{});
    }

    // Blocking jobs run on a pool the test owns, so its threads (and their
    // per-thread library state) are gone when the test ends.
    test::TempDir dir;
    std::shared_ptr<common::space::DiskSpacePrimitives> disk;
    std::shared_ptr<FsGuard> guard = std::make_shared<FsGuard>();
    std::shared_ptr<revisions::RevisionEngine> engine = test::engine_without_history();
    std::shared_ptr<const ServerState> state;
    server::auth::Actor actor{"bob", std::nullopt, "Bob", "bob@example.com",
                              server::auth::kWriteAccess};
};

// ---- Outcomes under the locks ----------------------------------------------

struct OutcomeCase {
    std::string label;
    std::optional<std::string> current;  // none: the file does not exist
    std::string base;
    std::string proposed;
    common::ReconcileStatus status;
    std::string stored;  // what the file holds afterwards
    bool written;
};

TEST_F(Reconcile, StoresProposalMergeOrNothingAsTheFileRequires) {
    const std::string base = "one\ntwo\nthree\nfour\nfive\n";
    const std::string proposed = "one\nTWO\nthree\nfour\nfive\n";
    const std::string current = "one\ntwo\nthree\nFOUR\nfive\n";
    using S = common::ReconcileStatus;
    const OutcomeCase cases[] = {
        {"missing file", std::nullopt, base, proposed, S::Applied, proposed, true},
        {"file equals proposal", proposed, base, proposed, S::Applied, proposed, false},
        {"file equals base", base, base, proposed, S::Applied, proposed, true},
        {"different lines changed", current, base, proposed, S::Merged,
         "one\nTWO\nthree\nFOUR\nfive\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The clock starts one below the expected write stamp, while the stored page brings its
        // own stamp, 1234. The revision's lastModified therefore tells a new write from a file
        // left alone.
        auto memory = std::make_shared<test::MemorySpace>(kWriteTime - 1);
        if (c.current) memory->put("page.md", *c.current, 1234);
        // The page name repeats, so hashes and expected writes of the last row must not carry
        // over. use_space() has to come after, since it copies the guard pointer.
        guard = std::make_shared<FsGuard>();
        use_space(memory);
        const auto version = engine->status_version();

        Response r = post("page.md", request_body(c.base, c.proposed));

        ASSERT_EQ(r.status, 200) << r.body;
        auto answer = parsed(r);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.text, c.stored);
        EXPECT_EQ(memory->content("page.md"), c.stored);
        EXPECT_EQ(memory->calls(SpaceOp::Write), c.written ? 1 : 0);
        EXPECT_EQ(answer.revision.algorithm, "sha256");
        EXPECT_EQ(answer.revision.hash, sha256_hex(c.stored));
        EXPECT_EQ(answer.revision.size, static_cast<std::int64_t>(c.stored.size()));
        EXPECT_EQ(answer.revision.lastModified, c.written ? kWriteTime : 1234);
        EXPECT_EQ(r.headers.get("ETag"), etag_for_hash(sha256_hex(c.stored)));
        EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
        EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
        // The engine is told even when nothing was written, so the version rises by one in all
        // four rows.
        EXPECT_EQ(engine->status_version(), version + 1);
        auto meta = memory->get_file_meta("page.md");
        // The hash is cached under the file's present metadata, also in the row without a write.
        EXPECT_EQ(guard->cached_hash("page.md", *meta), sha256_hex(c.stored));
        // An expected write links the hash to the actor, client and source behind it. Without a
        // write there must be no such record.
        auto expected = guard->lookup_expected_write("page.md", sha256_hex(c.stored));
        EXPECT_EQ(expected.has_value(), c.written);
        if (expected) {
            EXPECT_EQ(expected->actor, actor);
            EXPECT_EQ(expected->client_id, "client-7");
            EXPECT_EQ(expected->source, "sync");
            EXPECT_EQ(expected->size, static_cast<std::int64_t>(c.stored.size()));
            EXPECT_EQ(expected->last_modified, kWriteTime);
        }
    }
}

TEST_F(Reconcile, CollidingEditsAreStoredWithAConflictBlockAndThenRefused) {
    dir.write("page.md", "alpha\nbeta\ngamma\n");
    // The file equals the base, so this stores the proposal and leaves its hash in the guard. The
    // outside change then comes after the handler has seen the page, and the repeated request must
    // go by the text on disk.
    Response r = post("page.md", request_body("alpha\nbeta\ngamma\n", "alpha\nmine\ngamma\n"));
    // Someone else changed the same line on disk in the meantime.
    dir.write("page.md", "alpha\ntheirs\ngamma\n");
    r = post("page.md", request_body("alpha\nbeta\ngamma\n", "alpha\nmine\ngamma\n"));
    ASSERT_EQ(r.status, 200);
    auto answer = parsed(r);
    EXPECT_EQ(answer.status, common::ReconcileStatus::Conflicted);
    EXPECT_TRUE(merge::markers::contains_conflict_markers(answer.text));
    EXPECT_EQ(dir.read("page.md"), answer.text);
    EXPECT_NE(answer.text.find("mine"), std::string::npos);
    EXPECT_NE(answer.text.find("theirs"), std::string::npos);

    Response again = post("page.md", request_body("alpha\nbeta\ngamma\n", "alpha\nother\ngamma\n"));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, "Current file already contains TW conflict markers");
    EXPECT_EQ(dir.read("page.md"), answer.text);
}

// Base, proposal and current text with `hunks` separate one-line collisions.
struct Colliding {
    std::string base, proposed, current;
};
Colliding colliding(int hunks) {
    Colliding c;
    for (int i = 0; i < hunks; ++i) {
        const std::string n = std::to_string(i);
        c.base += "keep " + n + "\nline " + n + "\n";
        c.proposed += "keep " + n + "\nmine " + n + "\n";
        c.current += "keep " + n + "\ntheirs " + n + "\n";
    }
    return c;
}

TEST_F(Reconcile, AtMostOneHundredConflictBlocksAreStored) {
    // Both sides of the limit: 100 blocks are stored, while 101 refuse the whole merge and leave
    // the file as it was.
    for (int hunks : {100, 101}) {
        SCOPED_TRACE(hunks);
        Colliding c = colliding(hunks);
        dir.write("page.md", c.current);
        Response r = post("page.md", request_body(c.base, c.proposed));
        if (hunks == 100) {
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(parsed(r).status, common::ReconcileStatus::Conflicted);
            EXPECT_NE(dir.read("page.md"), c.current);
        } else {
            EXPECT_EQ(r.status, 409);
            EXPECT_EQ(r.body, "Too many conflicting hunks");
            EXPECT_EQ(dir.read("page.md"), c.current);
        }
    }
}

// A page reversed on one side and partly moved on the other costs the line
// diff more than its work budget (lowered here to keep the test quick):
// storing the budget-cut merge would wrap the page in one conflict block.
TEST_F(Reconcile, MergeCutShortByItsWorkBudgetIsRefusedAndWritesNothing) {
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i) lines.push_back("line " + std::to_string(i) + "\n");
    std::string base, proposed, current;
    for (const auto& l : lines) base += l;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) proposed += *it;
    std::rotate(lines.begin() + 100, lines.begin() + 110, lines.begin() + 300);
    for (const auto& l : lines) current += l;
    dir.write("page.md", current);
    // Built by hand because use_space() doesn't set the merge budget.
    auto s = std::make_shared<ServerState>();
    s->space = disk;
    s->fs_guard = guard;
    s->revisions = engine;
    s->merge_work_units = 200000;
    state = std::move(s);
    Response r = post("page.md", request_body(base, proposed));
    EXPECT_EQ(r.status, 409) << r.body.substr(0, 200);
    EXPECT_EQ(r.body, "Too many conflicting hunks");
    EXPECT_EQ(dir.read("page.md"), current);
}

struct ChangingCase {
    std::string label;
    int changing_until;
    common::ReconcileStatus status;
    int reads;
    std::string stored;
};

TEST_F(Reconcile, MergeIsStoredOnlyOverTheTextItStartedFrom) {
    const std::string base = "a\nb\nc\n";
    const std::string proposed = "a\nB\nc\n";
    using S = common::ReconcileStatus;
    // A pass is a read, a merge and a re-read, and stores only if both reads agree. With 4, reads
    // 1 and 2 differ, 3 and 4 differ, and 5 and 6 both give "changed 4", so the third pass stores:
    // six reads.
    const ChangingCase cases[] = {
        {"unchanged", 0, S::Merged, 2, "a\nB\nC\n"},
        {"changed during the first merge", 2, S::Merged, 4, "a\nB\nC\nchanged 2\n"},
        {"changed during the second merge", 4, S::Merged, 6, "a\nB\nC\nchanged 4\n"},
        // Changes on every read: three passes of a read and a re-read.
        {"changes on every read", 1000, S::Retry, 6, "a\nb\nC\nchanged 6\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto space = std::make_shared<ChangingSpace>("a\nb\nC\n", c.changing_until);
        use_space(space);
        Response r = post("page.md", request_body(base, proposed));
        ASSERT_EQ(r.status, 200) << r.body;
        auto answer = parsed(r);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(space->reads, c.reads);
        EXPECT_EQ(space->content("page.md"), c.stored);
        EXPECT_EQ(answer.revision.hash, sha256_hex(c.stored));
        EXPECT_EQ(r.headers.get("ETag"), etag_for_hash(sha256_hex(c.stored)));
        // A retry answer names the revision it last saw but sends no text and writes nothing.
        if (c.status == S::Retry) {
            EXPECT_EQ(space->calls(SpaceOp::Write), 0);
            EXPECT_EQ(r.body.find("\"text\""), std::string::npos);
        } else {
            EXPECT_EQ(answer.text, c.stored);
        }
    }
}

// ---- Refusals ------------------------------------------------------------------

struct RefusalCase {
    std::string label;
    std::string path;
    std::string body;
    std::optional<std::string> current;
    int status;
    std::string message;
    bool notifies;  // found under the locks
};

TEST_F(Reconcile, RefusalsCarryTheirStatusAndMessage) {
    const std::string ok_base = "x\n";
    std::string upper_hash_body = request_body(ok_base, "y\n");
    const std::string lower = sha256_hex(ok_base);
    std::string upper = lower;
    // The digest stays correct and just its letter case changes, so the refusal shows that hashes
    // are compared as exact text. The cast avoids passing a negative char to toupper, which is
    // undefined.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper_hash_body.replace(upper_hash_body.find(lower), lower.size(), upper);

    const std::string mib(1048576, 'm');
    const std::string marker = std::string(merge::markers::kStartMarker) + "abc\n";
    // The first eight rows are refused from the request alone, so the engine hears nothing; the
    // last two depend on the stored file and are found under the locks. The byte 0xff in one of
    // them can't occur in valid UTF-8.
    const RefusalCase cases[] = {
        {"not JSON", "p.md", "{", std::nullopt, 400, "Malformed JSON body", false},
        {"missing proposedText", "p.md",
         R"({"baseHash":")" + lower + R"(","baseText":"x\n","proposedHash":"h"})", std::nullopt,
         400, "Malformed JSON body", false},
        {"upper-case base hash", "p.md", upper_hash_body, std::nullopt, 400,
         "baseHash does not match sha256(baseText)", false},
        {"wrong proposed hash", "p.md",
         R"({"baseHash":")" + lower +
             R"(","baseText":"x\n","proposedHash":"00","proposedText":"y\n"})",
         std::nullopt, 400, "proposedHash does not match sha256(proposedText)", false},
        {"text of 1 MiB + 1", "p.md", request_body("x", mib + "m"), std::nullopt, 413,
         "Text exceeds the reconciliation size limit", false},
        {"ineligible path", "image.png", request_body("x", "y"), std::nullopt, 409,
         "Path is not eligible for reconciliation", false},
        {"markers in base", "p.md", request_body(marker, "y\n"), std::nullopt, 409,
         "Input already contains TW conflict markers", false},
        {"markers in proposal", "p.md", request_body("x\n", marker), std::nullopt, 409,
         "Input already contains TW conflict markers", false},
        {"current not UTF-8", "p.md", request_body("x\n", "y\n"), std::string("z\xff\n"), 409,
         "Current file is not valid UTF-8", true},
        {"current too large", "p.md", request_body("x\n", "y\n"), mib + "\n", 409,
         "Current file exceeds the reconciliation size limit", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Rows share one directory, so a file left by the previous row is removed first; removing
        // a missing one is no error.
        std::filesystem::remove(dir.path() / "p.md");
        if (c.current) dir.write("p.md", *c.current);
        const auto version = engine->status_version();
        Response r = post(c.path, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.message);
        EXPECT_EQ(r.headers.get("Content-Type"), "text/plain");
        EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
        EXPECT_EQ(engine->status_version(), version + (c.notifies ? 1 : 0));
        // Compares absence too: a refused request must not create the page either.
        EXPECT_EQ(dir.exists("p.md") ? std::optional(dir.read("p.md")) : std::nullopt, c.current);
    }
}

TEST_F(Reconcile, AcceptsExactlyOneMebibyteAndExtraKeys) {
    const std::string mib(1048576, 'm');
    // No file exists, so the proposal is stored as it is. Together with the refusal of 1 MiB + 1
    // this pins the limit as inclusive.
    Response r = post("big.md", request_body("", mib));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parsed(r).status, common::ReconcileStatus::Applied);

    std::string body = request_body("a\n", "b\n");
    // Index 1 is just behind the opening brace; the trailing comma joins the new key to the first
    // real one.
    body.insert(1, R"("extra":[1,2],)");
    EXPECT_EQ(post("extra.md", body).status, 200);
}

TEST_F(Reconcile, BodyOverTheRouteLimitIsRefused) {
    // The proposal alone is 100 bytes, so the body exceeds the 64-byte route limit while its texts
    // are far below the reconcile limit.
    Response r = post("p.md", request_body("a\n", std::string(100, 'b')), 64);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(Reconcile, StorageErrorsUnderTheLocks) {
    dir.write("p.md", "a\nb\nc\n");
    // Reads still reach the disk file, which equals the base, so the handler goes on to write the
    // proposal and meets NotFound there.
    use_space(std::make_shared<VanishingSpace>(disk));
    const auto version = engine->status_version();
    Response vanished = post("p.md", request_body("a\nb\nc\n", "a\nB\nc\n"));
    EXPECT_EQ(vanished.status, 409);
    EXPECT_EQ(vanished.body, "File vanished during reconciliation");
    EXPECT_EQ(engine->status_version(), version) << "a storage error is not a saved file";

    auto memory = std::make_shared<test::MemorySpace>();
    memory->put("p.md", "a\n");
    // Makes access to the page fail with a storage error although it has content. The answer is
    // 500 without headers, unlike the refusals above, which set a content type and no-store.
    memory->fail_name(
        "p.md", SpaceError::io(common::IoError::custom(common::IoErrorKind::Other, "broken disk")));
    use_space(memory);
    Response broken = post("p.md", request_body("a\n", "b\n"));
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body, "IO error: broken disk");
    EXPECT_TRUE(broken.headers.empty());
}

}  // namespace
}  // namespace tw::server::handlers::fs
