/*
 * Resolves a request path against the bundle first and the space second: the handler works out the
 * caller's level, tries the bundle file, then the template, then refuses or renders, and the first
 * step that has an answer ends the request. Storage reads pass through one helper that turns an
 * absent storage, a failed read and an unfinished task into the same empty result, so a storage
 * fault looks like a missing file. The raw path names the bundle file and the redirect target,
 * while the decoded path names the page. The coroutines share ownership of the state but hold the
 * request by reference, so it must outlive the task.
 */
#include "server/handlers/bundle.hpp"

#include <spdlog/spdlog.h>

#include <optional>
#include <utility>

#include "server-common/unicode.hpp"
#include "server/async/blocking.hpp"
#include "server/auth/access.hpp"
#include "server/auth/authorizer.hpp"
#include "server/handlers/handlers.hpp"
#include "server/ssr.hpp"
#include "server/state.hpp"
#include "server/template.hpp"

namespace tw::server::handlers::bundle {

namespace {

constexpr std::string_view kTemplateName = ".client/index.html";
constexpr std::string_view kDefaultTitle = "Tarnwick";

// The caller's access level, decided as the access-control middleware does;
// 0 for a denied caller.
auth::AccessLevel caller_level(const ServerState& state, const http::Request& request) {
    // Without an authorizer there is no sign-in to pass, so everyone gets write access.
    if (!state.authorizer) return auth::kWriteAccess;
    auth::AuthOutcome outcome = state.authorizer->authorize(auth::AuthRequest::from(request));
    if (outcome.is_denied()) return 0;
    const auth::AuthGrant& grant = outcome.grant();
    // A level carried by the grant itself wins over the policy. The policy is asked only when the
    // grant names none, and without a policy the user may read.
    if (grant.level) return *grant.level;
    return state.access_policy ? state.access_policy->level_for(grant.user) : auth::kReadAccess;
}

// One read from a storage on the blocking pool; nothing when the storage is
// absent, the read fails or the task does not complete.
http::Task<std::optional<common::FileData>> read_from(common::SpaceHandle space, std::string name) {
    if (!space) co_return std::nullopt;
    // The job owns its copies of the handle and the name, because it runs on another thread and
    // must not depend on this coroutine's locals.
    auto job = [space, name = std::move(name)] { return space->read_file(name); };
    auto result = co_await async::run_blocking(std::move(job));
    // There are two layers to check: the outer result tells whether the task completed, the inner
    // one whether the read succeeded.
    if (!result || !*result) co_return std::nullopt;
    co_return std::move(**result);
}

// Builds the 200 or 304 answer for a bundle file. Both carry the same Cache-Control and date, so a
// revalidated copy keeps the caching rule of the first download.
http::Response static_file(common::FileData file, std::string_view relative,
                           std::optional<std::string_view> if_modified_since) {
    std::string date = http_date(file.meta.lastModified);
    std::string_view cache_control = cache_control_for(relative);
    // An empty date must not match, or an empty If-Modified-Since would count as a hit. An absent
    // header compares unequal to every date.
    if (!date.empty() && if_modified_since == date) {
        http::Response response = http::Response::empty(304);
        response.headers.set("Last-Modified", date);
        response.headers.set("Cache-Control", cache_control);
        return response;
    }
    http::Response response;
    response.status = 200;
    // The content type comes from the storage's metadata. One that cannot stand in a header is
    // replaced by the generic binary type instead of failing the request.
    response.headers.set("Content-Type", http::is_safe_header_value(file.meta.contentType)
                                             ? std::string_view(file.meta.contentType)
                                             : std::string_view("application/octet-stream"));
    response.headers.set("Cache-Control", cache_control);
    if (!date.empty()) response.headers.set("Last-Modified", date);
    response.body = std::move(file.data);
    return response;
}

// Takes an unsigned char so that bytes from 0x80 compare as large values. With a signed char they
// would be negative.
bool needs_encoding(unsigned char c) {
    if (c < 0x20 || c >= 0x7f) return true;
    switch (c) {
        case ' ':
        case '"':
        case '#':
        case '%':
        case '&':
        case '+':
        case '<':
        case '=':
        case '>':
        case '?':
        case '`':
        case '{':
        case '}':
            return true;
        default:
            return false;
    }
}

// Answers a caller without access. The redirect keeps the raw path and query so that sign-in can
// lead back to them: with prefix "/notes", path "/a%20b" and query "x=1", the Location is
// "/notes/.auth?from=/notes/a%2520b%3Fx%3D1". The '%' is encoded again, so decoding the value once
// restores the path as it was sent.
http::Response refuse_page(const ServerState& state, const http::Request& request,
                           std::string_view relative) {
    if (relative.ends_with(".md")) {
        http::Response response = http::Response::text(401, "Unauthorized");
        response.headers.set("Location", state.host_prefix + "/.auth");
        return response;
    }
    std::string target = request.raw_path.empty() ? std::string("/") : request.raw_path;
    if (request.query) target += "?" + *request.query;
    http::Response response = http::Response::empty(302);
    response.headers.set(
        "Location", state.host_prefix + "/.auth?from=" + encode_from(state.host_prefix + target));
    return response;
}

}  // namespace

// Looks only at what follows the last '-': "app-AB12CD34.js" is immutable, while "app-ab12cd34.js"
// (lower case) and "app-AB12.js" (too short) are not. A wrong match would let browsers keep a
// stale script for a year, so every doubtful name falls back to revalidation.
std::string_view cache_control_for(std::string_view path) {
    if (!path.ends_with(".js")) return kNoCache;
    std::string_view stem = path.substr(0, path.size() - 3);
    auto dash = stem.rfind('-');
    if (dash == std::string_view::npos) return kNoCache;
    std::string_view hash = stem.substr(dash + 1);
    if (hash.size() != 8) return kNoCache;
    for (char c : hash) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return kNoCache;
    }
    return kImmutable;
}

std::string encode_from(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // The cast keeps the shift below from giving a negative table index: byte 0xE9 yields
        // indexes 14 and 9, hence "%E9".
        auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string template_index_html(std::string_view template_bytes, std::string_view host_prefix,
                                std::string_view title, std::string_view additional_head_html,
                                std::string_view content) {
    // The repaired text is kept in a variable because it is also the fallback answer when the
    // template fails.
    std::string source = common::unicode::to_valid_utf8_lossy(template_bytes);
    TemplateContext context{
        {"host_prefix", TemplateValue(std::string(host_prefix))},
        {"title", TemplateValue(std::string(title))},
        {"description", TemplateValue(std::string())},
        {"additional_head_html", TemplateValue(std::string(additional_head_html))},
        {"content", TemplateValue(std::string(content))},
    };
    auto page = Template::parse(source);
    // A parse error is carried over into the render result, so one branch handles both kinds of
    // failure.
    auto rendered = page ? page->render(context) : std::unexpected(page.error());
    if (!rendered) {
        spdlog::error("index.html template render failed: {}", rendered.error().message);
        return source;
    }
    return std::move(*rendered);
}

// Runs up to three blocking jobs in turn: read the page, list the space, render. Each failure but
// that of the listing ends in an empty string, so the caller still delivers the page shell. The
// state is taken by value to stay alive across the suspensions.
http::Task<std::string> server_side_content(std::shared_ptr<const ServerState> state,
                                            std::string page_name) {
    std::string page_file = page_name + ".md";
    auto page = co_await read_from(state->space, page_file);
    if (!page) co_return std::string();

    std::optional<SpaceLinks> links;
    // The listing is fetched only after the page was found, so a missing page costs a single read.
    auto list_job = [space = state->space] { return space->fetch_file_list(); };
    auto listing = co_await async::run_blocking(std::move(list_job));
    if (listing && *listing) {
        std::vector<std::string> names;
        names.reserve((*listing)->size());
        for (const auto& meta : **listing) names.push_back(meta.name);
        links = SpaceLinks::create(names, state->host_prefix);
    }

    // Rendering costs time in proportion to the page: it runs on the
    // blocking pool, never on the thread that serves other connections.
    auto render = [data = std::move(page->data), page_file, links = std::move(links)] {
        std::string text = common::unicode::to_valid_utf8_lossy(data);
        std::string markdown = convert_wiki_links(text, page_file, links);
        // An empty page skips the renderer.
        if (markdown.empty()) return std::string();
        return render_markdown(markdown);
    };
    auto rendered = co_await async::run_blocking(std::move(render));
    if (!rendered) co_return std::string();
    co_return std::move(*rendered);
}

http::Task<http::Response> handle_client_bundle(std::shared_ptr<const ServerState> state,
                                                http::Request& request) {
    std::optional<std::string_view> if_modified_since = request.headers.get("If-Modified-Since");
    // A malformed date is treated as absent, which leads to a full answer rather than an error.
    if (if_modified_since && !http::is_safe_header_value(*if_modified_since))
        if_modified_since.reset();

    // A view into the request's raw path; all leading slashes go, so "//app.js" and "/app.js" name
    // the same file.
    std::string_view relative = request.raw_path;
    while (relative.starts_with('/')) relative.remove_prefix(1);

    // Worked out up front but consulted only after the bundle lookup, since bundle files go out at
    // any level.
    const auth::AccessLevel level = caller_level(*state, request);
    const bool may_see_pages = level != 0;

    // A copy, because the read takes ownership of its name and the view is needed again for the
    // cache rule and the refusal.
    std::string static_name(relative);
    auto file = co_await read_from(state->bundle, std::move(static_name));
    if (file) co_return static_file(std::move(*file), relative, if_modified_since);

    std::string template_name(kTemplateName);
    auto page_template = co_await read_from(state->bundle, std::move(template_name));
    // Checked before access, so a bundle without a template answers 404 to refused callers too,
    // not a redirect.
    if (!page_template) {
        http::Response response;
        response.status = 404;
        response.body = "Not found";
        co_return response;
    }

    // The root path is let through: a refused caller gets the bare page there, with the default
    // title and no content.
    if (!may_see_pages && !relative.empty()) co_return refuse_page(*state, request, relative);

    std::string title(kDefaultTitle);
    std::string content;
    // Access is tested again because a refused caller can still reach this point through the root
    // path, and must not receive page text.
    if (state->ssr_enabled && !state->ssr_suppressed && may_see_pages) {
        // Page names are stored decoded, while a browser sends a space in a
        // page name as %20: the page is looked up by the decoded path.
        std::string_view decoded = request.path;
        while (decoded.starts_with('/')) decoded.remove_prefix(1);
        // The root shows the configured index page. Percent-decoding can yield arbitrary bytes, so
        // any other name is repaired to valid UTF-8 first.
        std::string page_name = relative.empty() ? state->boot_config.index_page
                                                 : common::unicode::to_valid_utf8_lossy(decoded);
        auto slash = page_name.rfind('/');
        // The title is the last path segment, "Projects/Plan" giving "Plan". It has to be taken
        // before the name is moved away below.
        title = slash == std::string::npos ? page_name : page_name.substr(slash + 1);
        content = co_await server_side_content(state, std::move(page_name));
    }

    std::string html = template_index_html(page_template->data, state->host_prefix, title,
                                           state->additional_head_html, content);
    http::Response response = http::Response::text(200, std::move(html), "text/html");
    // The page depends on the caller and on the space's current text, so browsers must revalidate
    // it.
    response.headers.set("Cache-Control", "no-cache");
    co_return response;
}

}  // namespace tw::server::handlers::bundle
