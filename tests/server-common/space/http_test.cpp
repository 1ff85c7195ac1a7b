// The remote space client against a scripted loopback server: names in URLs,
// status texts, metadata headers, ranges, reconcile answers, the re-login
// after a 401, and the form sign-in with its redirect rule.
#include "server-common/space/http.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "server-common/revision.hpp"
#include "support/scripted_http_server.hpp"

namespace tw::common::space {
namespace {

using test::RecordedRequest;
using test::ScriptedHttpServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kHash = sha256_hex("hello");

std::string ok(const Headers& headers = {}, std::string_view body = {}) {
    return ScriptedHttpServer::response(200, "OK", headers, body);
}

template <class T>
SpaceResult<void> outcome(const SpaceResult<T>& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

// Captures every log line (all levels) while it lives.
class LogCapture {
  public:
    LogCapture() : previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>(
            "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_));
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    std::string text() const { return stream_.str(); }

  private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::logger> previous_;
};

// ---- Names, statuses and cookie names ----------------------------------------

TEST(EncodePageUri, EncodesEveryByteButLettersAndDigitsAndKeepsEmptySegments) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"notes/My page.md", "notes/My%20page%2Emd"},
        {"café.md", "caf%C3%A9%2Emd"},
        {"a-b_c~d.e", "a%2Db%5Fc%7Ed%2Ee"},
        {"a//b/", "a//b/"},
        {"/lead", "/lead"},
        {"100%+?#&=.md", "100%25%2B%3F%23%26%3D%2Emd"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(http::encode_page_uri(c.name), c.expected) << c.name;
}

TEST(StatusText, StandardPhraseOrUnknown) {
    EXPECT_EQ(http::status_text(200), "200 OK");
    EXPECT_EQ(http::status_text(204), "204 No Content");
    EXPECT_EQ(http::status_text(403), "403 Forbidden");
    EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
    EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

TEST(Slug, KeepsUnicodeLettersDigitsAndUnderscore) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"localhost:3000", "localhost_3000"},
        {"/team", "_team"},
        {"127.0.0.1:8080", "127_0_0_1_8080"},
        {"a_b-c", "a_b_c"},
        {"équipe/日本", "équipe_日本"},
        {"x\xff"
         "y",
         "x_y"},
        {"a\xe2\x80\x94"
         "b",
         "a_b"},  // one '_' for a three-byte dash
    };
    for (const auto& c : cases) EXPECT_EQ(http::slug(c.text), c.expected) << c.text;
}

TEST(AuthCookieHeader, NamesFollowTheNormalisedHostPortAndPath) {
    struct Case {
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:3000", "auth_127_0_0_1_3000=T"},
        {"http://127.0.0.1:3000/", "auth_127_0_0_1_3000=T"},
        {"http://127.0.0.1:3000/team/", "auth_127_0_0_1_3000_team=T; auth_127_0_0_1_3000=T"},
        {"http://Notes.Example.COM:80/", "auth_notes_example_com=T"},
        {"https://notes.example.com:443", "auth_notes_example_com=T"},
        {"https://notes.example.com:80", "auth_notes_example_com_80=T"},
        {"HTTP://user:secret@host:8080/a/b", "auth_host_8080_a_b=T; auth_host_8080=T"},
        {"http://host/a/./b/../c", "auth_host_a_c=T; auth_host=T"},
        {"http://host:/x", "auth_host_x=T; auth_host=T"},
        {"http://[::1]:9000", "auth____1__9000=T"},
        {"not a url", "auth_=T"},
        {"http://host:99999", "auth_=T"},
        {"http://", "auth_=T"},
        {"", "auth_=T"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::auth_cookie_header(c.url, "T"), c.expected) << c.url;
}

// ---- Requests as sent ----------------------------------------------------------

TEST(HttpSpaceRequests, WriteSendsMetadataPreconditionAndClientHeaders) {
    ScriptedHttpServer server([](const RecordedRequest&) {
        return ok({{"X-Permission", "rw"}, {"ETag", "\"sha256:" + kHash + "\""}});
    });
    auto remote =
        HttpSpacePrimitives::create(server.url() + "/.fs//", AuthCredential::bearer("tok"))
            ->with_client_headers("", "sync");
    FileMeta meta{.name = "x",
                  .created = 5,
                  .lastModified = 7,
                  .contentType = "text/markdown",
                  .size = 1,
                  .perm = "rw"};

    auto created = remote->write_file_conditional("notes/a b.md", "hello", meta,
                                                  WritePrecondition::if_none_match());
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->hash, kHash);
    EXPECT_EQ(created->meta.perm, "rw");
    auto replaced = remote->write_file_conditional("c.md", "", std::nullopt,
                                                   WritePrecondition::if_match(kHash));
    ASSERT_TRUE(replaced) << replaced.error().message();

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& first = requests[0];
    EXPECT_EQ(first.method, "PUT");
    EXPECT_EQ(first.target, "/.fs/notes/a%20b%2Emd");
    EXPECT_EQ(first.body, "hello");
    EXPECT_EQ(first.header("X-Sync-Mode"), "true");
    EXPECT_EQ(first.header("Authorization"), "Bearer tok");
    EXPECT_EQ(first.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(first.header("X-Created"), "5");
    EXPECT_EQ(first.header("X-Last-Modified"), "7");
    EXPECT_EQ(first.header("X-Perm"), "rw");
    EXPECT_EQ(first.header("X-Permission"), std::nullopt);
    EXPECT_EQ(first.header("X-Client-Id"), "");
    EXPECT_EQ(first.header("X-Source"), "sync");
    EXPECT_EQ(first.header("If-None-Match"), "*");
    EXPECT_EQ(first.header("If-Match"), std::nullopt);
    EXPECT_EQ(first.header("Expect"), std::nullopt);
    const auto& second = requests[1];
    EXPECT_EQ(second.header("If-Match"), "\"sha256:" + kHash + "\"");
    EXPECT_EQ(second.header("X-Created"), std::nullopt);
    EXPECT_EQ(second.header("Content-Length"), "0");
}

TEST(HttpSpaceRequests, EachOperationUsesItsMethodTargetAndHeaders) {
    ScriptedHttpServer server([](const RecordedRequest& request) {
        if (request.method == "POST") {
            return ok(
                {},
                R"({"status":"applied","revision":{"algorithm":"sha256","hash":"h","size":1,"lastModified":2},"text":"t"})");
        }
        if (request.target == "/.fs/") return ok({}, "[]");
        return ok();
    });
    auto remote = HttpSpacePrimitives::create(server.url() + "/.fs",
                                              AuthCredential::cookie("auth_x=abc; auth_y=abc"));
    ASSERT_TRUE(remote->fetch_file_list());
    ASSERT_TRUE(remote->get_file_meta("a.md"));
    ASSERT_TRUE(remote->read_file("a.md"));
    ASSERT_TRUE(remote->delete_file_conditional("a.md", kHash));
    ASSERT_TRUE(remote->delete_file(""));
    ASSERT_TRUE(remote->reconcile("a.md", ReconcileRequest{"b", "bt", "p", "pt", std::nullopt}));

    struct Expected {
        std::string method;
        std::string target;
        std::string header;
        std::optional<std::string> value;
    };
    const Expected expected[] = {
        {"GET", "/.fs/", "X-Get-Meta", std::nullopt},
        {"GET", "/.fs/a%2Emd", "X-Get-Meta", "true"},
        {"GET", "/.fs/a%2Emd", "Accept", "application/octet-stream"},
        {"DELETE", "/.fs/a%2Emd", "If-Match", "\"sha256:" + kHash + "\""},
        {"DELETE", "/.fs/", "If-Match", std::nullopt},
        {"POST", "/.fs/a%2Emd", "Content-Type", "application/json"},
    };
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), std::size(expected));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].method, expected[i].method);
        EXPECT_EQ(requests[i].target, expected[i].target);
        EXPECT_EQ(requests[i].header(expected[i].header), expected[i].value);
        EXPECT_EQ(requests[i].header("Cookie"), "auth_x=abc; auth_y=abc");
        EXPECT_EQ(requests[i].header("Authorization"), std::nullopt);
        EXPECT_EQ(requests[i].header("X-Sync-Mode"), "true");
        EXPECT_EQ(requests[i].header("X-Client-Id"), std::nullopt);
    }
    EXPECT_EQ(requests[5].body,
              R"({"baseHash":"b","baseText":"bt","proposedHash":"p","proposedText":"pt"})");
}

TEST(HttpSpaceRequests, HeaderValueWithLineBreakIsRefusedUnsentAndUnshown) {
    ScriptedHttpServer server([](const RecordedRequest&) { return ok(); });
    auto remote = HttpSpacePrimitives::create(server.url() + "/.fs",
                                              AuthCredential::bearer("sec\r\nX-Evil: 1"));
    auto meta = remote->get_file_meta("a.md");
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().kind(), SpaceError::Kind::WriteError);
    EXPECT_EQ(meta.error().message(),
              "Could not write file: invalid value for header Authorization");
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpSpaceRequests, LoggedUrlHidesUserInformation) {
    ScriptedHttpServer server([](const RecordedRequest&) { return ok(); });
    const std::string base =
        "http://ann:pw-secret-2@127.0.0.1:" + std::to_string(server.port()) + "/.fs";
    auto remote = HttpSpacePrimitives::create(base, std::nullopt);
    LogCapture logs;
    ASSERT_TRUE(remote->get_file_meta("a.md"));
    EXPECT_NE(logs.text().find("[http] GET http://[redacted]@127.0.0.1:"), std::string::npos)
        << logs.text();
    EXPECT_EQ(logs.text().find("pw-secret-2"), std::string::npos) << logs.text();
}

// ---- Answers -------------------------------------------------------------------

TEST(HttpSpaceAnswers, MetadataHeadersAndTheirDefaults) {
    struct Case {
        const char* name;
        Headers headers;
        FileMeta expected;
    };
    const Case cases[] = {
        {"all present",
         {{"X-Created", "1"},
          {"X-Last-Modified", "-2"},
          {"Content-Type", "text/markdown"},
          {"X-Content-Length", "+3"},
          {"X-Permission", "rw"}},
         {"a.md", 1, -2, "text/markdown", 3, "rw"}},
        {"nothing", {}, {"a.md", 0, 0, "application/octet-stream", 0, "ro"}},
        {"unusable numbers",
         {{"X-Created", "12x"},
          {"X-Last-Modified", "-"},
          {"X-Content-Length", "99999999999999999999"}},
         {"a.md", 0, 0, "application/octet-stream", 0, "ro"}},
        {"X-Content-Type wins",
         {{"Content-Type", "text/plain"}, {"X-Content-Type", "image/png"}},
         {"a.md", 0, 0, "image/png", 0, "ro"}},
        {"empty X-Content-Type kept",
         {{"Content-Type", "text/plain"}, {"X-Content-Type", ""}},
         {"a.md", 0, 0, "", 0, "ro"}},
        {"non-ASCII X-Content-Type",
         {{"Content-Type", "text/plain"}, {"X-Content-Type", "t\xc3\xa9xt"}},
         {"a.md", 0, 0, "application/octet-stream", 0, "ro"}},
        {"bad X-Content-Length hides Content-Length",
         {{"X-Content-Length", "abc"}},
         {"a.md", 0, 0, "application/octet-stream", 0, "ro"}},
        {"empty permission kept",
         {{"X-Permission", ""}},
         {"a.md", 0, 0, "application/octet-stream", 0, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server([&](const RecordedRequest&) { return ok(c.headers); });
        auto meta =
            HttpSpacePrimitives::create(server.url() + "/.fs", std::nullopt)->get_file_meta("a.md");
        ASSERT_TRUE(meta) << meta.error().message();
        EXPECT_EQ(*meta, c.expected);
    }
}

TEST(HttpSpaceAnswers, SizeFallsBackToContentLength) {
    ScriptedHttpServer server([](const RecordedRequest&) { return ok({}, "12345"); });
    auto file = HttpSpacePrimitives::create(server.url() + "/.fs", std::nullopt)->read_file("a");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->data, "12345");
    EXPECT_EQ(file->meta.size, 5);
}

TEST(HttpSpaceAnswers, HashOnlyFromAStrongVisibleEntityTag) {
    struct Case {
        std::string etag;
        std::optional<std::string> hash;
    };
    const Case cases[] = {
        {"\"sha256:" + kHash + "\"", kHash},
        {"W/\"sha256:" + kHash + "\"", std::nullopt},
        {"\"sha256:\xc3\xa9\"", std::nullopt},
        {"\"md5:abc\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.etag);
        ScriptedHttpServer server([&](const RecordedRequest&) {
            return ok({{"ETag", c.etag}}, "hello");
        });
        auto file = HttpSpacePrimitives::create(server.url() + "/.fs", std::nullopt)
                        ->read_file_with_hash("a");
        ASSERT_TRUE(file) << file.error().message();
        EXPECT_EQ(file->hash, c.hash);
    }
}

// Odd statuses and reason phrases: the error shows the code's standard
// phrase, never the server's.
TEST(HttpSpaceAnswers, StatusRuleOfEveryOperation) {
    struct Case {
        int status;
        const char* reason;
        SpaceError::Kind kind;
        const char* text;  // "{op}" stands for the operation's name
    };
    const Case cases[] = {
        {403, "Go Away", SpaceError::Kind::ReadOnly, "Read-only: {op} refused: 403 Forbidden"},
        {404, "Nope", SpaceError::Kind::NotFound, "Not found"},
        {412, "Changed", SpaceError::Kind::PreconditionFailed, "Precondition failed"},
        {500, "Custom Oops", SpaceError::Kind::WriteError,
         "Could not write file: {op} failed: 500 Internal Server Error"},
        {599, "Whatever", SpaceError::Kind::WriteError,
         "Could not write file: {op} failed: 599 <unknown status code>"},
        {307, "Temporary Redirect", SpaceError::Kind::WriteError,
         "Could not write file: {op} failed: 307 Temporary Redirect"},
        {401, "Who", SpaceError::Kind::Unauthorized, "Unauthorized"},
    };
    using Call = std::function<SpaceResult<void>(HttpSpacePrimitives&)>;
    const std::pair<const char*, Call> operations[] = {
        {"fetch_file_list", [](auto& r) { return outcome(r.fetch_file_list()); }},
        {"get_file_meta", [](auto& r) { return outcome(r.get_file_meta("a")); }},
        {"read_file_with_hash", [](auto& r) { return outcome(r.read_file("a")); }},
        {"read_file_range", [](auto& r) { return outcome(r.read_file_range("a", 0, 1)); }},
        {"write_file_conditional",
         [](auto& r) { return outcome(r.write_file("a", "x", std::nullopt)); }},
        {"delete_file_conditional", [](auto& r) { return r.delete_file("a"); }},
    };
    for (const auto& c : cases) {
        ScriptedHttpServer server([&](const RecordedRequest&) {
            return ScriptedHttpServer::response(
                c.status, c.reason, {{"Location", "http://127.0.0.1:1/"}}, "server text");
        });
        auto remote = HttpSpacePrimitives::create(server.url() + "/.fs", std::nullopt);
        for (const auto& [op, call] : operations) {
            SCOPED_TRACE(std::to_string(c.status) + " " + op);
            auto result = call(*remote);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), c.kind);
            std::string expected = c.text;
            if (auto at = expected.find("{op}"); at != std::string::npos)
                expected.replace(at, 4, op);
            EXPECT_EQ(result.error().message(), expected);
        }
        // One request per operation: nothing is retried or followed.
        EXPECT_EQ(server.requests().size(), std::size(operations));
    }
}

TEST(HttpSpaceAnswers, ListThatIsNotAFileListIsAWriteError) {
    for (std::string body : {"not json", "{}", R"([{"name":"a"}])", R"([{"name":"a"},])"}) {
        SCOPED_TRACE(body);
        ScriptedHttpServer server([&](const RecordedRequest&) { return ok({}, body); });
        auto list =
            HttpSpacePrimitives::create(server.url() + "/.fs", std::nullopt)->fetch_file_list();
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().kind(), SpaceError::Kind::WriteError);
    }
}

TEST(HttpSpaceAnswers, TransportFailureIsAWriteErrorWithoutRetry) {
    std::string url;
    {
        ScriptedHttpServer closed([](const RecordedRequest&) { return ok(); });
        url = closed.url();
    }
    auto remote =
        HttpSpacePrimitives::create_with_reauth(url + "/.fs", std::nullopt, url, "u", "p");
    auto meta = remote->get_file_meta("a");
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().kind(), SpaceError::Kind::WriteError);
    EXPECT_FALSE(meta.error().detail().empty());

    ScriptedHttpServer silent([](const RecordedRequest&) { return std::string(); });
    auto dropped = HttpSpacePrimitives::create(silent.url() + "/.fs", std::nullopt)->read_file("a");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), SpaceError::Kind::WriteError);
    EXPECT_EQ(silent.requests().size(), 1u);
}

// ---- Ranges --------------------------------------------------------------------

TEST(HttpSpaceRange, EmptyOrOverflowingRangeFailsWithoutARequest) {
    ScriptedHttpServer server([](const RecordedRequest&) { return ok(); });
    auto remote = HttpSpacePrimitives::create(server.url() + "/.fs", std::nullopt);
    const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
        {0, 0}, {UINT64_MAX, 1}, {1, UINT64_MAX}};
    for (auto [offset, length] : ranges) {
        auto read = remote->read_file_range("n.md", offset, length);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), range_read_error("n.md"));
        EXPECT_EQ(read.error().message(), "IO error: could not read requested range from n.md");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpSpaceRange, AnswersToARangeRequest) {
    const std::string missing =
        "Could not write file: read_file_range failed: missing or invalid X-Content-Length for "
        "r.bin";
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::uint64_t length;
        std::string answer;
        std::string range;          // the Range header sent
        std::optional<Bytes> data;  // success
        std::int64_t size = 0;      // of the metadata, on success
        std::string error = {};     // message, on failure
    };
    auto partial = [](Headers headers, std::string_view body,
                      std::optional<std::size_t> declared = std::nullopt) {
        return ScriptedHttpServer::response(206, "Partial Content", headers, body, declared);
    };
    const Case cases[] = {
        {.name = "whole size in metadata",
         .offset = 10,
         .length = 5,
         .answer = partial({{"X-Content-Length", "100"}, {"X-Permission", "rw"}}, "abcde"),
         .range = "bytes=10-14",
         .data = "abcde",
         .size = 100},
        {.name = "empty range past offset",
         .offset = 5,
         .length = 0,
         .answer = partial({{"X-Content-Length", "+7"}}, ""),
         .range = "bytes=5-4",
         .data = "",
         .size = 7},
        {.name = "no X-Content-Length",
         .offset = 0,
         .length = 3,
         .answer = partial({}, "abc"),
         .range = "bytes=0-2",
         .data = std::nullopt,
         .size = 0,
         .error = missing},
        {.name = "negative X-Content-Length",
         .offset = 0,
         .length = 3,
         .answer = partial({{"X-Content-Length", "-1"}}, "abc"),
         .range = "bytes=0-2",
         .data = std::nullopt,
         .size = 0,
         .error = missing},
        {.name = "text X-Content-Length",
         .offset = 0,
         .length = 3,
         .answer = partial({{"X-Content-Length", "abc"}}, "abc"),
         .range = "bytes=0-2",
         .data = std::nullopt,
         .size = 0,
         .error = missing},
        {.name = "short body",
         .offset = 0,
         .length = 5,
         .answer = partial({{"X-Content-Length", "3"}}, "abc"),
         .range = "bytes=0-4",
         .data = std::nullopt,
         .size = 0,
         .error = "IO error: could not read requested range from r.bin"},
        {.name = "long body",
         .offset = 0,
         .length = 2,
         .answer = partial({{"X-Content-Length", "3"}}, "abc"),
         .range = "bytes=0-1",
         .data = std::nullopt,
         .size = 0,
         .error = "IO error: could not read requested range from r.bin"},
        {.name = "whole file instead of a range",
         .offset = 0,
         .length = 2,
         .answer = ok({}, "abc"),
         .range = "bytes=0-1",
         .data = std::nullopt,
         .size = 0,
         .error = "Could not write file: read_file_range failed: expected 206, got 200 OK"},
        {.name = "range not satisfiable",
         .offset = 9,
         .length = 1,
         .answer = ScriptedHttpServer::response(416, "Bad Range"),
         .range = "bytes=9-9",
         .data = std::nullopt,
         .size = 0,
         .error = "Could not write file: read_file_range failed: 416 Range Not Satisfiable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server([&](const RecordedRequest&) { return c.answer; });
        auto read = HttpSpacePrimitives::create(server.url() + "/.fs", std::nullopt)
                        ->read_file_range("r.bin", c.offset, c.length);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].header("Range"), c.range);
        EXPECT_EQ(server.requests()[0].header("Accept"), "application/octet-stream");
        if (c.data) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(read->data, *c.data);
            EXPECT_EQ(read->meta.size, c.size);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), c.error);
        }
    }
}

TEST(HttpSpaceRange, BodyCutShortByTheServerIsATransportError) {
    ScriptedHttpServer server([](const RecordedRequest&) {
        return ScriptedHttpServer::response(206, "Partial Content", {{"X-Content-Length", "9"}},
                                            "abc", 5);
    });
    auto read = HttpSpacePrimitives::create(server.url() + "/.fs", std::nullopt)
                    ->read_file_range("r", 0, 5);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), SpaceError::Kind::WriteError);
}

// ---- Reconcile -----------------------------------------------------------------

TEST(HttpSpaceReconcile, StatusesOfTheAnswer) {
    const std::string applied =
        R"({"status":"merged","revision":{"algorithm":"sha256","hash":"h","size":3,"lastModified":4},"text":"abc"})";
    struct Case {
        int status;
        std::string body;
        std::optional<SpaceError::Kind> kind;  // absent: success
        std::string message = {};
        bool response = false;  // success with an answer (else without)
    };
    const Case cases[] = {
        {200, applied, std::nullopt, "", true},
        {404, "", std::nullopt},
        {405, "", std::nullopt},
        {409, "Path is not eligible", SpaceError::Kind::ReconcileIneligible,
         "Reconcile ineligible"},
        {413, "", SpaceError::Kind::ReconcileIneligible, "Reconcile ineligible"},
        {204, "", SpaceError::Kind::WriteError,
         "Could not write file: reconcile returned unexpected status: 204 No Content"},
        {403, "", SpaceError::Kind::ReadOnly, "Read-only: reconcile refused: 403 Forbidden"},
        {412, "", SpaceError::Kind::PreconditionFailed, "Precondition failed"},
        {401, "", SpaceError::Kind::Unauthorized, "Unauthorized"},
        {500, "", SpaceError::Kind::WriteError,
         "Could not write file: reconcile failed: 500 Internal Server Error"},
        {200, "{\"status\":\"nope\"}", SpaceError::Kind::WriteError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        ScriptedHttpServer server([&](const RecordedRequest&) {
            return ScriptedHttpServer::response(c.status, "Odd Phrase", {}, c.body);
        });
        auto result = HttpSpacePrimitives::create(server.url() + "/.fs", std::nullopt)
                          ->reconcile("a.md", ReconcileRequest{"b", "x", "p", "y", "sync"});
        if (!c.kind) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(result->has_value(), c.response);
            if (c.response) {
                EXPECT_EQ((*result)->text, "abc");
            }
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), *c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(result.error().message(), c.message);
        }
    }
}

TEST(HttpSpaceReconcile, TextThatIsNotUtf8IsRefusedUnsent) {
    ScriptedHttpServer server([](const RecordedRequest&) { return ok(); });
    auto result = HttpSpacePrimitives::create(server.url() + "/.fs", std::nullopt)
                      ->reconcile("a.md", ReconcileRequest{"b", "\xff", "p", "y", std::nullopt});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SpaceError::Kind::WriteError);
    EXPECT_TRUE(server.requests().empty());
}

// ---- Re-login after a 401 ------------------------------------------------------

// A server whose files answer 401 unless the request carries the cookie of
// the token its sign-in hands out.
struct SignInServer {
    enum class Mode { Accept, RejectSignIn, AlwaysUnauthorized };

    explicit SignInServer(Mode mode)
        : server([this, mode](const RecordedRequest& request) {
              if (request.target == "/.auth") {
                  if (mode == Mode::RejectSignIn)
                      return ScriptedHttpServer::response(403, "Forbidden");
                  return ok({{"Set-Cookie", "other=1; Path=/"},
                             {"Set-Cookie", "auth_a=tok-123; Path=/; HttpOnly"}},
                            R"({"status":"ok"})");
              }
              const auto expected = "auth_127_0_0_1_" + std::to_string(server.port()) + "=tok-123";
              if (mode == Mode::Accept && request.header("Cookie") == expected) {
                  return ok({{"X-Permission", "rw"}}, "content");
              }
              return ScriptedHttpServer::response(401, "Unauthorized");
          }) {}

    int count(std::string_view target) const {
        int n = 0;
        for (const auto& request : server.requests()) n += request.target == target ? 1 : 0;
        return n;
    }

    ScriptedHttpServer server;
};

TEST(HttpSpaceReLogin, OneSignInAndOneRebuiltRequestAfterA401) {
    struct Case {
        const char* name;
        SignInServer::Mode mode;
        bool with_reauth;
        bool succeeds;
        int file_requests;
        int sign_ins;
    };
    const Case cases[] = {
        {"no re-login record", SignInServer::Mode::Accept, false, false, 1, 0},
        {"sign-in succeeds", SignInServer::Mode::Accept, true, true, 2, 1},
        {"second 401", SignInServer::Mode::AlwaysUnauthorized, true, false, 2, 1},
        {"sign-in refused", SignInServer::Mode::RejectSignIn, true, false, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignInServer fake(c.mode);
        const std::string url = fake.server.url();
        auto remote =
            c.with_reauth
                ? HttpSpacePrimitives::create_with_reauth(url + "/.fs",
                                                          AuthCredential::bearer("old-bearer-9"),
                                                          url + "//", "ann", "pw-secret-1")
                : HttpSpacePrimitives::create(url + "/.fs", AuthCredential::bearer("old-bearer-9"));
        LogCapture logs;
        auto file = remote->read_file("a.md");
        EXPECT_EQ(fake.count("/.fs/a%2Emd"), c.file_requests);
        EXPECT_EQ(fake.count("/.auth"), c.sign_ins);
        if (c.succeeds) {
            ASSERT_TRUE(file) << file.error().message();
            EXPECT_EQ(file->data, "content");
            auto requests = fake.server.requests();
            EXPECT_EQ(requests.front().header("Authorization"), "Bearer old-bearer-9");
            EXPECT_EQ(requests.back().header("Authorization"), std::nullopt);
            EXPECT_NE(logs.text().find("[http] Re-authentication successful"), std::string::npos);
        } else {
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error().kind(), SpaceError::Kind::Unauthorized);
        }
        EXPECT_EQ(logs.text().find("tok-123"), std::string::npos) << logs.text();
        EXPECT_EQ(logs.text().find("pw-secret-1"), std::string::npos) << logs.text();
        EXPECT_EQ(logs.text().find("old-bearer-9"), std::string::npos) << logs.text();
    }
}

TEST(HttpSpaceReLogin, NewCookieStaysForLaterRequestsAndIsLoggedByNameOnly) {
    SignInServer fake(SignInServer::Mode::Accept);
    const std::string url = fake.server.url();
    auto remote =
        HttpSpacePrimitives::create_with_reauth(url + "/.fs", std::nullopt, url, "ann", "pw");
    ASSERT_TRUE(remote->read_file("a.md"));
    LogCapture logs;
    ASSERT_TRUE(remote->read_file("a.md"));
    EXPECT_EQ(fake.count("/.auth"), 1);
    const std::string name = "auth_127_0_0_1_" + std::to_string(fake.server.port());
    EXPECT_NE(logs.text().find("[http] Sending Cookie header: " + name + "=<jwt>"),
              std::string::npos)
        << logs.text();
    EXPECT_EQ(logs.text().find("tok-123"), std::string::npos);
}

TEST(HttpSpaceReLogin, ReconcileSignsInAgainToo) {
    SignInServer fake(SignInServer::Mode::AlwaysUnauthorized);
    const std::string url = fake.server.url();
    auto remote =
        HttpSpacePrimitives::create_with_reauth(url + "/.fs", std::nullopt, url, "ann", "pw");
    auto result = remote->reconcile("a.md", ReconcileRequest{"b", "x", "p", "y", std::nullopt});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SpaceError::Kind::Unauthorized);
    EXPECT_EQ(fake.count("/.fs/a%2Emd"), 2);
    EXPECT_EQ(fake.count("/.auth"), 1);
}

// ---- Sign-in -------------------------------------------------------------------

TEST(AuthenticateBlocking, AnswersOfTheSignInForm) {
    struct Case {
        const char* name;
        std::string answer;
        std::expected<std::string, std::string> expected;
    };
    auto cookie = [](std::string value) {
        return std::pair<std::string, std::string>{"Set-Cookie", std::move(value)};
    };
    const Case cases[] = {
        {"first auth cookie",
         ok({cookie("session=x"), cookie("auth_bad"), cookie("auth_h=T1; Path=/"),
             cookie("auth_h_p=T2")}),
         "T1"},
        {"value with '='", ok({cookie("auth_h=a=b; HttpOnly")}), "a=b"},
        {"non-ASCII cookie skipped", ok({cookie("auth_h=\xc3\xa9"), cookie("auth_k=T3")}), "T3"},
        {"no auth cookie", ok({cookie("session=x")}),
         std::unexpected("No auth cookie in response")},
        {"JSON error wins over cookie",
         ok({cookie("auth_h=T")}, R"({"status":"error","error":"Invalid credentials"})"),
         std::unexpected("Invalid credentials")},
        {"JSON error without text", ok({cookie("auth_h=T")}, R"({"status":"error","error":7})"),
         std::unexpected("Authentication failed")},
        {"JSON ok", ok({cookie("auth_h=T")}, R"({"status":"ok"})"), "T"},
        {"not JSON", ok({cookie("auth_h=T")}, "<html>"), "T"},
        {"server's phrase not shown",
         ScriptedHttpServer::response(401, "Bad Password For ann", {cookie("auth_h=T")}),
         std::unexpected("Auth failed: 401 Unauthorized")},
        {"unknown status", ScriptedHttpServer::response(299, "Fine"),
         std::unexpected("No auth cookie in response")},
        {"unknown failure", ScriptedHttpServer::response(599, "Eh"),
         std::unexpected("Auth failed: 599 <unknown status code>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server([&](const RecordedRequest&) { return c.answer; });
        EXPECT_EQ(http::authenticate_blocking(server.url(), "ann", "pw"), c.expected);
    }
}

TEST(AuthenticateBlocking, FormFieldsArriveByteForByte) {
    ScriptedHttpServer server([](const RecordedRequest&) {
        return ok({{"Set-Cookie", "auth_a=T"}});
    });
    ASSERT_TRUE(http::authenticate_blocking(server.url(), "ann b", "p&w=x+y é"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/.auth");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].body, "username=ann%20b&password=p%26w%3Dx%2By%20%C3%A9");
}

TEST(AuthenticateBlocking, NoAnswerIsARequestFailure) {
    std::string url;
    {
        ScriptedHttpServer closed([](const RecordedRequest&) { return ok(); });
        url = closed.url();
    }
    auto token = http::authenticate_blocking(url, "ann", "secret-pw");
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().starts_with("Auth request failed: ")) << token.error();
    EXPECT_EQ(token.error().find("secret-pw"), std::string::npos);
}

// The form carries the password: a redirect is followed only to the same
// scheme, host and port.
TEST(AuthenticateBlocking, RedirectsStayWithinTheOrigin) {
    ScriptedHttpServer elsewhere([](const RecordedRequest&) {
        return ok({{"Set-Cookie", "auth_x=STOLEN"}});
    });
    const std::string other_port = elsewhere.url() + "/.auth";
    struct Case {
        const char* name;
        int status;
        std::string location;  // "{self}" stands for the server's own URL
        std::expected<std::string, std::string> expected;
        std::string followed_method;  // empty: not followed
        bool body_kept = false;
    };
    const Case cases[] = {
        {"307 to another port", 307, other_port,
         std::unexpected("Auth failed: 307 Temporary Redirect"), ""},
        {"308 to another host name", 308, "http://localhost:{port}/next",
         std::unexpected("Auth failed: 308 Permanent Redirect"), ""},
        {"307 to https", 307, "https://127.0.0.1:{port}/next",
         std::unexpected("Auth failed: 307 Temporary Redirect"), ""},
        {"307 within the origin keeps the form", 307, "/next", "OK1", "POST", true},
        {"308 to the explicit same origin", 308, "{self}/next", "OK1", "POST", true},
        {"303 within the origin becomes GET", 303, "/next", "OK1", "GET", false},
        {"302 within the origin becomes GET", 302, "/next", "OK1", "GET", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = 0;
        ScriptedHttpServer server([&](const RecordedRequest& request) {
            if (request.target == "/next") return ok({{"Set-Cookie", "auth_a=OK1"}});
            std::string location = c.location;
            if (auto at = location.find("{port}"); at != std::string::npos)
                location.replace(at, 6, std::to_string(port));
            if (auto at = location.find("{self}"); at != std::string::npos) {
                location.replace(at, 6, "http://127.0.0.1:" + std::to_string(port));
            }
            return ScriptedHttpServer::response(c.status, "Moved", {{"Location", location}});
        });
        port = server.port();
        LogCapture logs;
        EXPECT_EQ(http::authenticate_blocking(server.url(), "ann", "secret-pw"), c.expected);
        auto requests = server.requests();
        if (c.followed_method.empty()) {
            EXPECT_EQ(requests.size(), 1u);
        } else {
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[1].method, c.followed_method);
            EXPECT_EQ(requests[1].body.find("password=secret%2Dpw") != std::string::npos,
                      c.body_kept);
        }
        EXPECT_EQ(logs.text().find("secret-pw"), std::string::npos);
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(AuthenticateBlocking, EndlessRedirectsEnd) {
    ScriptedHttpServer server([](const RecordedRequest&) {
        return ScriptedHttpServer::response(307, "Again", {{"Location", "/.auth"}});
    });
    EXPECT_EQ(http::authenticate_blocking(server.url(), "ann", "pw"),
              std::unexpected("Auth request failed: too many redirects"));
    EXPECT_EQ(server.requests().size(), 11u);
}

}  // namespace
}  // namespace tw::common::space
