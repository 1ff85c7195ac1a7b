/*
 * Runs the client bundle handler and its helper functions against a small bundle on disk and
 * spaces kept in memory. The fixture holds a mutable ServerState: a test first changes its fields
 * or the shared space, then get() copies the fields into a new shared state and runs the handler
 * to its end. A request therefore sees just the changes made before it. Pages are mostly judged by
 * the title and main element that between() cuts out of the answer. Caching rules, target encoding
 * and template filling are also tested by direct calls that need no state.
 */
#include "server/handlers/bundle.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-services/brisel_libraries.hpp"
#include "server-common/space/disk.hpp"
#include "server/auth/access.hpp"
#include "server/auth/authorizer.hpp"
#include "server/state.hpp"
#include "support/memory_space.hpp"
#include "support/run_task.hpp"

namespace tw::server::handlers::bundle {
namespace {

// TW_FIXTURES_DIR must be defined by the build as a string. Tests below compare files from this
// directory byte for byte, so editing a fixture means editing the expected bodies too.
const std::string kBundleDir = std::string(TW_FIXTURES_DIR) + "/bundle";

// Decides every request the same way.
class FixedAuthorizer : public auth::RequestAuthorizer {
  public:
    // The outcome is kept as a member and copied out on each call, so one instance can answer
    // several requests.
    explicit FixedAuthorizer(auth::AuthOutcome outcome) : outcome_(std::move(outcome)) {}
    auth::AuthOutcome authorize(const auth::AuthRequest&) const override { return outcome_; }

  private:
    auth::AuthOutcome outcome_;
};

// Gives level 0 to named and unnamed users alike. With it in place a granted caller sees a page
// only if the grant itself carries a level, which lets the tests tell the two sources apart.
class NoAccessPolicy : public auth::AccessPolicy {
  public:
    auth::AccessLevel level_for(const std::optional<std::string>&) const override { return 0; }
    bool runtime_allowed() const override { return false; }
};

// An empty level leaves the decision to the access policy: "ada" without a level gets a page under
// AuthorizedPolicy, while "eve" without one is sent to sign in under NoAccessPolicy.
std::shared_ptr<FixedAuthorizer> granting(std::optional<std::string> user,
                                          std::optional<auth::AccessLevel> level) {
    auth::AuthGrant grant;
    grant.user = std::move(user);
    grant.level = level;
    return std::make_shared<FixedAuthorizer>(auth::AuthOutcome::granted(grant));
}

std::shared_ptr<FixedAuthorizer> denying() {
    return std::make_shared<FixedAuthorizer>(auth::AuthOutcome::denied());
}

class Bundle : public ::testing::Test {
  protected:
    // Default member initializers run before this body, so the space already exists when it is
    // stored in the fields. No authorizer is set; tests that leave it so expect their pages with
    // 200.
    Bundle() {
        auto disk = common::space::DiskSpacePrimitives::create(kBundleDir, "");
        EXPECT_TRUE(disk);
        fields.bundle = *disk;
        fields.space = space;
        fields.boot_config.index_page = "index";
        fields.additional_head_html = "<script>globalThis.twRuntime = {headless:true};</script>";
    }

    // Copies the fields on every call, so a test may change them between two requests. Bundle and
    // space are shared pointers, so the copy still refers to the objects the test fills.
    http::Response get(const std::string& target,
                       std::optional<std::string> if_modified_since = std::nullopt) {
        http::Request request = http::Request::make("GET", target);
        if (if_modified_since) request.headers.set("If-Modified-Since", *if_modified_since);
        auto state = std::make_shared<const ServerState>(fields);
        return test::run_task(handle_client_bundle(state, request));
    }

    // The text between the markers of the fixture template.
    static std::string between(const std::string& body, const std::string& open,
                               const std::string& close) {
        // A missing opening marker gives a readable text instead of an exception, so the
        // comparison in the test fails with a clear message.
        auto begin = body.find(open);
        if (begin == std::string::npos) return "<missing " + open + ">";
        begin += open.size();
        // The closing marker is searched only after the opening one. For "<title>Start</title>"
        // begin is 7 and the close is found at 12, which gives five characters, "Start". Without a
        // closing marker the count is huge and substr cuts it to the rest of the body.
        return body.substr(begin, body.find(close, begin) - begin);
    }
    static std::string title(const http::Response& r) {
        return between(r.body, "<title>", "</title>");
    }
    static std::string content(const http::Response& r) {
        return between(r.body, "<main id=\"page\">", "</main>");
    }

    // Sets one of two switches. Rendering also needs ssr_suppressed to be off, as
    // RenderingNeedsBothSwitches shows.
    void enable_rendering() { fields.ssr_enabled = true; }

    // The same object as fields.space, so pages put here by a test reach the handler.
    std::shared_ptr<test::MemorySpace> space = std::make_shared<test::MemorySpace>();
    ServerState fields;
};

// A path counts as hashed when it ends in a hyphen, exactly eight upper-case letters or digits,
// and ".js". A wrong match would be costly, because a browser may reuse an immutable file for its
// whole max-age without asking again.
TEST(CacheControl, OnlyHashedScriptChunksAreImmutable) {
    struct Case {
        std::string path;
        std::string_view expected;
    };
    // Digits alone are enough for the hash, and nothing has to stand before the hyphen. An
    // underscore among the eight characters, or anything after ".js", rules the path out.
    const std::vector<Case> cases = {
        {".client/chunk-4F7QK2ZD.js", kImmutable},
        {"chunk-00000000.js", kImmutable},
        {"a-b-ZZZZ9999.js", kImmutable},          // the last '-' counts
        {".client/chunk-4f7qk2zd.js", kNoCache},  // lower case
        {".client/boot.js", kNoCache},            // no hyphen
        {".client/a-4F7QK2Z.js", kNoCache},       // seven characters
        {".client/a-4F7QK2ZDX.js", kNoCache},     // nine characters
        {".client/a-4F7QK2ZD.css", kNoCache},
        {".client/a-4F7QK2ZD.js.map", kNoCache},
        {"-4F7QK2ZD.js", kImmutable},
        {"a-4F7Q_2ZD.js", kNoCache},
        {"", kNoCache},
    };
    for (const auto& c : cases) EXPECT_EQ(cache_control_for(c.path), c.expected) << c.path;
}

// The slash stays readable, while '%' is encoded, so text that is already escaped gets escaped
// once more and survives one decoding.
TEST(EncodeFrom, EncodesControlsHighBytesAndThirteenCharacters) {
    EXPECT_EQ(encode_from("/Projects/Alpha"), "/Projects/Alpha");
    EXPECT_EQ(encode_from(" \"#%&+<=>?`{}"), "%20%22%23%25%26%2B%3C%3D%3E%3F%60%7B%7D");
    // The explicit length of 3 is needed because the constructor would otherwise stop at the
    // leading zero byte and test an empty string.
    EXPECT_EQ(encode_from(std::string("\x00\x1f\x7f", 3)), "%00%1F%7F");
    // Works on bytes, not characters: the letter is two bytes in UTF-8 and each gets its own
    // escape.
    EXPECT_EQ(encode_from("é"), "%C3%A9");
    EXPECT_EQ(encode_from("a-b_c.d~e!$'()*,;:@[]|\\^"), "a-b_c.d~e!$'()*,;:@[]|\\^");
}

TEST_F(Bundle, StaticFileCarriesTypeCachingAndDate) {
    http::Response r = get("/.client/chunk-4F7QK2ZD.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "export const chunk = 1;\n");
    EXPECT_EQ(r.headers.get("Content-Type"), "text/javascript");
    EXPECT_EQ(r.headers.get("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_TRUE(r.headers.get("Last-Modified"));
    // Without a tag, the Last-Modified date is what a client can send back to ask whether its copy
    // is current.
    EXPECT_FALSE(r.headers.contains("ETag"));

    // Each name misses the hash pattern in one way: lower case, no hyphen, seven characters. The
    // files are still served but must be checked again before reuse.
    for (const char* target :
         {"/.client/chunk-4f7qk2zd.js", "/.client/boot.js", "/.client/a-4F7QK2Z.js"}) {
        http::Response other = get(target);
        EXPECT_EQ(other.status, 200) << target;
        EXPECT_EQ(other.headers.get("Cache-Control"), "no-cache") << target;
    }
}

// The header is compared as text and not read as a date. A date far in the future would mean "not
// modified" if dates were ordered, yet it gets the full body, as does the right date with one
// blank added.
TEST_F(Bundle, NotModifiedOnlyForTheExactDateText) {
    http::Response first = get("/.client/main.css");
    // Ends the test here if the file is not served, since everything below depends on its date.
    ASSERT_EQ(first.status, 200);
    std::string date(*first.headers.get("Last-Modified"));

    http::Response again = get("/.client/main.css", date);
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.headers.get("Last-Modified"), date);
    EXPECT_EQ(again.headers.get("Cache-Control"), "no-cache");
    // A 304 has no body, so it names no type, but it repeats the date and the caching rule.
    EXPECT_FALSE(again.headers.contains("Content-Type"));

    for (std::string other : {std::string("Fri, 31 Dec 9999 23:59:59 GMT"), date + " ",
                              std::string("garbage"), std::string("\x01") + date}) {
        http::Response full = get("/.client/main.css", other);
        EXPECT_EQ(full.status, 200) << other;
        EXPECT_EQ(full.body, "body { margin: 0; }\n");
    }
}

// The authorizer refuses everyone, yet the file arrives: files of the bundle do not depend on
// access, unlike the pages in the sign-in tests below.
TEST_F(Bundle, StaticFilesAreServedToEveryCaller) {
    fields.authorizer = denying();
    http::Response r = get("/.client/boot.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "console.log(\"boot\");\n");
}

// The bundle has no file of this name, so the path falls through to the template. Rendering is
// off, which leaves the main element empty. The whole body is compared, so whitespace in the
// fixture template counts, and additional_head_html must arrive unescaped.
TEST_F(Bundle, PageIsTheRenderedTemplate) {
    http::Response r = get("/Projects/Alpha");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "text/html");
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache");
    EXPECT_EQ(
        r.body,
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta "
        "charset=\"utf-8\">\n<title>Tarnwick</title>\n"
        "<meta name=\"description\" content=\"\">\n"
        "<link rel=\"manifest\" href=\"/.client/manifest.json\">"
        "<script>globalThis.twRuntime = {headless:true};</script>\n</head>\n<body>\n"
        "<main id=\"page\"></main>\n<script src=\"/.client/boot.js\"></script>\n</body>\n</html>");
}

// The prefix holds a quote and angle brackets, which would end the href attribute early if they
// were inserted as they are.
TEST_F(Bundle, HostPrefixIsEscapedInTheTemplate) {
    fields.host_prefix = "/s\"<x>";
    http::Response r = get("/");
    EXPECT_NE(r.body.find("href=\"/s&#34;&lt;x&gt;/.client/manifest.json\""), std::string::npos)
        << r.body;
}

// This bundle has one file and no ".client/index.html". Pages, missing files and a path with ".."
// all get the same plain 404 without headers.
TEST_F(Bundle, WithoutTemplatePagesAre404WhileFilesAreServed) {
    auto bundle = std::make_shared<test::MemorySpace>();
    bundle->put(".client/app.js", "app");
    fields.bundle = bundle;
    for (const char* target : {"/", "/Projects/Alpha", "/.client/missing.js", "/../etc/passwd"}) {
        http::Response r = get(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "Not found");
        EXPECT_TRUE(r.headers.empty());
    }
    EXPECT_EQ(get("/.client/app.js").status, 200);

    // The template now exists but reading it fails. An I/O error is answered like a missing
    // template, not with a 500.
    bundle->put(".client/index.html", "x");
    bundle->fail_name(".client/index.html", common::SpaceError::io(common::IoError::custom(
                                                common::IoErrorKind::Other, "disk")));
    EXPECT_EQ(get("/Page").status, 404);
}

// A null bundle is a state the handler must cope with before it looks anything up.
TEST_F(Bundle, WithoutBundleStorageEveryPathIs404) {
    fields.bundle = nullptr;
    EXPECT_EQ(get("/x").status, 404);
}

TEST_F(Bundle, CallerWithoutAccessIsSentToSignIn) {
    struct Case {
        std::string name;
        std::string host_prefix;
        std::string target;
        int status;
        std::string location;
        std::string body;
    };
    // The target goes into "from" as it was sent, so "%20" becomes "%2520" and one decoding
    // restores it. '?' and '&' are encoded as well, otherwise "&b=2" would be read as a second
    // parameter of the sign-in address. The host prefix stands unencoded before "/.auth" but
    // encoded inside "from". Markdown paths get 401 with the bare sign-in address instead of a
    // redirect, and a query after ".md" does not change that.
    const std::vector<Case> cases = {
        {"page", "", "/Projects/Alpha", 302, "/.auth?from=/Projects/Alpha", ""},
        {"query", "", "/Projects/Alpha?a=1&b=2", 302, "/.auth?from=/Projects/Alpha%3Fa%3D1%26b%3D2",
         ""},
        {"escaped space", "", "/My%20Page", 302, "/.auth?from=/My%2520Page", ""},
        {"empty query", "", "/P?", 302, "/.auth?from=/P%3F", ""},
        {"prefix", "/sp ace", "/Projects/Alpha", 302, "/sp ace/.auth?from=/sp%20ace/Projects/Alpha",
         ""},
        {"markdown", "", "/Notes.md", 401, "/.auth", "Unauthorized"},
        {"markdown with prefix", "/p", "/Notes.md?x=1", 401, "/p/.auth", "Unauthorized"},
    };
    for (const auto& c : cases) {
        fields.authorizer = denying();
        fields.host_prefix = c.host_prefix;
        http::Response r = get(c.target);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.headers.get("Location"), c.location) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
}

TEST_F(Bundle, RootIsAnsweredEvenToACallerWithoutAccessAndNotRendered) {
    // Rendering is switched on so that the empty content below results from the missing access and
    // not from the switch.
    enable_rendering();
    space->put("index.md", "# Secret\n");
    for (auto authorizer :
         {std::shared_ptr<auth::RequestAuthorizer>(denying()),
          std::shared_ptr<auth::RequestAuthorizer>(granting("eve", std::nullopt))}) {
        fields.authorizer = authorizer;
        fields.access_policy = std::make_shared<NoAccessPolicy>();
        // A doubled slash counts as the root too. Both must show the bare template and none of the
        // text of index.md.
        for (const char* target : {"/", "//"}) {
            http::Response r = get(target);
            EXPECT_EQ(r.status, 200) << target;
            EXPECT_EQ(title(r), "Tarnwick");
            EXPECT_EQ(content(r), "");
        }
        // The same page asked for by name is not the root, so it leads to sign-in.
        EXPECT_EQ(get("/index").status, 302);
    }
}

// Either source is enough. Level 1 in the grant wins although the policy says 0, and a grant
// without a level falls back to the policy.
TEST_F(Bundle, GrantedLevelOrPolicyLetsTheCallerSeePages) {
    fields.authorizer = granting(std::nullopt, 1);
    fields.access_policy = std::make_shared<NoAccessPolicy>();
    EXPECT_EQ(get("/Projects/Alpha").status, 200);
    fields.authorizer = granting("ada", std::nullopt);
    fields.access_policy = std::make_shared<auth::AuthorizedPolicy>();
    EXPECT_EQ(get("/Projects/Alpha").status, 200);
}

TEST_F(Bundle, RenderingRendersTheIndexPageForTheRoot) {
    enable_rendering();
    // The root maps to this page, read from "Home/Start.md", and the title is the last part of its
    // name, "Start". The link [[Alpha]] is found by its last part as well and points to
    // "/Projects/Alpha".
    fields.boot_config.index_page = "Home/Start";
    space->put("Home/Start.md", "# Hello {#top}\n\nSee [[Alpha]] & <b>bold</b>.\n");
    space->put("Projects/Alpha.md", "alpha");
    http::Response r = get("/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(title(r), "Start");
    EXPECT_EQ(content(r),
              "<h1 id=\"top\">Hello</h1>\n<p>See <a href=\"/Projects/Alpha\">Alpha</a> &amp; "
              "<b>bold</b>.</p>\n");
}

TEST_F(Bundle, RenderingOfPathsAndTheirTitles) {
    enable_rendering();
    fields.host_prefix = "/p";
    space->put("Projects/My Plan.md", "Link to [[Other]] and [[Missing]].\n");
    space->put("Projects/Other.md", "");
    space->put("Empty.md", "");
    struct Case {
        std::string target;
        std::string title;
        std::string content;
    };
    // Targets are decoded before the lookup, so "My%20Plan" finds "My Plan.md". A resolved link
    // gets the host prefix, while an unresolved one keeps the bare name as its href. A page that
    // does not exist is still a 200 with its title and empty content.
    const std::vector<Case> cases = {
        {"/Projects/My%20Plan", "My Plan",
         "<p>Link to <a href=\"/p/Projects/Other\">Other</a> and <a "
         "href=\"Missing\">Missing</a>.</p>\n"},
        {"/Projects/Alpha", "Alpha", ""},  // no such page
        {"/Empty", "Empty", ""},
        {"/Solo", "Solo", ""},
        {"/A%3Cb%3E", "A&lt;b&gt;", ""},  // the title is escaped
    };
    for (const auto& c : cases) {
        http::Response r = get(c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(title(r), c.title) << c.target;
        EXPECT_EQ(content(r), c.content) << c.target;
    }
}

// A failed listing must not fail the page: index.md is still read and rendered. Other.md exists,
// but its link comes out like one to a missing page.
TEST_F(Bundle, UnreadableListingLeavesWikiLinksUnresolved) {
    enable_rendering();
    space->put("index.md", "[[Other]]\n");
    space->put("Other.md", "");
    space->fail_listing(
        common::SpaceError::io(common::IoError::custom(common::IoErrorKind::Other, "down")));
    EXPECT_EQ(content(get("/")), "<p><a href=\"Other\">Other</a></p>\n");
}

TEST_F(Bundle, RenderingNeedsBothSwitches) {
    space->put("index.md", "# Home\n");
    // The three combinations other than enabled and not suppressed, which is the one that renders.
    for (auto [enabled, suppressed] :
         {std::pair{false, false}, std::pair{true, true}, std::pair{false, true}}) {
        fields.ssr_enabled = enabled;
        fields.ssr_suppressed = suppressed;
        http::Response r = get("/");
        EXPECT_EQ(title(r), "Tarnwick");
        EXPECT_EQ(content(r), "");
    }
}

TEST_F(Bundle, TemplateThatDoesNotParseIsAnsweredAsItIs) {
    auto bundle = std::make_shared<test::MemorySpace>();
    // The expression is never closed, so the template cannot be parsed. The trailing byte is not
    // valid UTF-8 and comes back as the replacement character, EF BF BD, which keeps the body
    // valid text.
    bundle->put(".client/index.html", "<title>{{ title </title>\xff");
    fields.bundle = bundle;
    http::Response r = get("/Page");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "text/html");
    EXPECT_EQ(r.body, "<title>{{ title </title>\xEF\xBF\xBD");
}

// The same content is inserted twice, escaped by default and raw only with the safe filter. The
// description is empty, hence the two bars side by side.
TEST(TemplateIndexHtml, ValuesArePlainTextUnlessMarkedSafe) {
    EXPECT_EQ(template_index_html("{{ title }}|{{ content }}|{{ content|safe }}|{{ description }}|"
                                  "{{ additional_head_html|safe }}|{{ host_prefix }}",
                                  "/x", "A&B", "<s>", "<p>hi</p>"),
              "A&amp;B|&lt;p&gt;hi&lt;/p&gt;|<p>hi</p>||<s>|/x");
}

// The desktop composition: the library pages are the bundle, there is no
// ".client/index.html", and rendering is off.
TEST_F(Bundle, DesktopCompositionServesLibraryPagesAndNothingElse) {
    fields.bundle = std::make_shared<desktop::BriselLibraries>(true, "");
    // Takes the first library path, so the list must not be empty.
    std::string page(desktop::brisel_libraries::paths().front());
    http::Response r = get("/" + page);
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_EQ(r.headers.get("Content-Type"), "text/markdown");
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache");
    EXPECT_FALSE(r.body.empty());

    // Even the root is a 404 here, because there is no template to answer it with.
    for (const char* target : {"/", "/Projects/Alpha", "/.client/boot.js"}) {
        http::Response missing = get(target);
        EXPECT_EQ(missing.status, 404) << target;
        EXPECT_EQ(missing.body, "Not found");
    }
}

}  // namespace
}  // namespace tw::server::handlers::bundle
