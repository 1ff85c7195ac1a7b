#include "desktop-services/http_server/revalidation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "server-common/revision.hpp"
#include "support/run_task.hpp"

namespace tw::desktop::http_server {
namespace {

using server::http::Handler;
using server::http::Request;
using server::http::Response;
using server::http::Task;

struct MatchCase {
    // Null stands for the tag itself, which is built at run time and so cannot be written in the
    // table.
    const char* header;
    bool hits;
};

// A hit needs the complete quoted tag. The weak prefix W/ is ignored, even when repeated, and "*"
// hits when it is the entire header apart from spaces. In "*, \"x\"" it is one entry of a list and
// does not hit.
TEST(IfNoneMatchHits, FollowsTheListRules) {
    const std::string tag = "\"" + std::string(64, 'a') + "\"";
    const MatchCase cases[] = {
        {"*", true},         {"  *  ", true},
        {"\"aaaa\"", false}, {nullptr, true},  // the tag itself
        {"W/", false},       {"\"x\", W/W/TAG , \"y\"", true},
        {"\"x\",TAG", true}, {"*, \"x\"", false},  // "*" only counts alone
        {"NOQUOTES", false},
    };
    for (const auto& c : cases) {
        std::string header = c.header ? c.header : tag;
        // The words TAG and NOQUOTES are placeholders, replaced here by the full tag and by its 64
        // letters without the quotes. The latter must miss, as the quotes belong to the tag.
        if (auto at = header.find("TAG"); at != std::string::npos) header.replace(at, 3, tag);
        if (auto at = header.find("NOQUOTES"); at != std::string::npos)
            header.replace(at, 8, tag.substr(1, 64));
        EXPECT_EQ(if_none_match_hits(header, tag), c.hits) << header;
    }
}

// An inner handler that answers `body` with the given status and
// Cache-Control, recording the conditional headers it was sent.
struct Inner {
    int status = 200;
    // No value means the answer has no Cache-Control header at all.
    std::optional<std::string> cache_control = "no-cache";
    std::string body = "console.log(1)";
    bool stream = false;
    // Whether a streamed answer announces its length, which decides if the wrapper reads and tags
    // it.
    bool stream_sized = true;
    bool stream_fails = false;
    // Overwritten on each call, so these two describe the latest request; no value means the
    // header did not arrive.
    std::optional<std::string> seen_if_none_match;
    std::optional<std::string> seen_if_modified_since;

    // The returned handler points back to this object, so the Inner has to outlive each call made
    // through it.
    Handler handler() {
        return [this](Request& request) -> Task<Response> {
            auto inm = request.headers.get("If-None-Match");
            seen_if_none_match = inm ? std::optional<std::string>(*inm) : std::nullopt;
            auto ims = request.headers.get("If-Modified-Since");
            seen_if_modified_since = ims ? std::optional<std::string>(*ims) : std::nullopt;
            Response response = Response::text(status, body, "text/javascript");
            if (cache_control) response.headers.set("Cache-Control", *cache_control);
            if (stream) {
                // Each call of the stream takes one piece off, so the list is shared and lives as
                // long as the stream function does. The default body splits into "con" and
                // "sole.log(1)". A body must have at least three characters, or substr(3) throws.
                auto pieces = std::make_shared<std::vector<std::string>>(
                    std::vector<std::string>{body.substr(0, 3), body.substr(3)});
                bool fails = stream_fails;
                response.stream = [pieces, fails]() -> Task<std::optional<std::string>> {
                    // Thrown at the first read, when status and headers have already been chosen
                    // by the handler.
                    if (fails) throw std::runtime_error("disk gone");
                    if (pieces->empty()) co_return std::nullopt;
                    std::string piece = pieces->front();
                    pieces->erase(pieces->begin());
                    co_return piece;
                };
                if (stream_sized) response.stream_size = body.size();
                // Leaves the stream as the sole source of the content.
                response.body.clear();
            }
            co_return response;
        };
    }
};

Response get(Inner& inner, std::string method, std::string target,
             std::optional<std::string> if_none_match = std::nullopt) {
    Request request = Request::make(std::move(method), std::move(target));
    if (if_none_match) request.headers.set("If-None-Match", *if_none_match);
    // Sent with each request, so a test can tell from the inner handler whether the wrapper
    // removed it.
    request.headers.set("If-Modified-Since", "Thu, 01 Jan 2026 00:00:00 GMT");
    // Kept in a variable until the task is done, because the handler is a coroutine lambda and its
    // captures live in this object.
    Handler next = inner.handler();
    return test::run_task(revalidate_client_assets(request, next));
}

std::string sha_tag(std::string_view body) { return "\"" + common::sha256_hex(body) + "\""; }

TEST(RevalidateClientAssets, TagsANoCacheAnswerAndAnswers304ToItsTag) {
    Inner inner;
    Response first = get(inner, "GET", "/.client/app.js");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, inner.body);
    ASSERT_TRUE(first.headers.get("ETag"));
    // 64 hex digits and two quotes.
    EXPECT_EQ(first.headers.get("ETag")->size(), 66u);
    EXPECT_EQ(*first.headers.get("ETag"), sha_tag(inner.body));
    // The inner handler always answers in full.
    EXPECT_EQ(inner.seen_if_none_match, std::nullopt);
    // Both conditions were removed on the way in. Otherwise the inner handler could answer 304
    // itself, and there would be no body to hash.
    EXPECT_EQ(inner.seen_if_modified_since, std::nullopt);

    const std::string tag(*first.headers.get("ETag"));
    // The exact tag, the wildcard, the weak form and a list with the tag in second place all have
    // to give the same 304.
    for (const std::string& header : {tag, std::string("*"), "W/" + tag, "\"other\", " + tag}) {
        Response again = get(inner, "GET", "/.client/app.js", header);
        EXPECT_EQ(again.status, 304) << header;
        EXPECT_TRUE(again.body.empty());
        EXPECT_FALSE(again.headers.contains("Content-Length"));
        EXPECT_EQ(again.headers.get("ETag"), first.headers.get("ETag"));
        EXPECT_EQ(again.headers.get("Cache-Control"), "no-cache");
    }
}

// Guards against a tag made from size or time: both bodies have nine characters, so only their
// content tells them apart.
TEST(RevalidateClientAssets, AnEqualLengthEditGetsANewTagAndTheNewBody) {
    Inner inner;
    inner.body = "version-1";
    const std::string old_tag = std::string(*get(inner, "GET", "/").headers.get("ETag"));
    inner.body = "version-2";  // same length, other content
    Response edited = get(inner, "GET", "/", old_tag);
    EXPECT_EQ(edited.status, 200);
    EXPECT_EQ(edited.body, "version-2");
    EXPECT_EQ(edited.headers.get("ETag"), sha_tag("version-2"));
    EXPECT_NE(edited.headers.get("ETag"), old_tag);
}

// Each row differs from a taggable request in one respect. "no-cache, private" is among them, so
// the header must be exactly "no-cache" to qualify.
TEST(RevalidateClientAssets, PassesOtherRequestsAndAnswersUntouched) {
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        int status = 200;
        std::optional<std::string> cache_control = "no-cache";
    };
    const Case cases[] = {
        {.name = "head", .method = "HEAD", .target = "/.client/app.js"},
        {.name = "file api", .method = "GET", .target = "/.fs/a.md"},
        {.name = "other dot path", .method = "GET", .target = "/.config"},
        {.name = "post", .method = "POST", .target = "/page"},
        {.name = "not found", .method = "GET", .target = "/page", .status = 404},
        {.name = "more directives",
         .method = "GET",
         .target = "/.client/app.js",
         .cache_control = "no-cache, private"},
        {.name = "immutable",
         .method = "GET",
         .target = "/.client/app-ABCDEFGH.js",
         .cache_control = "public, max-age=31536000, immutable"},
        {.name = "no cache control", .method = "GET", .target = "/page", .cache_control = {}},
    };
    for (const auto& c : cases) {
        Inner inner;
        inner.status = c.status;
        inner.cache_control = c.cache_control;
        // The tag that would match, so a row wrongly handled shows up as a 304 instead of its own
        // status.
        const std::string tag = sha_tag(inner.body);
        Response response = get(inner, c.method, c.target, tag);
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.body, inner.body) << c.name;
        EXPECT_FALSE(response.headers.contains("ETag")) << c.name;
        const std::string_view target = c.target;
        // The wrapper takes GET requests under /.client/ or outside "/.". For those the
        // conditional headers are not checked here, since it may remove them before it knows that
        // the answer does not qualify. For the rest they must arrive unchanged.
        const bool handled = std::string_view(c.method) == "GET" &&
                             (target.starts_with("/.client/") || !target.starts_with("/."));
        if (!handled) {
            EXPECT_EQ(inner.seen_if_none_match, tag) << c.name;
            EXPECT_TRUE(inner.seen_if_modified_since) << c.name;
        }
    }
}

TEST(RevalidateClientAssets, UnsafeIfNoneMatchCountsAsAbsent) {
    Inner inner;
    // The byte 0x80 makes the header unusable as a whole, so the client gets the full body.
    Response response = get(inner, "GET", "/.client/app.js", "\"\x80\", *");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, inner.body);
}

// A stream with a known size is read to the end and hashed, so it can give a 304. One without a
// size passes through with its stream intact and no tag. If reading fails, the answer becomes an
// empty 500 that keeps its Content-Type.
TEST(RevalidateClientAssets, StreamedBodies) {
    Inner sized;
    sized.stream = true;
    Response tagged = get(sized, "GET", "/.client/big.js", sha_tag(sized.body));
    EXPECT_EQ(tagged.status, 304);
    EXPECT_EQ(tagged.headers.get("ETag"), sha_tag(sized.body));

    Inner unsized;
    unsized.stream = true;
    unsized.stream_sized = false;
    Response passed = get(unsized, "GET", "/.client/big.js");
    EXPECT_EQ(passed.status, 200);
    EXPECT_FALSE(passed.headers.contains("ETag"));
    EXPECT_TRUE(passed.stream);

    Inner failing;
    failing.stream = true;
    failing.stream_fails = true;
    Response failed = get(failing, "GET", "/.client/big.js");
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(failed.body.empty());
    // The failed stream has to be gone as well, or sending the 500 would read from it again.
    EXPECT_FALSE(failed.stream);
    EXPECT_FALSE(failed.headers.contains("Content-Length"));
    EXPECT_EQ(failed.headers.get("Content-Type"), "text/javascript");
}

}  // namespace
}  // namespace tw::desktop::http_server
