/*
 * Sends requests through the revisions middleware of a synced space and checks who answers: the
 * scripted remote, the git history in the space's own folder, or the handler behind the
 * middleware. The fixture shares one proxy object with the application state, so a test steers the
 * outcome by changing that object's mode, credential, address or fallback flag, or the remote's
 * prepared answer, before it sends. Results are read from both sides: the response that came back
 * and the requests the remote recorded. A remote 404 for history raises the fallback flag; the
 * local history tests either provoke that or set the flag themselves.
 */
#include "desktop-services/http_server/revisions_proxy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop-services/app_builder.hpp"
#include "server/fs_guard.hpp"
#include "support/git_repo.hpp"
#include "support/proxy_fixture.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::http_server::revisions_proxy {
namespace {

using namespace std::chrono_literals;
using server::http::Request;
using server::http::Response;
using test::RecordedRequest;
using test::ScriptedHttpServer;

// A synced space whose remote answers 200 "R" to every request; requests the
// middleware passes on reach an inner handler that answers 200 "inner".
class RevisionsProxyTest : public test::ProxyFixture {
  protected:
    // The base builds `remote_` and `app_` first, then the default initialisers create `folder_`
    // and `proxy_`, so this body can tie the four together.
    RevisionsProxyTest()
        : ProxyFixture(&middleware, "inner",
                       ScriptedHttpServer::response(200, "OK", {{"Content-Type", "x/y"}}, "R"),
                       {.timeout = 10s}) {
        proxy_->credential = common::space::AuthCredential::bearer("stored-token");
        proxy_->base_url = remote_.url();
        proxy_->space_folder = folder_.path();
        // Unmanaged lets the local history be read but not written: with it, LocalHistoryTest
        // lists commits and has a snapshot refused with 409.
        proxy_->mode = common::RevisionsMode::Unmanaged;
        proxy_->guard = std::make_shared<server::FsGuard>();
        // The state holds the same object as `proxy_`, so whatever a test changes through `proxy_`
        // later reaches the middleware without a second assignment.
        app_->revisions_proxy = proxy_;
    }

    Response get(std::string target) { return call(Request::make("GET", std::move(target))); }

    test::TempDir folder_;
    std::shared_ptr<RevisionsProxy> proxy_ = std::make_shared<RevisionsProxy>();
};

// `decoded` without a value means the path must be refused. That differs from a present empty
// string: the raw path "" is accepted and decodes to "".
struct PathCase {
    const char* raw;
    std::optional<std::string> decoded;
};

// The check must see the decoded text: `a%2F..%2Fb` shows no separator until %2F becomes a slash,
// and then reads `a/../b`. Empty segments are refused like dot segments, hence `a//b`, `a/` and
// `/a`. A backslash is refused raw or as %5C, even in `a\` where no dots follow. `%zz` is no valid
// escape and stays as written, and a plus stays a plus, because form decoding does not apply to
// paths. `%FF` yields a byte that UTF-8 does not allow.
TEST(DecodeAndValidate, RefusesTraversalInEveryEncoding) {
    const PathCase cases[] = {
        {"", ""},
        {"Notes.md", "Notes.md"},
        {"dir/My%20Page.md", "dir/My Page.md"},
        {"a%2Fb", "a/b"},
        {"a+b%zz", "a+b%zz"},
        {"a/../b", std::nullopt},
        {"a//b", std::nullopt},
        {"a/", std::nullopt},
        {"/a", std::nullopt},
        {"./a", std::nullopt},
        {"a%2F..%2Fb", std::nullopt},
        {"%2e%2e/etc", std::nullopt},
        {"%2E%2E", std::nullopt},
        {"a\\..\\b", std::nullopt},
        {"a%5C..%5Cb", std::nullopt},
        {"a\\", std::nullopt},
        {"%FF.md", std::nullopt},
    };
    for (const PathCase& row : cases)
        EXPECT_EQ(decode_and_validate(row.raw), row.decoded) << row.raw;
}

// The defaults describe an authorised request answered with 200, so a row spells out just where it
// departs from that.
struct RouteCase {
    const char* name;
    std::string method;
    std::string target;
    bool authorised = true;
    int status = 200;
    bool passed_on = false;
    // The request line the remote sees; empty when it sees none.
    std::string remote = "";
};

class RevisionsProxyRoutes : public RevisionsProxyTest,
                             public ::testing::WithParamInterface<RouteCase> {};

// Status, pass-on flag and remote traffic are checked together. A refusal row leaves `passed_on`
// false and `remote` empty, which proves that the request was stopped before it reached either
// destination.
TEST_P(RevisionsProxyRoutes, DecidesWhereTheRequestGoes) {
    const RouteCase& row = GetParam();
    const Response response = call(Request::make(row.method, row.target), row.authorised);
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(passed_on_, row.passed_on);
    const auto seen = remote_.requests();
    if (row.remote.empty()) {
        EXPECT_TRUE(seen.empty());
    } else {
        // This has to be an ASSERT: the next line indexes the first recorded request and would
        // read past the end if there were none.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method + " " + seen[0].target, row.remote);
    }
    // Refusals carry no body. A 502 is exempt because the proxy puts the reason for the failure
    // there.
    if (response.status >= 400 && response.status != 502) {
        EXPECT_TRUE(response.body.empty());
    }
}

// The prefix counts only with its slash, so `/.revisions` and `/.revisionsfoo` pass on. A page
// path is decoded, checked and encoded afresh: `My%20Page.md` becomes `My Page.md` and leaves as
// `My%20Page%2Emd`, with the dot escaped. Control paths such as `_sync` and `_conflicts/...` keep
// their punctuation, and the query is copied byte for byte. In `%C3%28` the first byte needs a
// continuation byte, which 28 is not, so it is refused as bad UTF-8. The last row pairs a bad path
// with a missing credential and expects 401, which fixes the order: authorisation comes before
// path validation.
INSTANTIATE_TEST_SUITE_P(
    Paths, RevisionsProxyRoutes,
    ::testing::Values(
        RouteCase{.name = "BarePrefixPassesOn",
                  .method = "GET",
                  .target = "/.revisions",
                  .passed_on = true},
        RouteCase{.name = "LongerNamePassesOn",
                  .method = "GET",
                  .target = "/.revisionsfoo",
                  .passed_on = true},
        RouteCase{.name = "SpaceLog",
                  .method = "GET",
                  .target = "/.revisions/",
                  .remote = "GET /.revisions/"},
        RouteCase{.name = "QueryKeptAsSent",
                  .method = "GET",
                  .target = "/.revisions/?limit=5&q=a+b%20c",
                  .remote = "GET /.revisions/?limit=5&q=a+b%20c"},
        RouteCase{.name = "PageReEncoded",
                  .method = "GET",
                  .target = "/.revisions/My%20Page.md",
                  .remote = "GET /.revisions/My%20Page%2Emd"},
        RouteCase{.name = "ControlKeepsUnderscore",
                  .method = "GET",
                  .target = "/.revisions/_sync",
                  .remote = "GET /.revisions/_sync"},
        RouteCase{.name = "ConflictSideKeepsPunctuation",
                  .method = "GET",
                  .target = "/.revisions/_conflicts/a-b.c~d_e/local",
                  .remote = "GET /.revisions/_conflicts/a-b.c~d_e/local"},
        RouteCase{.name = "Snapshot",
                  .method = "POST",
                  .target = "/.revisions/",
                  .remote = "POST /.revisions/"},
        RouteCase{.name = "DotDot", .method = "GET", .target = "/.revisions/a/../b", .status = 400},
        RouteCase{.name = "EncodedDotDot",
                  .method = "GET",
                  .target = "/.revisions/a%2F..%2Fb",
                  .status = 400},
        RouteCase{.name = "Backslashes",
                  .method = "GET",
                  .target = "/.revisions/a%5C..%5Cb",
                  .status = 400},
        RouteCase{
            .name = "DoubleSlash", .method = "GET", .target = "/.revisions/a//b", .status = 400},
        RouteCase{
            .name = "NotUtf8", .method = "GET", .target = "/.revisions/%C3%28", .status = 400},
        RouteCase{.name = "PutSync", .method = "PUT", .target = "/.revisions/_sync", .status = 405},
        RouteCase{
            .name = "PostPage", .method = "POST", .target = "/.revisions/Notes", .status = 405},
        RouteCase{.name = "PostConflictSide",
                  .method = "POST",
                  .target = "/.revisions/_conflicts/a/b",
                  .status = 405},
        RouteCase{.name = "DeleteLog", .method = "DELETE", .target = "/.revisions/", .status = 405},
        RouteCase{.name = "Unauthorised",
                  .method = "GET",
                  .target = "/.revisions/",
                  .authorised = false,
                  .status = 401},
        RouteCase{.name = "UnauthorisedBeforePathCheck",
                  .method = "GET",
                  .target = "/.revisions/a/../b",
                  .authorised = false,
                  .status = 401}),
    [](const auto& info) { return std::string(info.param.name); });

// A null proxy turns the middleware into a plain pass-through, even for a path it would otherwise
// claim.
TEST_F(RevisionsProxyTest, SpaceWithoutProxyPassesHistoryOn) {
    app_->revisions_proxy = nullptr;
    EXPECT_EQ(get("/.revisions/Notes").body, "inner");
    EXPECT_TRUE(remote_.requests().empty());
}

// Headers are filtered by an allow list in both directions. Two worthless ones are planted on each
// side, a cookie and an unknown name, to show that anything unlisted is dropped.
TEST_F(RevisionsProxyTest, OnlyAllowedHeadersCrossEitherWay) {
    answer_ = ScriptedHttpServer::response(200, "OK",
                                           {{"Content-Type", "application/json"},
                                            {"ETag", "\"e1\""},
                                            {"Content-Disposition", "attachment"},
                                            {"Cache-Control", "no-store"},
                                            {"Set-Cookie", "remote=1"},
                                            {"X-Remote-Only", "1"}},
                                           "{}");
    Request request = Request::make("POST", "/.revisions/_conflicts/c1", R"({"keep":"local"})");
    request.headers.add("Content-Type", "application/json");
    request.headers.add("If-Match", "\"m\"");
    request.headers.add("If-None-Match", "\"n\"");
    // This cookie belongs to the local server. The remote must see the stored bearer token as its
    // credential and nothing of the caller's own.
    request.headers.add("Cookie", "tw-auth-1=local");
    request.headers.add("X-Client-Only", "1");
    const Response response = call(std::move(request));

    const auto seen = remote_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"keep":"local"})");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer stored-token");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("If-Match"), "\"m\"");
    EXPECT_EQ(seen[0].header("If-None-Match"), "\"n\"");
    EXPECT_FALSE(seen[0].header("Cookie"));
    EXPECT_FALSE(seen[0].header("X-Client-Only"));

    EXPECT_EQ(response.status, 200);
    // Comparing the complete list of names, in order, also catches an extra header, which separate
    // lookups would miss.
    std::vector<std::string> names;
    for (const auto& [name, value] : response.headers.fields()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "etag", "content-disposition",
                                               "cache-control"}));
    EXPECT_EQ(response.headers.get("etag"), "\"e1\"");
}

// `status` is what the caller gets for `remote_status`; the two differ where the proxy translates
// the answer.
struct RelayCase {
    const char* name;
    int remote_status;
    std::vector<std::pair<std::string, std::string>> remote_headers;
    int status;
    std::string content_type;
    // True where the answer must carry a Content-Security-Policy header.
    bool sandboxed = false;
};

class RevisionsProxyRelay : public RevisionsProxyTest,
                            public ::testing::WithParamInterface<RelayCase> {};

// The body is relayed unchanged in all rows, including the one whose status is rewritten.
TEST_P(RevisionsProxyRelay, RelaysStatusTypeAndBody) {
    const RelayCase& row = GetParam();
    answer_ = ScriptedHttpServer::response(row.remote_status, "X", row.remote_headers, "remote");
    const Response response = get("/.revisions/Notes.md");
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.headers.get("Content-Type"), row.content_type);
    EXPECT_EQ(response.body, "remote");
    EXPECT_EQ(response.headers.contains("Content-Security-Policy"), row.sandboxed);
}

// A remote 401 becomes 502, since a 401 from this server means that the caller's own credential
// failed, as the route table shows. A missing type is filled in as `application/octet-stream`,
// while a 409 keeps its status because it is a meaningful answer. Of these types `text/html` alone
// gets the policy header: an old revision is served from the local origin, where its scripts could
// otherwise run.
INSTANTIATE_TEST_SUITE_P(
    Answers, RevisionsProxyRelay,
    ::testing::Values(
        RelayCase{
            "RemoteUnauthorisedIs502", 401, {{"Content-Type", "text/plain"}}, 502, "text/plain"},
        RelayCase{"NoContentTypeIsOctetStream", 200, {}, 200, "application/octet-stream"},
        RelayCase{
            "ConflictKept", 409, {{"Content-Type", "application/json"}}, 409, "application/json"},
        RelayCase{"OldHtmlRevisionSandboxed",
                  200,
                  {{"Content-Type", "text/html"}},
                  200,
                  "text/html",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// Both sides of the boundary are tried: one byte over is refused with 413 before the remote is
// contacted, and exactly the limit arrives whole.
TEST_F(RevisionsProxyTest, ForwardedBodyIsLimitedTo2MiB) {
    const Response over =
        call(Request::make("POST", "/.revisions/_sync", std::string(kMaxForwardedBody + 1, 'x')));
    EXPECT_EQ(over.status, 413);
    EXPECT_TRUE(remote_.requests().empty());

    const Response at_limit =
        call(Request::make("POST", "/.revisions/_sync", std::string(kMaxForwardedBody, 'x')));
    EXPECT_EQ(at_limit.status, 200);
    // One recorded request in total confirms that the oversized one did not arrive late either.
    ASSERT_EQ(remote_.requests().size(), 1u);
    EXPECT_EQ(remote_.requests()[0].body.size(), kMaxForwardedBody);
}

// The host is the same and just the port differs, yet that already makes it another origin. The
// redirect is followed and its body relayed, but the stored credential stays behind.
TEST_F(RevisionsProxyTest, RedirectToAnotherPortArrivesWithoutTheCredential) {
    ScriptedHttpServer elsewhere([](const RecordedRequest&) {
        return ScriptedHttpServer::response(200, "OK", {{"Content-Type", "application/json"}},
                                            "{\"commits\":[]}");
    });
    // The second server must be running before this answer is built, because its port is part of
    // the Location value.
    answer_ = ScriptedHttpServer::response(307, "Moved", {{"Location", elsewhere.url() + "/h"}});
    // With a cookie credential the test covers the Cookie header, where the fixture's default
    // would have used Authorization.
    proxy_->credential = common::space::AuthCredential::cookie("auth_remote=secret");
    const Response response = get("/.revisions/");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"commits\":[]}");
    ASSERT_EQ(remote_.requests().size(), 1u);
    EXPECT_EQ(remote_.requests()[0].header("Cookie"), "auth_remote=secret");
    const auto arrived = elsewhere.requests();
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].target, "/h");
    // Both forms of credential are checked, so sending the secret on under the other header would
    // fail as well.
    EXPECT_FALSE(arrived[0].header("Cookie"));
    EXPECT_FALSE(arrived[0].header("Authorization"));
}

// The remote's answer is bounded too: 4096 bytes against a limit of 1024 give a 502 whose text
// names the limit, not a truncated 200.
TEST_F(RevisionsProxyTest, RemoteAnswerOverTheSizeLimitIs502) {
    // Replacing the fixture's client keeps the test small; the default limit would need a far
    // larger body.
    client_ = RemoteClient({.max_body = 1024});
    answer_ = ScriptedHttpServer::response(200, "OK", {}, std::string(4096, 'x'));
    const Response response = get("/.revisions/big.bin?rev=" + std::string(40, 'a'));
    EXPECT_EQ(response.status, 502);
    EXPECT_EQ(response.body, "revisions proxy error: the remote answer is larger than 1024 bytes");
}

// A failed connection says nothing about whether the remote has history. The fallback flag must
// therefore stay down, unlike after a 404, so that a later request tries the remote again.
TEST_F(RevisionsProxyTest, UnreachableRemoteIs502WithTheReason) {
    // Port 1 on the loopback address normally has no listener, so the connection is refused at
    // once and the test need not wait for the timeout.
    proxy_->base_url = "http://127.0.0.1:1";
    const Response response = get("/.revisions/");
    EXPECT_EQ(response.status, 502);
    EXPECT_TRUE(response.body.starts_with("revisions proxy error: ")) << response.body;
    EXPECT_FALSE(proxy_->fallback.load());
}

// A space folder with a history of three commits, made with git itself.
class LocalHistoryTest : public RevisionsProxyTest {
  protected:
    // `Notes.md` changes in the first two commits and `Other.md` in the third, so the log of the
    // space has three entries and the log of `Notes.md` two.
    LocalHistoryTest() : repo_(folder_.path()) {
        repo_.write("Notes.md", "one\n");
        first_ = repo_.commit_all("First");
        repo_.write("Notes.md", "two\n");
        repo_.commit_all("Second");
        repo_.write("Other.md", "other\n");
        repo_.commit_all("Third");
    }

    // Collects the commit messages in the order of the answer. The log of the space lists them
    // under `commits` and the log of a file under `revisions`; one of the two keys must be
    // present, so call this on a successful history answer.
    static std::vector<std::string> messages(const Response& response) {
        std::vector<std::string> out;
        const auto json = nlohmann::json::parse(response.body);
        const auto& list = json.contains("commits") ? json["commits"] : json["revisions"];
        for (const auto& entry : list) out.push_back(entry["message"]);
        return out;
    }

    // Declared before `repo_` so that it is constructed first and is in place when the builder
    // runs git.
    test::GitIsolation isolation_;
    test::RepoBuilder repo_;
    std::string first_;
};

// The first 404 costs one remote request, after which history is read from the folder. The request
// counts tell the sources apart: still 1 after the file log, then 2 once conflicts are asked for,
// since those have no local substitute.
TEST_F(LocalHistoryTest, RemoteWithoutHistoryTurnsToTheLocalOneForGood) {
    answer_ = ScriptedHttpServer::response(404, "Not Found", {}, "no such route");
    const Response log = get("/.revisions/");
    // Stops here on a failure, because `messages` would otherwise parse a body that may not be
    // JSON.
    ASSERT_EQ(log.status, 200) << log.body;
    EXPECT_EQ(log.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(messages(log), (std::vector<std::string>{"Third", "Second", "First"}));
    EXPECT_TRUE(proxy_->fallback.load());
    EXPECT_EQ(remote_.requests().size(), 1u);

    const Response file = get("/.revisions/Notes.md");
    EXPECT_EQ(messages(file), (std::vector<std::string>{"Second", "First"}));
    EXPECT_EQ(remote_.requests().size(), 1u);  // no remote call

    // Conflicts and sync stay the remote's, its 404 relayed.
    const Response conflicts = get("/.revisions/_conflicts");
    EXPECT_EQ(conflicts.status, 404);
    EXPECT_EQ(conflicts.body, "no such route");
    ASSERT_EQ(remote_.requests().size(), 2u);
    EXPECT_EQ(remote_.requests()[1].target, "/.revisions/_conflicts");
}

// A row with an empty `content_type` expects that header to be absent, and one with neither
// messages nor body expects an empty answer.
struct ReadCase {
    const char* name;
    std::string target;  // "{first}" stands for the first commit
    int status;
    std::string content_type;
    // The messages of a JSON answer, or the body of any other.
    std::vector<std::string> messages = {};
    std::string body = "";
};

class LocalHistoryReads : public LocalHistoryTest,
                          public ::testing::WithParamInterface<ReadCase> {};

// Runs with the fallback already raised, so the local reader answers from the first request and
// the remote must stay silent.
TEST_P(LocalHistoryReads, ChooseTheReadByPathAndQuery) {
    const ReadCase& row = GetParam();
    proxy_->fallback = true;
    std::string target = row.target;
    // The hash is known only after the commits are made, while the rows are built earlier, hence
    // the placeholder. 7 is the length of `{first}`.
    if (auto at = target.find("{first}"); at != std::string::npos) target.replace(at, 7, first_);
    const Response response = get(target);
    EXPECT_EQ(response.status, row.status) << response.body;
    EXPECT_EQ(response.headers.get("Content-Type").value_or(""), row.content_type);
    if (row.content_type == "application/json") {
        EXPECT_EQ(messages(response), row.messages);
    } else if (!row.body.empty()) {
        // A substring is enough here, because a diff also contains header lines around the `+one`
        // that matters.
        EXPECT_NE(response.body.find(row.body), std::string::npos) << response.body;
    } else {
        EXPECT_TRUE(response.body.empty());
    }
    EXPECT_TRUE(remote_.requests().empty());
}

// Newest first, the order in which the log is returned.
const std::vector<std::string> kAll{"Third", "Second", "First"};

// Limits are forgiving: 0 is raised to 1, `+2` reads as 2, and `abc` falls back to the default. Of
// a repeated key the last value counts. `Seco%6Ed` decodes to `Second` before the search.
// `parent=1` on the first commit finds no earlier commit and gives 404, while `parent=yes` does
// not count as true and reads the commit itself. A revision of 39 digits and one of 40 that
// matches no commit both end in an empty 404. The `.git` folder is refused by path, although the
// revision is real.
INSTANTIATE_TEST_SUITE_P(
    Queries, LocalHistoryReads,
    ::testing::Values(
        ReadCase{"LimitZeroReadsOne", "/.revisions/?limit=0", 200, "application/json", {"Third"}},
        ReadCase{
            "LimitWithPlus", "/.revisions/?limit=+2", 200, "application/json", {"Third", "Second"}},
        ReadCase{"LimitNotANumber", "/.revisions/?limit=abc", 200, "application/json", kAll},
        ReadCase{"LimitOverMaximum", "/.revisions/?limit=500", 200, "application/json", kAll},
        ReadCase{"LastKeyWins",
                 "/.revisions/?limit=1&limit=2",
                 200,
                 "application/json",
                 {"Third", "Second"}},
        ReadCase{"SearchDecoded", "/.revisions/?q=Seco%6Ed", 200, "application/json", {"Second"}},
        ReadCase{"RevIgnoredForTheLog", "/.revisions/?rev=nothex", 200, "application/json", kAll},
        ReadCase{
            "FileAtRevision", "/.revisions/Notes.md?rev={first}", 200, "text/markdown", {}, "one"},
        ReadCase{"ParentOfFirstHasNoFile", "/.revisions/Notes.md?rev={first}&parent=1", 404, ""},
        ReadCase{"ParentYesIsFalse",
                 "/.revisions/Notes.md?rev={first}&parent=yes",
                 200,
                 "text/markdown",
                 {},
                 "one"},
        ReadCase{"DiffAtRevision",
                 "/.revisions/Notes.md?rev={first}&format=diff",
                 200,
                 "text/plain; charset=utf-8",
                 {},
                 "+one"},
        ReadCase{"ShortRev",
                 "/.revisions/Notes.md?rev=0123456789012345678901234567890123456789"
                 "&format=diff",
                 404, ""},
        ReadCase{"Rev39Digits", "/.revisions/Notes.md?rev=012345678901234567890123456789012345678",
                 404, ""},
        ReadCase{"NoWorkingChange", "/.revisions/Notes.md?format=diff", 404, ""},
        ReadCase{"GitFolderRefused",
                 "/.revisions/.git/config?rev={first}",
                 404,
                 "text/plain; charset=utf-8",
                 {},
                 "invalid path"}),
    [](const auto& info) { return std::string(info.param.name); });

// A POST to the log path asks for a snapshot. In Unmanaged mode the local history belongs to the
// user, so the answer is 409 and no commit is made on their behalf.
TEST_F(LocalHistoryTest, SnapshotOfAnUnmanagedHistoryIsRefused) {
    proxy_->fallback = true;
    const Response response = call(Request::make("POST", "/.revisions/"));
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.body, "revisions are not managed for this space");
}

// With the fallback raised and the mode Disabled there is no source left, and the 404 carries JSON
// that tells this apart from a missing file.
TEST_F(RevisionsProxyTest, NoLocalHistoryAnswersDisabled) {
    proxy_->fallback = true;
    proxy_->mode = common::RevisionsMode::Disabled;
    const Response response = get("/.revisions/");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, R"({"error":"revisions disabled"})");
}

}  // namespace
}  // namespace tw::desktop::http_server::revisions_proxy
