/*
 * Calls the file handlers directly, with no server or network: the fixture builds a request by
 * hand, runs the handler's task to its end, then checks the answer, the folder on disk and the
 * shared guard and engine. Each fixture test gets its own temporary folder, and use_space swaps in
 * another storage while keeping the guard and engine. The storages defined here fail, record or
 * change a file at a chosen moment, and the body readers feed uploads piece by piece. The guard
 * keeps hashes and expected writes between requests, so the order of calls matters: a GET that
 * hashes a file changes what a later HEAD or If-Range request answers.
 */
#include "server/handlers/fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop-services/space/path_remap.hpp"
#include "server-common/revision.hpp"
#include "server-common/space/disk.hpp"
#include "server-common/space/embed.hpp"
#include "server/async/blocking.hpp"
#include "server/auth/authorizer.hpp"
#include "server/fs_guard.hpp"
#include "server/handlers/handlers.hpp"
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
using common::IoError;
using common::IoErrorKind;
using common::sha256_hex;
using common::SpaceError;
using common::SpaceHandle;
using common::SpaceResult;
using http::Request;
using http::Response;
using test::run_task;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Names come in the order in which the answer holds them, so comparing with a complete list pins
// the order and also catches a header too many or too few.
std::vector<std::string> header_names(const Response& r) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers.fields()) names.push_back(name);
    return names;
}

// An absent header reads as "<absent>", so one comparison in a table can demand either a value or
// absence, and a header that is present but empty stays distinct from a missing one.
std::string header(const Response& r, std::string_view name) {
    return std::string(r.headers.get(name).value_or("<absent>"));
}

// A body that arrives in pieces, optionally failing after some of them.
class PiecedBody : public http::BodyReader {
  public:
    // fail_after counts the pieces delivered before the failure: 0 breaks the body at its first
    // read, and 40 lets forty pieces through first. Without it the body ends normally after count
    // pieces.
    PiecedBody(std::string piece, std::size_t count,
               std::optional<std::size_t> fail_after = std::nullopt)
        : piece_(std::move(piece)), count_(count), fail_after_(fail_after) {}

    http::Task<std::expected<std::string, http::BodyError>> read_some() override {
        // The failure is tested before the end, so a fail_after equal to count breaks the body
        // just where it would have ended. A larger value never triggers, because sent_ stops at
        // count_.
        if (fail_after_ && sent_ == *fail_after_) co_return std::unexpected(http::BodyError::Io);
        // An empty string is how a reader signals the end of the body. sent_ does not move here,
        // so further reads keep answering the end.
        if (sent_ == count_) co_return std::string();
        ++sent_;
        // piece_ is a member and is therefore copied, not moved from, which lets the next read
        // return the same bytes.
        co_return piece_;
    }

  private:
    std::string piece_;
    std::size_t count_;
    std::optional<std::size_t> fail_after_;
    std::size_t sent_ = 0;
};

// A body of 1 MiB pieces, each of one letter, that looks at the space folder
// halfway through: a streaming storage holds part of the body on disk by then.
class ProbingBody : public http::BodyReader {
  public:
    // The probe runs inside the handler's own read, on whatever thread pulls the body, so what it
    // captures by reference must live until the handler's task has finished.
    ProbingBody(std::size_t pieces, std::function<void()> probe)
        : pieces_(pieces), probe_(std::move(probe)) {}

    http::Task<std::expected<std::string, http::BodyError>> read_some() override {
        if (sent_ == pieces_) co_return std::string();
        // The probe runs before the middle piece is handed over: with 64 pieces, 32 have been
        // delivered by then. It runs once, since sent_ moves on right after, and a body of no
        // pieces ends above without it.
        if (sent_ == pieces_ / 2) probe_();
        co_return piece(sent_++);
    }
    // Piece 0 is all 'a', piece 25 all 'z', and piece 26 starts again at 'a', so swapped
    // neighbours change both the hash and the file. It is static so that a test can build the
    // expected content without reading the body.
    static std::string piece(std::size_t i) {
        return std::string(1024 * 1024, static_cast<char>('a' + i % 26));
    }

  private:
    std::size_t pieces_;
    std::function<void()> probe_;
    std::size_t sent_ = 0;
};

// A folder storage whose streaming writes fail once they hold `limit` bytes,
// as on a full disk.
class FillingSpace : public common::SpacePrimitivesWrapper {
  public:
    FillingSpace(SpaceHandle target, std::size_t limit)
        : SpacePrimitivesWrapper(std::move(target)), limit_(limit) {}

    // Only streaming writes are limited. This class leaves write_file alone, so a test needs a
    // body large enough to be streamed to meet the full disk.
    SpaceResult<std::unique_ptr<common::FileWriter>> open_write(std::string_view name) override {
        auto inner = SpacePrimitivesWrapper::open_write(name);
        if (!inner) return std::unexpected(inner.error());
        return std::make_unique<Writer>(std::move(*inner), limit_);
    }

  private:
    class Writer : public common::FileWriter {
      public:
        Writer(std::unique_ptr<common::FileWriter> inner, std::size_t limit)
            : inner_(std::move(inner)), room_(limit) {}
        SpaceResult<void> append(std::string_view chunk) override {
            // A chunk that does not fit is refused whole: nothing reaches the inner writer and
            // room_ stays as it was. Comparing before subtracting also keeps the unsigned room_
            // from wrapping around.
            if (chunk.size() > room_) return std::unexpected(SpaceError::write_error("disk full"));
            room_ -= chunk.size();
            return inner_->append(chunk);
        }
        // The writer does not remember a refused append, and a commit would still go through to
        // the inner writer. That the old file survives therefore depends on the handler giving up
        // the write after an error.
        SpaceResult<FileMeta> commit(const std::optional<FileMeta>& meta) override {
            return inner_->commit(meta);
        }

      private:
        std::unique_ptr<common::FileWriter> inner_;
        std::size_t room_;
    };
    // The limit is per writer: each open_write starts again with the full amount of room.
    std::size_t limit_;
};

// Remembers the metadata that the handler handed to write_file.
class RecordingSpace : public common::SpacePrimitivesWrapper {
  public:
    using SpacePrimitivesWrapper::SpacePrimitivesWrapper;
    SpaceResult<FileMeta> write_file(std::string_view name, std::string_view data,
                                     const std::optional<FileMeta>& meta) override {
        // Stored before the write is forwarded, so it holds what the caller passed, even if the
        // storage then fails or fills in other values. A streamed upload does not come through
        // here and leaves last_meta unset.
        last_meta = meta;
        return SpacePrimitivesWrapper::write_file(name, data, meta);
    }
    std::optional<FileMeta> last_meta;
};

// Describes files but cannot read them.
class UnreadableSpace : public common::SpacePrimitivesWrapper {
  public:
    using SpacePrimitivesWrapper::SpacePrimitivesWrapper;
    // Only the whole-file read is overridden, so a file still appears to exist with its size and
    // time, and the failure shows up only when something needs its bytes, such as hashing.
    SpaceResult<FileData> read_file(std::string_view) override {
        return std::unexpected(
            SpaceError::io(IoError::custom(IoErrorKind::PermissionDenied, "denied")));
    }
};

// Holds one folder, one guard and one engine for the length of a test. The state handed to the
// handlers is const and is replaced, not edited, when a test needs another storage or guard.
class FsApi : public ::testing::Test {
  protected:
    void SetUp() override {
        auto created = common::space::DiskSpacePrimitives::create(dir.path(), "");
        // A fatal failure here makes the framework skip the test body, so no test runs with a null
        // disk or state.
        ASSERT_TRUE(created) << created.error().message();
        disk = *created;
        use_space(disk);
    }

    // The guard is copied into the new state as it is at this moment, so a test that replaces
    // guard must call this again before the handlers see the new one. The space path remains that
    // of the temporary folder, even for a storage kept in memory.
    void use_space(SpaceHandle space) {
        auto s = std::make_shared<ServerState>();
        s->space = std::move(space);
        s->space_path = dir.path().string();
        s->fs_guard = guard;
        s->revisions = engine;
        state = std::move(s);
    }

    // Writes a file through the storage with a fixed modification time.
    FileMeta put_file(const std::string& name, const std::string& content,
                      std::int64_t modified = 1700000000000) {
        // Writes straight to the disk storage, around the handlers: the guard learns no hash and
        // no expected write, and the engine's status version does not move. It also writes to the
        // disk when use_space has selected another storage.
        FileMeta meta;
        meta.lastModified = modified;
        auto stored = disk->write_file(name, content, meta);
        EXPECT_TRUE(stored);
        return *stored;
    }

    Request request(std::string method, const std::string& path, const HeaderList& headers = {},
                    std::string body = {}) {
        Request r = Request::make(std::move(method), "/.fs/" + path, std::move(body));
        // No router runs here, so the path parameter that it would extract from the URL is filled
        // in by hand.
        r.params["path"] = path;
        for (const auto& [name, value] : headers) r.headers.add(name, value);
        // Every request built here carries the actor. A test of a request without one has to build
        // it with Request::make itself.
        r.extensions.insert(actor);
        return r;
    }

    // The request is a local of this helper and is gone once the answer returns. A test that pulls
    // a streamed body afterwards thus also shows that the stream needs nothing from the request.
    Response get(const std::string& path, const HeaderList& headers = {}) {
        auto r = request("GET", path, headers);
        return run_task(handle_fs_get(state, r));
    }
    Response head(const std::string& path, const HeaderList& headers = {}) {
        auto r = request("HEAD", path, headers);
        return run_task(handle_fs_head(state, r));
    }
    Response put(const std::string& path, std::string body, const HeaderList& headers = {}) {
        auto r = request("PUT", path, headers, std::move(body));
        return run_task(handle_fs_put(state, r));
    }
    Response del(const std::string& path, const HeaderList& headers = {}) {
        auto r = request("DELETE", path, headers);
        return run_task(handle_fs_delete(state, r));
    }
    Response list() {
        auto r = Request::make("GET", "/.fs");
        return run_task(handle_fs_list(state, r));
    }

    // Names of the hidden files below the space folder (temporary writes).
    std::vector<std::string> hidden_files() const {
        // Any name that begins with a dot counts, at any depth and for folders too. An empty
        // result therefore proves that no temporary file is left only in tests that create no dot
        // names of their own.
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            if (entry.path().filename().string().starts_with("."))
                out.push_back(entry.path().string());
        }
        return out;
    }

    // Declared first and so destroyed last, after the storage and the state that work inside the
    // folder.
    test::TempDir dir;
    std::shared_ptr<common::space::DiskSpacePrimitives> disk;
    std::shared_ptr<FsGuard> guard = std::make_shared<FsGuard>();
    // status_version of this engine serves as a counter in the tests: it must rise by one for each
    // stored write or delete and stay put for a refused one.
    std::shared_ptr<revisions::RevisionEngine> engine = test::engine_without_history();
    std::shared_ptr<const ServerState> state;
    // The tests of attribution compare the recorded write with this whole value, so the handler
    // must pass the actor on unchanged.
    server::auth::Actor actor{"alice", std::nullopt, "Alice Example", "alice@example.com",
                              server::auth::kWriteAccess};
};

// ---- Listing ---------------------------------------------------------------

TEST_F(FsApi, ListingOfEmptySpaceIsEmptyArrayWithSpacePath) {
    Response r = list();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
    EXPECT_EQ(header_names(r),
              (std::vector<std::string>{"Content-Type", "X-Space-Path", "Cache-Control"}));
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(header(r, "X-Space-Path"), dir.path().string());
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
}

TEST_F(FsApi, ListingIsCompactJsonInStorageOrder) {
    // b.md is stored before a.md and has to come out first: the handler passes on the storage's
    // order and does not sort by name.
    auto memory = std::make_shared<test::MemorySpace>();
    memory->put("b.md", "bb", 5);
    memory->put("a.md", "a", 7);
    use_space(memory);
    EXPECT_EQ(
        list().body,
        R"([{"name":"b.md","created":5,"lastModified":5,"contentType":"text/markdown","size":2,"perm":"rw"},)"
        R"({"name":"a.md","created":7,"lastModified":7,"contentType":"text/markdown","size":1,"perm":"rw"}])");
}

TEST_F(FsApi, FailingListingAnswers500WithErrorTextAndNoHeader) {
    auto memory = std::make_shared<test::MemorySpace>();
    // The same storage error means 404 for a single file, but a listing has no missing file to
    // report, so here it becomes a 500 that carries the error's text.
    memory->fail_listing(SpaceError::not_found());
    use_space(memory);
    Response r = list();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Not found");
    EXPECT_TRUE(r.headers.empty());
}

TEST_F(FsApi, ListingLeavesOutASpacePathThatCannotBeAHeader) {
    auto s = std::make_shared<ServerState>(*state);
    // A carriage return and line feed in a header value would end the header and let the rest pass
    // as one of its own. The handler drops this one header and still answers the listing with 200.
    s->space_path = "/tmp/evil\r\nSet-Cookie: x=1";
    state = s;
    Response r = list();
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.headers.contains("X-Space-Path"));
}

// ---- Metadata --------------------------------------------------------------

struct MetaCase {
    std::string label;
    std::string value;
    // Whether the answer should carry an ETag, which costs a hash of the content.
    bool etag;
};

TEST_F(FsApi, MetadataAnswerHasMetaHeadersNoStoreAndEtagUnlessCheap) {
    FileMeta stored = put_file("notes/a.md", "hello");
    // The header's mere presence asks for metadata, so even an empty value does. Only "cheap", in
    // any letter case, leaves out the ETag; a value with a control character is not taken for it.
    // That literal is split in two because a hex escape runs on through every hex digit, and the
    // "ea" after \x01 would become part of it.
    const MetaCase cases[] = {
        {"true", "true", true},
        {"any value", "", true},
        {"cheap", "cheap", false},
        {"CHEAP", "CHEAP", false},
        {"not text",
         "ch\x01"
         "eap",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Response r = get("notes/a.md", {{"X-Get-Meta", c.value}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
        std::vector<std::string> names{"Content-Type",     "X-Created",    "X-Last-Modified",
                                       "X-Content-Length", "X-Permission", "Cache-Control"};
        // Appended at the end because the comparison below includes the order, and the handler
        // adds the ETag after Cache-Control.
        if (c.etag) names.push_back("ETag");
        EXPECT_EQ(header_names(r), names);
        EXPECT_EQ(header(r, "Content-Type"), "text/markdown");
        // put_file fixes only the modification time, so the creation time is compared with
        // whatever the storage reported when it stored the file.
        EXPECT_EQ(header(r, "X-Created"), std::to_string(stored.created));
        EXPECT_EQ(header(r, "X-Last-Modified"), "1700000000000");
        EXPECT_EQ(header(r, "X-Content-Length"), "5");
        EXPECT_EQ(header(r, "X-Permission"), "rw");
        EXPECT_EQ(header(r, "Cache-Control"), "no-store");
        if (c.etag) {
            EXPECT_EQ(header(r, "ETag"), etag_for_hash(sha256_hex("hello")));
        }
    }
}

TEST_F(FsApi, MetadataOfMissingFileIs404) {
    Response r = get("missing.md", {{"X-Get-Meta", "true"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
}

// ---- Content ---------------------------------------------------------------

TEST_F(FsApi, WholeFileAnswerCarriesEveryHeaderInOrder) {
    put_file("a.md", "# Title\n");
    Response r = get("a.md");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "# Title\n");
    EXPECT_EQ(
        header_names(r),
        (std::vector<std::string>{
            "Content-Type", "X-Created", "X-Last-Modified", "X-Content-Length", "X-Permission",
            "X-Content-Type", "Accept-Ranges", "Cache-Control", "Vary", "ETag", "Last-Modified",
            "Content-Disposition", "X-Content-Type-Options", "Content-Length"}));
    EXPECT_EQ(header(r, "X-Content-Type"), "text/markdown");
    EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
    // The same URL gives another Content-Type when the request accepts an octet stream, so caches
    // must keep the answers apart by Accept.
    EXPECT_EQ(header(r, "Vary"), "Accept");
    EXPECT_EQ(header(r, "ETag"), etag_for_hash(sha256_hex("# Title\n")));
    // The stored 1700000000000 ms is 1700000000 whole seconds after the epoch, which is this date.
    // HTTP dates have no finer unit than the second.
    EXPECT_EQ(header(r, "Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(header(r, "Content-Disposition"), "attachment");
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(r, "Content-Length"), "8");
}

struct TypeCase {
    std::string name;    // decides the stored content type
    std::string accept;  // request's Accept ("" = none)
    std::string content_type;
    std::string x_content_type;
    bool attachment;
    bool sandboxed;
};

TEST_F(FsApi, InlineAttachmentAndOctetStreamChoices) {
    // An octet stream is chosen when Accept contains application/octet-stream in exactly this
    // letter case, even among other types and with a q value; "Application/Octet-Stream" has no
    // effect. The choice replaces the stored type and removes both the attachment and the sandbox
    // header, as the a.md and a.html rows show. Otherwise a type that is not shown inline becomes
    // an attachment with nosniff.
    const TypeCase cases[] = {
        {"a.md", "", "text/markdown", "text/markdown", true, false},
        {"a.md", "text/html, application/octet-stream;q=0.9", "application/octet-stream",
         "application/octet-stream", false, false},
        {"a.md", "Application/Octet-Stream", "text/markdown", "text/markdown", true, false},
        {"a.png", "", "image/png", "image/png", false, false},
        {"a.svg", "", "image/svg+xml", "image/svg+xml", true, false},
        {"a.mp4", "", "video/mp4", "video/mp4", false, false},
        {"a.pdf", "", "application/pdf", "application/pdf", false, false},
        {"a.json", "", "application/json", "application/json", true, false},
        {"a.txt", "", "text/plain", "text/plain", true, false},
        {"a.css", "", "text/css", "text/css", false, false},
        {"a.js", "", "text/javascript", "text/javascript", false, false},
        // HTML is shown inline but sandboxed: its scripts never act as the space.
        {"a.html", "", "text/html", "text/html", false, true},
        {"a.html", "application/octet-stream", "application/octet-stream",
         "application/octet-stream", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.accept);
        put_file(c.name, "x");
        HeaderList headers;
        if (!c.accept.empty()) headers.emplace_back("Accept", c.accept);
        // The list is evaluated from left to right, GET and then HEAD, and both must give the same
        // type headers, so that a HEAD describes what a GET would deliver.
        for (Response r : {get(c.name, headers), head(c.name, headers)}) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(header(r, "Content-Type"), c.content_type);
            EXPECT_EQ(header(r, "X-Content-Type"), c.x_content_type);
            EXPECT_EQ(r.headers.contains("Content-Disposition"), c.attachment);
            EXPECT_EQ(r.headers.contains("X-Content-Type-Options"), c.attachment);
            EXPECT_EQ(header(r, "Content-Security-Policy"), c.sandboxed ? "sandbox" : "<absent>");
        }
    }
}

TEST(InlineTypes, EssenceIsTrimmedLoweredAndCutAtSemicolon) {
    struct Case {
        std::string type;
        bool inline_shown;
    };
    // " IMAGE/PNG ; charset=x" is cut at the semicolon, trimmed and lowered to image/png before it
    // is judged. SVG is excluded although other images are inline, since it can carry scripts.
    // HTML counts as inline here, and the handler adds the sandbox header for it. An empty type is
    // not inline.
    const Case cases[] = {
        {"image/png", true},
        {" IMAGE/PNG ; charset=x", true},
        {"image/svg+xml", false},
        {"Image/SVG+XML", false},
        {"video/mp4", true},
        {"audio/ogg", true},
        {"application/pdf", true},
        {"text/html; charset=utf-8", true},
        {"text/css", true},
        {"text/javascript", true},
        {"application/javascript", true},
        {"application/json", false},
        {"text/markdown", false},
        {"text/plain", false},
        {"", false},
        {"application/xhtml+xml", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(is_inline_type(c.type), c.inline_shown);
    }
}

TEST_F(FsApi, EmptyFileHasHashOfNoBytes) {
    put_file("empty.md", "");
    Response r = get("empty.md");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Length"), "0");
    EXPECT_EQ(header(r, "X-Content-Length"), "0");
    // A size of zero is no reason to skip the tag: the hash of no bytes is a valid hash, and the
    // file stays distinct from a missing one.
    EXPECT_EQ(header(r, "ETag"), etag_for_hash(sha256_hex("")));
}

TEST_F(FsApi, LastModifiedIsLeftOutWhenTheDateCannotBeWritten) {
    auto memory = std::make_shared<test::MemorySpace>();
    // The largest 64-bit count of milliseconds lies some 292 million years ahead, which the
    // four-digit year of an HTTP date cannot hold. The file must still be served, just without the
    // header.
    memory->put("far.md", "x", std::numeric_limits<std::int64_t>::max());
    use_space(memory);
    Response r = get("far.md");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.headers.contains("Last-Modified"));
}

struct SinceCase {
    std::string label;
    std::string value;
    int status;
};

TEST_F(FsApi, NotModifiedOnlyOnTheExactDateText) {
    put_file("a.md", "content");
    // The temporary answer lives until the end of this statement, so the text is copied into date
    // before the header it points into goes away.
    const std::string date = get("a.md").headers.get("Last-Modified").value_or("").data();
    ASSERT_EQ(date, "Tue, 14 Nov 2023 22:13:20 GMT");
    // The comparison is between texts, not between points in time. A date one second later would
    // satisfy a check for "not modified since", yet it gets the whole file, as does the same
    // moment without its weekday or with UTC for GMT. Only the value that an earlier answer handed
    // out gives 304.
    const SinceCase cases[] = {
        {"exact", date, 304},
        {"no weekday", date.substr(5), 200},
        {"later", "Tue, 14 Nov 2023 22:13:21 GMT", 200},
        {"other zone name", "Tue, 14 Nov 2023 22:13:20 UTC", 200},
        {"extra blank", date + " ", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Response r = get("a.md", {{"If-Modified-Since", c.value}});
        EXPECT_EQ(r.status, c.status);
        if (c.status == 304) {
            // A 304 carries just these two headers and none of the file's metadata, not even an
            // ETag.
            EXPECT_EQ(header_names(r), (std::vector<std::string>{"Last-Modified", "Vary"}));
            EXPECT_EQ(header(r, "Last-Modified"), date);
            EXPECT_EQ(header(r, "Vary"), "Accept");
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_EQ(r.body, "content");
        }
    }
    // A missing file is the whole-file step's 404, never a 304.
    Response missing = get("gone.md", {{"If-Modified-Since", date}});
    EXPECT_EQ(missing.status, 404);
}

TEST_F(FsApi, HeadCarriesEtagOnlyOnceTheHashIsCached) {
    put_file("a.md", "abc");
    // The order of the three requests matters. put_file told the guard nothing, so this HEAD finds
    // no hash and does not read the file to make one; the GET hashes the content and caches it,
    // and only then can the second HEAD name the tag.
    Response before = head("a.md");
    EXPECT_EQ(before.status, 200);
    EXPECT_FALSE(before.headers.contains("ETag"));
    // The length is that of the body a GET would send, although a HEAD sends none.
    EXPECT_EQ(header(before, "Content-Length"), "3");
    EXPECT_EQ(before.body, "");
    Response full = get("a.md");
    Response after = head("a.md");
    EXPECT_EQ(header(after, "ETag"), header(full, "ETag"));
    EXPECT_EQ(head("missing.md").status, 404);
}

// ---- Byte ranges through GET ---------------------------------------------------

struct RangeCase {
    std::string label;
    // Each entry becomes a Range header of its own, so the row with two headers differs from the
    // one that lists two ranges in a single header.
    std::vector<std::string> ranges;
    int status;
    std::string body;
    std::string content_range;
};

TEST_F(FsApi, RangeFormsOfATenByteFile) {
    put_file("a.bin", "0123456789");
    const RangeCase cases[] = {
        {"first-last", {"bytes=0-3"}, 206, "0123", "bytes 0-3/10"},
        {"first-", {"bytes=7-"}, 206, "789", "bytes 7-9/10"},
        {"suffix", {"bytes=-3"}, 206, "789", "bytes 7-9/10"},
        {"long suffix", {"bytes=-20"}, 206, "0123456789", "bytes 0-9/10"},
        {"last beyond end", {"bytes=2-100"}, 206, "23456789", "bytes 2-9/10"},
        {"unit in capitals", {"BYTES=0-3"}, 206, "0123", "bytes 0-3/10"},
        {"first beyond end", {"bytes=10-12"}, 416, "", "bytes */10"},
        {"zero suffix", {"bytes=-0"}, 416, "", "bytes */10"},
        {"last before first", {"bytes=5-2"}, 416, "", "bytes */10"},
        {"blank", {"bytes= 0-3"}, 200, "0123456789", "<absent>"},
        {"two ranges", {"bytes=0-1,3-4"}, 200, "0123456789", "<absent>"},
        {"two headers", {"bytes=0-1", "bytes=3-4"}, 200, "0123456789", "<absent>"},
        {"overflow", {"bytes=99999999999999999999-"}, 200, "0123456789", "<absent>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HeaderList headers;
        for (const auto& range : c.ranges) headers.emplace_back("Range", range);
        Response r = get("a.bin", headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(header(r, "Content-Range"), c.content_range);
        // Content-Length counts the bytes of this answer, while X-Content-Length below keeps the
        // size of the whole file, so "bytes=0-3" gives 4 and 10.
        EXPECT_EQ(header(r, "Content-Length"), std::to_string(c.body.size()));
        if (c.status != 200) {
            EXPECT_EQ(header(r, "X-Content-Length"), "10");
            EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
        }
    }
}

TEST_F(FsApi, RangeOfEmptyFileIsUnsatisfiable) {
    put_file("empty.bin", "");
    // An empty file has neither a byte 0 nor a last byte, so both forms select nothing. A suffix
    // longer than a non-empty file would be clipped to the whole of it instead.
    for (std::string range : {"bytes=0-", "bytes=-1"}) {
        SCOPED_TRACE(range);
        Response r = get("empty.bin", {{"Range", range}});
        EXPECT_EQ(r.status, 416);
        EXPECT_EQ(header(r, "Content-Range"), "bytes */0");
        EXPECT_EQ(header(r, "Content-Length"), "0");
    }
}

struct IfRangeCase {
    std::string label;
    // Whether a full GET runs first, so that the guard knows the file's hash when the ranged
    // request arrives.
    bool warm_cache;
    std::string if_range;
    std::string range;
    int status;
};

TEST_F(FsApi, IfRangeDecidesBetweenPartAndWholeFile) {
    put_file("a.bin", "0123456789");
    const std::string tag = etag_for_hash(sha256_hex("0123456789"));
    const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";
    // A tag can match only when the hash is already cached, because a ranged request does not hash
    // the file to find out; without it the whole file is sent. Anything that is not a strong tag,
    // "W/" included, is compared with the date text. If-Range is decided before the range is: with
    // no match, "bytes=50-60" gives 200, and with a match the same range gives 416.
    const IfRangeCase cases[] = {
        {"tag with empty cache", false, tag, "bytes=0-3", 200},
        {"tag with cached hash", true, tag, "bytes=0-3", 206},
        {"stale tag", true, etag_for_hash(sha256_hex("x")), "bytes=0-3", 200},
        {"weak tag counts as a date", true, "W/" + tag, "bytes=0-3", 200},
        {"exact date", false, date, "bytes=0-3", 206},
        {"other date", false, "Tue, 14 Nov 2023 22:13:21 GMT", "bytes=0-3", 200},
        {"non-matching with unsatisfiable range", false, "nope", "bytes=50-60", 200},
        {"matching with unsatisfiable range", false, date, "bytes=50-60", 416},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Answers with the whole file leave its hash in the guard. Without this line the rows that
        // need an empty cache would depend on the rows before them.
        guard->forget("a.bin");
        if (c.warm_cache) {
            ASSERT_EQ(get("a.bin").status, 200);
        }
        Response r = get("a.bin", {{"Range", c.range}, {"If-Range", c.if_range}});
        EXPECT_EQ(r.status, c.status);
        if (c.status == 206) {
            EXPECT_EQ(r.body, "0123");
            // A partial answer names the tag only if the hash was cached beforehand.
            EXPECT_EQ(r.headers.contains("ETag"), c.warm_cache);
        }
        if (c.status == 200) {
            EXPECT_EQ(r.body, "0123456789");
        }
    }
}

TEST_F(FsApi, PartialAnswerWithOctetStreamKeepsTheFileTypeInXContentType) {
    put_file("a.md", "0123456789");
    Response r = get("a.md", {{"Range", "bytes=0-3"}, {"Accept", "application/octet-stream"}});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(header(r, "Content-Type"), "application/octet-stream");
    // For a whole file the octet-stream choice changes X-Content-Type too, but a partial answer
    // keeps the stored type there and changes only Content-Type.
    EXPECT_EQ(header(r, "X-Content-Type"), "text/markdown");
    EXPECT_FALSE(r.headers.contains("Content-Disposition"));
    EXPECT_FALSE(r.headers.contains("ETag")) << "a range answer never hashes";
    EXPECT_EQ(header_names(r).back(), "Content-Length");
}

// A file that loses its last `step` bytes at each of its first `shrinks`
// ranged reads, before the read happens.
class ShrinkingSpace : public common::SpacePrimitives {
  public:
    // The tests start with ten bytes and lose two at a time at most twice, so the data goes from
    // 10 to 8 to 6 bytes. step times shrinks must not exceed the initial size, or the resize in
    // read_file_range would wrap around.
    ShrinkingSpace(std::string data, int shrinks, std::size_t step = 2, bool short_reads = false)
        : data_(std::move(data)), shrinks_(shrinks), step_(step), short_reads_(short_reads) {}

    SpaceResult<std::vector<FileMeta>> fetch_file_list() override {
        return std::vector<FileMeta>{meta()};
    }
    SpaceResult<FileMeta> get_file_meta(std::string_view) override { return meta(); }
    SpaceResult<FileData> read_file(std::string_view) override { return FileData{data_, meta()}; }
    SpaceResult<FileData> read_file_range(std::string_view name, std::uint64_t offset,
                                          std::uint64_t length) override {
        // Counted before anything can fail, so that the tests see each attempt and not just the
        // reads that succeed.
        ++range_reads;
        if (shrinks_ > 0) {
            --shrinks_;
            // The file shrinks between the handler's look at the metadata and the read itself. The
            // returned metadata already has the new size, which is how the handler can notice a
            // change even when the requested bytes are still there.
            data_.resize(data_.size() - step_);
        }
        if (offset + length > data_.size()) return std::unexpected(common::range_read_error(name));
        std::string bytes = data_.substr(offset, length);
        // One byte is missing while the reported size stays the same, so nothing suggests that the
        // file changed. The requested range must not be empty for this to work.
        if (short_reads_) bytes.pop_back();
        return FileData{bytes, meta()};
    }
    SpaceResult<FileMeta> write_file(std::string_view, std::string_view,
                                     const std::optional<FileMeta>&) override {
        return std::unexpected(SpaceError::read_only("test"));
    }
    SpaceResult<void> delete_file(std::string_view) override {
        return std::unexpected(SpaceError::read_only("test"));
    }

    int range_reads = 0;

  private:
    // The size follows the current data, but the times stay at 1000, so the size is the only sign
    // of a change that a caller can see.
    FileMeta meta() const {
        return FileMeta{"a.bin",
                        1000,
                        1000,
                        "application/octet-stream",
                        static_cast<std::int64_t>(data_.size()),
                        "rw"};
    }
    std::string data_;
    int shrinks_;
    std::size_t step_;
    bool short_reads_;
};

struct ShrinkCase {
    std::string label;
    int shrinks;
    bool short_reads;
    std::string range;
    int status;
    std::string body;
    std::string content_range;
    int range_reads;
};

TEST_F(FsApi, RangeReadIsRetriedOnceWhenTheFileChanges) {
    const std::string changed = "IO error: file changed while reading byte range";
    // With two shrinks and "bytes=6-9", the first read needs ten bytes and finds eight. The fresh
    // metadata clips the range to 6-7 of 8, but the second read leaves six bytes, fails too, and
    // the answer is 500. With "bytes=0-3" both reads fit, but the size differs from the expected
    // one each time: 8 instead of 10, then 6 instead of 8.
    const ShrinkCase cases[] = {
        // The size moved under a read that still fits: fresh metadata, then served.
        {"size moved once", 1, false, "bytes=0-3", 206, "0123", "bytes 0-3/8", 2},
        // The read hit the end of the shrunk file: fresh metadata, then served.
        {"end of file once", 1, false, "bytes=6-9", 206, "67", "bytes 6-7/8", 2},
        {"shrinks twice", 2, false, "bytes=6-9", 500, changed, "<absent>", 2},
        {"size moves twice", 2, false, "bytes=0-3", 500, changed, "<absent>", 2},
        // A short read of an unchanged size ends at once.
        {"short read", 0, true, "bytes=0-3", 500, changed, "<absent>", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto space = std::make_shared<ShrinkingSpace>("0123456789", c.shrinks, 2, c.short_reads);
        use_space(space);
        Response r = get("a.bin", {{"Range", c.range}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(header(r, "Content-Range"), c.content_range);
        // The count shows that the handler tries again exactly once and does not chase a file that
        // keeps changing.
        EXPECT_EQ(space->range_reads, c.range_reads);
    }
}

// ---- Writes: metadata from headers ------------------------------------------

struct HeaderMetaCase {
    std::string label;
    HeaderList headers;
    FileMeta expected;
};

TEST(FileMetaFromHeaders, ParsesIntegersStrictlyAndDefaultsPermToReadOnly) {
    // The expected values are name, created, modified, type, size and permission. An integer is
    // one optional sign followed by digits alone; anything else, overflow included, gives 0, so
    // -2^63 is kept and 2^63 is not. A malformed X-Content-Length such as "12a" also gives 0 and
    // blocks Content-Length, which is used only when the first header is absent or not text. The
    // permission is "ro" unless X-Permission is given, and an empty one is kept as empty.
    const HeaderMetaCase cases[] = {
        {"none", {}, {"p.md", 0, 0, "", 0, "ro"}},
        {"all",
         {{"X-Created", "5"},
          {"X-Last-Modified", "-7"},
          {"Content-Type", "text/markdown; x=1"},
          {"X-Content-Length", "+12"},
          {"X-Permission", "rw"}},
         {"p.md", 5, -7, "text/markdown; x=1", 12, "rw"}},
        {"letter in X-Content-Length beats Content-Length",
         {{"X-Content-Length", "12a"}, {"Content-Length", "12"}},
         {"p.md", 0, 0, "", 0, "ro"}},
        {"Content-Length when X-Content-Length absent",
         {{"Content-Length", "12"}},
         {"p.md", 0, 0, "", 12, "ro"}},
        {"Content-Length when X-Content-Length not text",
         {{"X-Content-Length", "1\x7f"}, {"Content-Length", "12"}},
         {"p.md", 0, 0, "", 12, "ro"}},
        {"blank, lone sign, two signs, overflow",
         {{"X-Created", " 5"}, {"X-Last-Modified", "-"}, {"X-Content-Length", "+-1"}},
         {"p.md", 0, 0, "", 0, "ro"}},
        {"extremes",
         {{"X-Created", "-9223372036854775808"}, {"X-Last-Modified", "9223372036854775808"}},
         {"p.md", std::numeric_limits<std::int64_t>::min(), 0, "", 0, "ro"}},
        {"empty permission kept", {{"X-Permission", ""}}, {"p.md", 0, 0, "", 0, ""}},
        {"X-Perm is not read", {{"X-Perm", "rw"}}, {"p.md", 0, 0, "", 0, "ro"}},
        {"type not text", {{"Content-Type", "text/\xc3\xa9"}}, {"p.md", 0, 0, "", 0, "ro"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        http::Headers headers;
        for (const auto& [name, value] : c.headers) headers.add(name, value);
        EXPECT_EQ(file_meta_from_headers(headers, "p.md"), c.expected);
    }
}

TEST(AttributionHeaders, ClientIdUpTo64CharactersAndExactSources) {
    struct Case {
        std::string name;
        std::string value;
        std::optional<std::string> expected;
    };
    // A client id that is empty, longer than 64 characters or not plain ASCII is dropped, not
    // shortened; a tab is accepted. A source must equal one of the known words exactly: letter
    // case counts and a trailing blank is not trimmed.
    const Case cases[] = {
        {"X-Client-Id", std::string(64, 'c'), std::string(64, 'c')},
        {"X-Client-Id", std::string(65, 'c'), std::nullopt},
        {"X-Client-Id", "", std::nullopt},
        {"X-Client-Id", "tab\there", "tab\there"},
        {"X-Client-Id", "caf\xc3\xa9", std::nullopt},
        {"X-Source", "sync", "sync"},
        {"X-Source", "external", "external"},
        {"X-Source", "editor", "editor"},
        {"X-Source", "Editor", std::nullopt},
        {"X-Source", "editor ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.value);
        http::Headers headers;
        headers.add(c.name, c.value);
        auto got = c.name == "X-Client-Id" ? client_id_header(headers) : source_header(headers);
        EXPECT_EQ(got, c.expected);
    }
}

// ---- Writes: preconditions --------------------------------------------------

struct PreconditionCase {
    std::string label;
    bool exists;
    // Without a value the header is not sent at all, whereas an empty string sends an empty
    // header. The row "If-None-Match empty" depends on that difference.
    std::optional<std::string> if_match;
    std::optional<std::string> if_none_match;
    int status;
    // Which tag the answer names: none, that of the stored "old", or that of the freshly written
    // "new".
    enum { NoTag, CurrentTag, NewTag } etag;
};

TEST_F(FsApi, PutPreconditionsInOrder) {
    const std::string old_hash = sha256_hex("old");
    const std::string current = etag_for_hash(old_hash);
    std::string upper = current;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The tag opens with a quote, so the seven characters from position 1 are the prefix. Left in
    // capitals, the tag would be refused for its prefix, and the row would say nothing about its
    // digits.
    upper.replace(1, 7, "sha256:");  // keep the prefix, upper-case the digits
    using C = PreconditionCase;
    // If-None-Match knows only "*", with blanks around it allowed; any other value is refused,
    // even for a missing file. If-Match wants "*" or the strong tag of the stored content, and
    // both need an existing file. Two stars thus can never pass: an existing file fails one
    // condition and a missing file the other. The current tag is named only when the file exists
    // and the header was well formed, so a weak tag or one without its prefix gets none.
    const PreconditionCase cases[] = {
        {"no precondition, existing", true, std::nullopt, std::nullopt, 200, C::NewTag},
        {"no precondition, missing", false, std::nullopt, std::nullopt, 200, C::NewTag},
        {"If-None-Match * existing", true, std::nullopt, "*", 412, C::CurrentTag},
        {"If-None-Match * missing", false, std::nullopt, "*", 200, C::NewTag},
        {"If-None-Match * with blanks", true, std::nullopt, "  *\t", 412, C::CurrentTag},
        {"If-None-Match matching tag", true, std::nullopt, current, 412, C::NoTag},
        {"If-None-Match other tag", true, std::nullopt, etag_for_hash(sha256_hex("x")), 412,
         C::NoTag},
        {"If-None-Match other tag, missing", false, std::nullopt, etag_for_hash(sha256_hex("x")),
         412, C::NoTag},
        {"If-None-Match empty", false, std::nullopt, "", 412, C::NoTag},
        {"both stars, existing", true, "*", "*", 412, C::CurrentTag},
        {"both stars, missing", false, "*", "*", 412, C::NoTag},
        {"If-Match * existing", true, "*", std::nullopt, 200, C::NewTag},
        {"If-Match * missing", false, "*", std::nullopt, 412, C::NoTag},
        {"If-Match current", true, current, std::nullopt, 200, C::NewTag},
        {"If-Match current upper-case digits", true, upper, std::nullopt, 200, C::NewTag},
        {"If-Match weak", true, "W/" + current, std::nullopt, 412, C::NoTag},
        {"If-Match without prefix", true, "\"" + old_hash + "\"", std::nullopt, 412, C::NoTag},
        {"If-Match not text", true, current + "\x01", std::nullopt, 412, C::NoTag},
        {"If-Match stale", true, etag_for_hash(sha256_hex("x")), std::nullopt, 412, C::CurrentTag},
        {"If-Match of missing file", false, current, std::nullopt, 412, C::NoTag},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(dir.path() / "a.md");
        // Each row needs a guard without the hashes and expected writes of earlier rows, and
        // use_space has to follow so that the state holds the new one. The engine is kept, so its
        // version is compared with the value taken just before the request.
        guard = std::make_shared<FsGuard>();
        use_space(disk);
        if (c.exists) put_file("a.md", "old");
        HeaderList headers;
        if (c.if_match) headers.emplace_back("If-Match", *c.if_match);
        if (c.if_none_match) headers.emplace_back("If-None-Match", *c.if_none_match);
        const auto before = engine->status_version();

        Response r = put("a.md", "new", headers);

        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(header(r, "Cache-Control"), "no-store");
        switch (c.etag) {
            case C::NoTag:
                EXPECT_FALSE(r.headers.contains("ETag"));
                break;
            case C::CurrentTag:
                EXPECT_EQ(header(r, "ETag"), current);
                break;
            case C::NewTag:
                EXPECT_EQ(header(r, "ETag"), etag_for_hash(sha256_hex("new")));
                break;
        }
        if (c.status == 200) {
            EXPECT_EQ(r.body, "OK");
            EXPECT_EQ(dir.read("a.md"), "new");
            EXPECT_EQ(header(r, "X-Content-Length"), "3");
            EXPECT_EQ(engine->status_version(), before + 1);
        } else {
            EXPECT_EQ(r.body, "Precondition Failed");
            EXPECT_EQ(dir.exists("a.md") ? dir.read("a.md") : "<missing>",
                      c.exists ? "old" : "<missing>");
            // The metadata of the stored file goes along exactly when its tag does; a refusal
            // without a tag says nothing about the file.
            EXPECT_EQ(r.headers.contains("X-Content-Length"), c.etag == C::CurrentTag);
            EXPECT_EQ(engine->status_version(), before) << "a refused write is not a saved file";
            EXPECT_FALSE(guard->latest_expected_write_for_path("a.md"));
        }
    }
}

TEST_F(FsApi, StalePreconditionAnswerNamesTheCurrentFile) {
    put_file("a.md", "old");
    // The answer describes the file that caused the refusal, not the rejected body: its time, its
    // size and, in the same answer, its tag.
    Response r = put("a.md", "new", {{"If-Match", etag_for_hash(sha256_hex("other"))}});
    EXPECT_EQ(r.status, 412);
    EXPECT_EQ(header_names(r), (std::vector<std::string>{"Content-Type", "X-Created",
                                                         "X-Last-Modified", "X-Content-Length",
                                                         "X-Permission", "ETag", "Cache-Control"}));
    EXPECT_EQ(header(r, "X-Last-Modified"), "1700000000000");
}

TEST_F(FsApi, HashFailureDuringIfMatchIsAStorageError) {
    put_file("a.md", "old");
    // To compare the tag the handler must hash the stored content. put_file left no hash in the
    // guard, so it has to read the file, which is denied. Unable to tell whether the tag matches,
    // it answers a storage error and neither 412 nor a write.
    use_space(std::make_shared<UnreadableSpace>(disk));
    Response r = put("a.md", "new", {{"If-Match", etag_for_hash(sha256_hex("old"))}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "IO error: denied");
    EXPECT_EQ(dir.read("a.md"), "old");
}

// ---- Writes: stored metadata, attribution -------------------------------------

TEST_F(FsApi, PutAppliesPositiveLastModifiedAndHandsHeaderMetaToStorage) {
    auto recording = std::make_shared<RecordingSpace>(disk);
    use_space(recording);
    Response r = put("a.md", "body",
                     {{"X-Last-Modified", "1600000000000"},
                      {"X-Content-Length", "12a"},
                      {"Content-Length", "4"},
                      {"X-Perm", "rw"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "X-Last-Modified"), "1600000000000");
    EXPECT_EQ(header(r, "Content-Type"), "text/markdown");
    // Being set at all shows that a small body goes through write_file and not through a streaming
    // writer.
    ASSERT_TRUE(recording->last_meta);
    // "12a" is malformed and yields 0 without falling back to the Content-Length of 4. The storage
    // gets these header values as they are, not corrected from the body that comes with them.
    EXPECT_EQ(recording->last_meta->size, 0);
    EXPECT_EQ(recording->last_meta->perm, "ro");
    EXPECT_EQ(recording->last_meta->lastModified, 1600000000000);

    Response unset = put("b.md", "body", {{"X-Last-Modified", "-5"}});
    // A time that is not positive is not applied, so the file keeps the time of the write itself,
    // which is later than the one used above.
    EXPECT_GT(std::stoll(header(unset, "X-Last-Modified")), 1600000000000);
}

TEST_F(FsApi, PutRecordsHashAndAttributedExpectedWrite) {
    Response r =
        put("a.md", "hello", {{"X-Client-Id", std::string(64, 'k')}, {"X-Source", "editor"}});
    ASSERT_EQ(r.status, 200);
    const std::string hash = sha256_hex("hello");
    auto meta = disk->get_file_meta("a.md");
    // The hash is cached together with the stored file's metadata, so the lookup has to use what
    // the disk reports now.
    EXPECT_EQ(guard->cached_hash("a.md", *meta), hash);
    auto expected = guard->lookup_expected_write("a.md", hash);
    ASSERT_TRUE(expected);
    EXPECT_EQ(expected->actor, actor);
    EXPECT_EQ(expected->client_id, std::string(64, 'k'));
    EXPECT_EQ(expected->source, "editor");
    EXPECT_EQ(expected->size, 5);
    EXPECT_EQ(expected->last_modified, meta->lastModified);

    // An overlong id and a source in the wrong letter case do not fail the write; they are just
    // left out. The expected write is looked up by path and content hash, so this second one has a
    // record of its own and must not inherit the first one's attribution.
    ASSERT_EQ(put("a.md", "again", {{"X-Client-Id", std::string(65, 'k')}, {"X-Source", "Editor"}})
                  .status,
              200);
    auto second = guard->lookup_expected_write("a.md", sha256_hex("again"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->client_id, std::nullopt);
    EXPECT_EQ(second->source, std::nullopt);
}

TEST_F(FsApi, PutWithoutActorIsRefused) {
    // Built without the fixture's helper, which would add the actor. A missing actor is an error
    // of the server's own set-up, hence 500, and it has to stop the write before the file appears.
    Request r = Request::make("PUT", "/.fs/a.md", "x");
    r.params["path"] = "a.md";
    EXPECT_EQ(run_task(handle_fs_put(state, r)).status, 500);
    EXPECT_FALSE(dir.exists("a.md"));
}

// ---- Large bodies ------------------------------------------------------------

TEST_F(FsApi, LargeBodyIsStreamedToStorageAndHashed) {
    // Pieces of different letters: a piece hashed or written out of order
    // shows in the tag or the file.
    const std::size_t pieces = 9;
    std::string whole;
    for (std::size_t i = 0; i < pieces; ++i) whole += ProbingBody::piece(i);

    Request r = request("PUT", "big/file.bin", {{"X-Client-Id", "c1"}});
    // The body arrives only through the reader, and the request's own body string stays empty. The
    // probe has nothing to do here.
    r.body_reader = std::make_shared<ProbingBody>(pieces, [] {});
    Response answer = run_task(handle_fs_put(state, r));

    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(header(answer, "ETag"), etag_for_hash(sha256_hex(whole)));
    EXPECT_EQ(header(answer, "X-Content-Length"), std::to_string(whole.size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(dir.read("big/file.bin") == whole);
    EXPECT_TRUE(guard->lookup_expected_write("big/file.bin", sha256_hex(whole)));
    EXPECT_TRUE(hidden_files().empty());
}

TEST_F(FsApi, LargeBodyWithFailedPreconditionLeavesFileAndNoTemporary) {
    put_file("a.bin", "old");
    Request r = request("PUT", "a.bin", {{"If-Match", etag_for_hash(sha256_hex("other"))}});
    r.body_reader = std::make_shared<PiecedBody>(std::string(1024 * 1024, 'q'), 4);
    Response answer = run_task(handle_fs_put(state, r));
    EXPECT_EQ(answer.status, 412);
    // The tag is that of the file still on disk, not of the upload that was turned away.
    EXPECT_EQ(header(answer, "ETag"), etag_for_hash(sha256_hex("old")));
    EXPECT_EQ(dir.read("a.bin"), "old");
    EXPECT_TRUE(hidden_files().empty());
}

TEST_F(FsApi, RefusedLargeBodyLeavesTheDiskAsItWas) {
    // A large body is checked before anything is created for it: no folder,
    // no temporary file, no change of letter case.
    struct Case {
        const char* name;
        bool case_insensitive;
        std::string path;
        HeaderList headers;
    };
    const std::string stale = etag_for_hash(sha256_hex("other"));
    // In the first two rows the target is missing, so If-Match fails whether it is a tag or a
    // star. In the third the file exists, which "*" in If-None-Match forbids. In the last the
    // storage ignores letter case, finds Folder/a.bin under folder/a.bin and sees a stale tag; the
    // folder must keep its capital letter.
    for (const Case& c : std::vector<Case>{
             {"missing_folder", false, "ghostdir/new.bin", {{"If-Match", stale}}},
             {"missing_nested_folders", false, "a/b/c.bin", {{"If-Match", "*"}}},
             {"existing_file", false, "Folder/a.bin", {{"If-None-Match", "*"}}},
             {"other_letter_case", true, "folder/a.bin", {{"If-Match", stale}}},
         }) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        folder.write("Folder/a.bin", "old");
        auto space = common::space::DiskSpacePrimitives::create(
            folder.path(), "", {.case_insensitive = c.case_insensitive});
        ASSERT_TRUE(space);
        // A copy of the fixture's state with only the storage exchanged, so the shared state stays
        // as it was for the next row.
        auto s = std::make_shared<ServerState>(*state);
        s->space = *space;
        Request r = request("PUT", c.path, c.headers);
        r.body_reader = std::make_shared<PiecedBody>(std::string(1024 * 1024, 'q'), 3);
        EXPECT_EQ(run_task(handle_fs_put(s, r)).status, 412);

        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path()))
            entries.push_back(std::filesystem::relative(entry.path(), folder.path()).string());
        // Directory iteration has no defined order, so the names are sorted before comparing. The
        // list holds hidden files and empty folders too, and anything created for the refused
        // upload would show up in it.
        std::ranges::sort(entries);
        EXPECT_EQ(entries, (std::vector<std::string>{"Folder", "Folder/a.bin"}));
        EXPECT_EQ(folder.read("Folder/a.bin"), "old");
    }
}

TEST_F(FsApi, LargeBodyStreamsThroughALayeredStackToTheFolder) {
    // The desktop's stack: the space's folder over the meta space's pages.
    test::TempDir meta;
    meta.write("CONFIG.md", "meta");
    auto remap = std::make_shared<desktop::space::PathRemapSpacePrimitives>(
        std::vector<desktop::space::RemapRule>{{"METACONFIG.md", "CONFIG.md"}},
        *common::space::DiskSpacePrimitives::create(meta.path(), ""));
    // The disk is the first layer and the remapped meta folder the second. The upload must pass
    // through both wrappers as a stream and end up in the first.
    use_space(std::make_shared<common::space::FallthroughSpacePrimitives>(disk, remap));

    constexpr std::size_t kPieces = 64;  // 64 MiB
    common::Sha256Hasher expected;
    // Hashed piece by piece, so the expected tag does not need the 64 MiB in one string.
    for (std::size_t i = 0; i < kPieces; ++i) expected.update(ProbingBody::piece(i));
    bool on_disk_midway = false;
    Request r = request("PUT", "large/upload.bin");
    // The probe runs before piece 32 is handed over. A hidden file in the space folder at that
    // point shows that the body is being written out as it arrives and not collected in memory
    // first.
    r.body_reader =
        std::make_shared<ProbingBody>(kPieces, [&] { on_disk_midway = !hidden_files().empty(); });
    Response answer = run_task(handle_fs_put(state, r));

    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(on_disk_midway);
    EXPECT_EQ(header(answer, "ETag"), etag_for_hash(expected.finish_hex()));
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "large/upload.bin"), kPieces * 1024 * 1024);
    EXPECT_TRUE(hidden_files().empty());
    EXPECT_FALSE(meta.exists("large"));
}

// The body of a streamed answer, pulled to its end.
std::string pull(const Response& r) {
    // The first result that tests false ends the loop, so a stream that breaks off yields a
    // shorter body, and the comparison with the full content exposes it.
    std::string body;
    while (auto piece = run_task(r.stream())) body += *piece;
    return body;
}

TEST_F(FsApi, LargeFileIsServedInPiecesOfTheVersionItsTagNames) {
    std::string content;
    // 3072 blocks of 1 KiB make 3 MiB. The letter changes with every block, so a piece read from a
    // wrong offset or sent twice does not go unnoticed.
    for (int i = 0; i < 3 * 1024; ++i)
        content += std::string(1024, static_cast<char>('A' + i % 26));
    put_file("big.bin", content);
    auto memory = std::make_shared<test::MemorySpace>();
    memory->put("big.bin", content);
    struct Case {
        const char* name;
        SpaceHandle space;
    };
    for (const Case& c :
         std::vector<Case>{{"folder", disk}, {"storage_reading_whole_files", memory}}) {
        SCOPED_TRACE(c.name);
        use_space(c.space);
        Response r = get("big.bin");
        ASSERT_EQ(r.status, 200);
        ASSERT_TRUE(r.stream);
        EXPECT_TRUE(r.body.empty());
        // With an empty body the size has to be known from elsewhere, because Content-Length goes
        // out before the first piece is read.
        EXPECT_EQ(r.stream_size, content.size());
        EXPECT_EQ(header(r, "Content-Length"), std::to_string(content.size()));
        EXPECT_EQ(header(r, "ETag"), etag_for_hash(sha256_hex(content)));
        EXPECT_TRUE(pull(r) == content);
    }

    // A large range streams too, and only its bytes.
    use_space(disk);
    Response ranged = get("big.bin", {{"Range", "bytes=100-2500000"}});
    ASSERT_EQ(ranged.status, 206);
    ASSERT_TRUE(ranged.stream);
    EXPECT_EQ(header(ranged, "Content-Range"),
              "bytes 100-2500000/" + std::to_string(content.size()));
    // Both ends of a byte range are included: 2500000 - 100 + 1 = 2499901.
    EXPECT_EQ(header(ranged, "Content-Length"), "2499901");
    EXPECT_TRUE(pull(ranged) == content.substr(100, 2499901));

    // A write that replaces the file while its answer is on the way does not
    // change the answer: the bytes sent are those the tag names.
    use_space(disk);
    Response r = get("big.bin");
    // Replaced after the headers were made but before the first piece is pulled. A stream that
    // opened the file by name only now would find "replaced", eight bytes under a length of 3 MiB.
    put_file("big.bin", "replaced");
    EXPECT_EQ(header(r, "ETag"), etag_for_hash(sha256_hex(content)));
    EXPECT_TRUE(pull(r) == content);
}

// A program that writes into the file in place (same size, other bytes)
// while a GET reads it: the bytes served go out under the tag of exactly those
// bytes, never under the tag the cache held for the version that was opened.
class InPlaceWriteDuringRead : public common::SpacePrimitivesWrapper {
  public:
    InPlaceWriteDuringRead(SpaceHandle disk, std::filesystem::path file, std::string replacement)
        : SpacePrimitivesWrapper(std::move(disk)),
          file_(std::move(file)),
          replacement_(std::move(replacement)) {}

    SpaceResult<std::unique_ptr<common::FileReader>> open_read(std::string_view name) override {
        // The file is opened before anything is overwritten, so the handler first sees the
        // metadata of the original version.
        auto inner = target()->open_read(name);
        if (!inner) return inner;
        return std::unique_ptr<common::FileReader>(
            std::make_unique<Reader>(*this, std::move(*inner)));
    }

  private:
    class Reader final : public common::FileReader {
      public:
        // The reader keeps a reference to the storage that made it, so that storage must outlive
        // it. In the test the state holds the storage until the answer is complete.
        Reader(InPlaceWriteDuringRead& owner, std::unique_ptr<common::FileReader> inner)
            : owner_(owner), inner_(std::move(inner)) {}
        const FileMeta& meta() const override { return inner_->meta(); }
        SpaceResult<common::Bytes> read_at(std::uint64_t offset, std::size_t max) override {
            // Opening for both input and output keeps the file and its length, where output alone
            // would cut it to nothing. The same file is overwritten in place, so the reader that
            // is already open sees the new bytes.
            std::fstream out(owner_.file_, std::ios::in | std::ios::out | std::ios::binary);
            out.write(owner_.replacement_.data(),
                      static_cast<std::streamsize>(owner_.replacement_.size()));
            // Closing flushes the replacement to the file before the inner reader reads, so even
            // the first read returns new bytes.
            out.close();
            return inner_->read_at(offset, max);
        }
        // The question goes to the inner reader, which watches the real file, so the handler gets
        // its honest view of whether the opened version still stands.
        bool unchanged() const override { return inner_->unchanged(); }

      private:
        InPlaceWriteDuringRead& owner_;
        std::unique_ptr<common::FileReader> inner_;
    };

    std::filesystem::path file_;
    std::string replacement_;
};

TEST_F(FsApi, FileWrittenInPlaceDuringAGetIsServedUnderTheTagOfTheBytesSent) {
    const std::string original(300 * 1024, 'o');
    const std::string replacement(300 * 1024, 'r');
    put_file("big.bin", original);
    // This first GET puts the hash of the original into the guard. Without it there would be no
    // old tag that the next answer could wrongly reuse.
    ASSERT_EQ(header(get("big.bin"), "ETag"), etag_for_hash(sha256_hex(original)));

    use_space(std::make_shared<InPlaceWriteDuringRead>(disk, dir.path() / "big.bin", replacement));
    Response r = get("big.bin");
    ASSERT_EQ(r.status, 200);
    // At 300 KiB the answer comes as one body and not as a stream, so the bytes can be hashed
    // before the ETag is written.
    EXPECT_TRUE(r.body == replacement);
    EXPECT_EQ(header(r, "ETag"), etag_for_hash(sha256_hex(r.body)));

    // Nothing stale was recorded: the next answer names the file as it is now.
    use_space(disk);
    Response again = get("big.bin");
    EXPECT_TRUE(again.body == replacement);
    EXPECT_EQ(header(again, "ETag"), etag_for_hash(sha256_hex(replacement)));
}

TEST_F(FsApi, BodyBrokenMidwayWritesNothing) {
    put_file("a.bin", "old");
    // One body breaks after 64 KiB, while it is still small enough to be held in memory, and the
    // other after 40 x 64 KiB = 2.5 MiB, when streaming has begun. Both must leave the old file,
    // no temporary and an unchanged status version.
    for (std::size_t fail_after : {std::size_t{1}, std::size_t{40}}) {
        SCOPED_TRACE(fail_after);
        const auto before = engine->status_version();
        Request r = request("PUT", "a.bin");
        r.body_reader = std::make_shared<PiecedBody>(std::string(64 * 1024, 'q'), 80, fail_after);
        Response answer = run_task(handle_fs_put(state, r));
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(dir.read("a.bin"), "old");
        EXPECT_TRUE(hidden_files().empty());
        EXPECT_EQ(engine->status_version(), before);
    }
}

TEST_F(FsApi, StorageFailingMidStreamAnswersTheErrorAndKeepsTheOldFile) {
    put_file("a.bin", "old");
    // Room for three full pieces and five bytes of the eight pieces sent, so the failure comes
    // after part of the body has already been written.
    use_space(std::make_shared<FillingSpace>(disk, 3 * 1024 * 1024 + 5));
    const auto before = engine->status_version();
    Request r = request("PUT", "a.bin");
    r.body_reader = std::make_shared<ProbingBody>(8, [] {});
    Response answer = run_task(handle_fs_put(state, r));
    EXPECT_EQ(answer.status, 500);
    // Searched for and not compared whole, since the answer puts its own words around the
    // storage's message.
    EXPECT_NE(answer.body.find("disk full"), std::string::npos) << answer.body;
    EXPECT_EQ(dir.read("a.bin"), "old");
    EXPECT_TRUE(hidden_files().empty());
    EXPECT_EQ(engine->status_version(), before);
}

TEST_F(FsApi, EachBodyIsStoredWithoutTheBytesOfTheBodiesBeforeIt) {
    // Body buffers are used again by later requests: a body shorter than an
    // earlier one must not carry the earlier bytes behind its own, whether it
    // is kept in memory or streamed, and a broken body leaves nothing behind.
    struct Case {
        std::size_t piece;
        std::size_t count;
        char letter;
        std::optional<std::size_t> fail_after;
    };
    const Case cases[] = {
        {1024 * 1024, 6, 'a', std::nullopt},      // streamed, six full pieces
        {3, 1, 'b', std::nullopt},                // a few bytes
        {700 * 1024, 3, 'c', std::nullopt},       // streamed, pieces across buffers
        {64 * 1024, 40, 'd', std::size_t{30}},    // broken after 1.9 MiB
        {1000 * 1000, 1, 'e', std::nullopt},      // just under the streaming size
        {1024 * 1024 + 1, 2, 'f', std::nullopt},  // one byte beyond a piece, twice
    };
    // The rows build on one another: they share one file name and follow each other in this order,
    // so bytes left over from an earlier, longer body would show up as a foreign letter or a wrong
    // length.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.letter));
        Request r = request("PUT", "a.bin");
        r.body_reader =
            std::make_shared<PiecedBody>(std::string(c.piece, c.letter), c.count, c.fail_after);
        Response answer = run_task(handle_fs_put(state, r));
        if (c.fail_after) {
            EXPECT_EQ(answer.status, 400);
            // Only the status is checked for the broken body. The next row then proves that none
            // of its 'd' bytes got into a later upload.
            continue;
        }
        const std::string whole(c.piece * c.count, c.letter);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(header(answer, "ETag"), etag_for_hash(sha256_hex(whole)));
        EXPECT_TRUE(dir.read("a.bin") == whole);
    }
    EXPECT_TRUE(hidden_files().empty());
}

// ---- Deletes -----------------------------------------------------------------

TEST_F(FsApi, DeleteSucceedsWithPlainOkAndRecordsThePriorHash) {
    FileMeta stored = put_file("notes/a.md", "bye");
    const auto before = engine->status_version();
    // "*" in If-None-Match would refuse a PUT to an existing file, but a delete pays no attention
    // to that header.
    Response r =
        del("notes/a.md", {{"X-Client-Id", "c9"}, {"X-Source", "sync"}, {"If-None-Match", "*"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "OK");
    EXPECT_TRUE(r.headers.empty());
    EXPECT_FALSE(dir.exists("notes/a.md"));
    EXPECT_FALSE(guard->cached_hash("notes/a.md", stored));
    // The expected write of a delete is recorded under the hash, size and time of the content that
    // was removed. These must be gathered before the file goes, because afterwards nothing is left
    // to hash.
    auto expected = guard->lookup_expected_write("notes/a.md", sha256_hex("bye"));
    ASSERT_TRUE(expected);
    EXPECT_EQ(expected->client_id, "c9");
    EXPECT_EQ(expected->source, "sync");
    EXPECT_EQ(expected->size, 3);
    EXPECT_EQ(expected->last_modified, 1700000000000);
    EXPECT_EQ(engine->status_version(), before + 1);
}

struct DeleteCase {
    std::string label;
    bool exists;
    std::optional<std::string> if_match;
    int status;
    // Whether the refusal names the tag and metadata of the file that is still there.
    bool current_tag;
};

TEST_F(FsApi, DeletePreconditionsAndMissingFiles) {
    const std::string current = etag_for_hash(sha256_hex("keep"));
    // A missing file gives 404 without a precondition, but 412 with If-Match, since the condition
    // is judged first. As with PUT, a stale but well-formed tag is answered with the current one,
    // and a weak tag is refused without it.
    const DeleteCase cases[] = {
        {"stale tag", true, etag_for_hash(sha256_hex("x")), 412, true},
        {"weak tag", true, "W/" + current, 412, false},
        {"star, missing", false, "*", 412, false},
        {"missing file", false, std::nullopt, 404, false},
        {"current tag", true, current, 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(dir.path() / "a.md");
        if (c.exists) put_file("a.md", "keep");
        HeaderList headers;
        if (c.if_match) headers.emplace_back("If-Match", *c.if_match);
        const auto before = engine->status_version();
        Response r = del("a.md", headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(header(r, "ETag"), c.current_tag ? current : "<absent>");
        if (c.status == 412) {
            EXPECT_EQ(header(r, "Cache-Control"), "no-store");
            EXPECT_EQ(r.headers.contains("X-Content-Length"), c.current_tag);
        }
        if (c.status == 404) {
            EXPECT_EQ(r.body, "404 page not found\n");
        }
        // The file may be gone only where it never existed or where the delete succeeded.
        EXPECT_EQ(dir.exists("a.md"), c.exists && c.status != 200);
        EXPECT_EQ(engine->status_version(), before + (c.status == 200 ? 1 : 0));
    }
}

// ---- Storage errors through the handlers ----------------------------------------

TEST_F(FsApi, StorageErrorsMapToTheirAnswers) {
    auto memory = std::make_shared<test::MemorySpace>();
    memory->put("ro.md", "x");
    memory->fail_name("ro.md", SpaceError::read_only("ro.md"));
    memory->put("w.md", "x");
    use_space(memory);

    struct Case {
        std::string label;
        // A function and not a ready answer, so that each row selects its storage just before its
        // own request. Run while the table was being built, the requests would escape the row's
        // trace message.
        std::function<Response()> call;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"GET outside",
         [&] {
             use_space(disk);
             return get("../x.md");
         },
         403, "Path not in space"},
        {"PUT outside",
         [&] {
             use_space(disk);
             return put("../x.md", "x");
         },
         403, "Path not in space"},
        {"DELETE outside",
         [&] {
             use_space(disk);
             return del("/etc/x.md");
         },
         403, "Path not in space"},
        {"GET read-only",
         [&] {
             use_space(memory);
             return get("ro.md");
         },
         403, "Read-only: ro.md"},
        {"HEAD read-only",
         [&] {
             use_space(memory);
             return head("ro.md");
         },
         403, "Read-only: ro.md"},
        {"ranged GET missing",
         [&] {
             use_space(memory);
             return get("none.md", {{"Range", "bytes=0-1"}});
         },
         404, "404 page not found\n"},
        {"PUT write error",
         [&] {
             use_space(memory);
             // Changes keep failing from here on, and the DELETE row below relies on it. The rows
             // that need a healthy memory storage therefore stand above this one.
             memory->fail_changes(SpaceError::write_error("w.md: disk full"));
             return put("w.md", "y");
         },
         500, "Could not write file: w.md: disk full"},
        {"DELETE write error",
         [&] {
             use_space(memory);
             return del("w.md");
         },
         500, "Could not write file: w.md: disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Response r = c.call();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_FALSE(r.headers.contains("Content-Type"));
    }
    EXPECT_EQ(memory->content("w.md"), "x");
    // Both the write and the delete failed, so neither may leave an expected write behind, which
    // would announce a change that never came.
    EXPECT_FALSE(guard->latest_expected_write_for_path("w.md"));
}

// ---- The repository folder ---------------------------------------------------

// Its configuration and hooks run programs: no read, write or delete reaches
// them, at any depth and in any letter case, and nothing is written there.
TEST_F(FsApi, PathsIntoARepositoryFolderAnswer404) {
    std::filesystem::create_directories(dir.path() / ".git");
    std::filesystem::create_directories(dir.path() / "sub/.git");
    // The storage itself accepts this path, as the helper expects it to, so the 404 answers below
    // come from the handlers and not from the disk.
    put_file(".git/config", "[core]\n");
    // The rows cover existing and missing files, a nested repository, other letter cases and
    // backslashes as separators. All get the same 404, so the answer does not reveal which of them
    // exist.
    for (std::string path : {".git/config", ".git/hooks/post-commit", "sub/.git/config",
                             ".GIT/config", "sub/.Git/HEAD", "a\\.git\\config"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path).status, 404);
        EXPECT_EQ(head(path).status, 404);
        EXPECT_EQ(put(path, "[core]\n\tfsmonitor = touch PWNED\n").status, 404);
        EXPECT_EQ(del(path).status, 404);
    }
    // Read directly from the disk, because a GET of this path would answer 404 whatever the file
    // holds.
    std::ifstream config(dir.path() / ".git/config");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(config), {}), "[core]\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub/.git/config"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".git/hooks"));
    // Only a whole path component counts as the repository folder; a name that merely begins with
    // the same letters is an ordinary file.
    EXPECT_EQ(put(".gitignore", "x").status, 200);
}

}  // namespace
}  // namespace tw::server::handlers::fs
