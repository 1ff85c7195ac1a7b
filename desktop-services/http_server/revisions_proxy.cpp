/*
 * Serves history requests either from the remote server or from a local engine. The middleware
 * authorises the request, validates its path and method, then forwards it; a remote 404 on a path
 * that isn't a control path sets a flag in the shared proxy state, and from then on such requests
 * go straight to the local engine. That engine is opened on first need, and its blocking reads and
 * snapshots run on the pool. Local results travel as a variant of JSON, ready response or not
 * found until they are turned into an answer.
 */
#include "desktop-services/http_server/revisions_proxy.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <variant>

#include "desktop-services/app_builder.hpp"
#include "server-common/ascii.hpp"
#include "server-common/space/disk.hpp"
#include "server-common/space/http.hpp"
#include "server-common/strict_json.hpp"
#include "server-common/unicode.hpp"
#include "server/auth/authorizer.hpp"
#include "server/handlers/fs.hpp"
#include "server/handlers/revisions.hpp"
#include "server/revisions/engine.hpp"
#include "server/revisions/read.hpp"

namespace tw::desktop::http_server::revisions_proxy {

namespace {

namespace http = server::http;
namespace read = server::revisions::read;
using EngineHandle = std::shared_ptr<server::revisions::RevisionEngine>;

constexpr std::string_view kPrefix = "/.revisions/";
constexpr std::size_t kDefaultLimit = 50;
constexpr std::size_t kMaxLimit = 200;

// Control paths are answered only by the remote: the middleware neither serves them locally nor
// lets their 404 set the fallback flag.
bool is_control(std::string_view path) {
    return path == "_sync" || path == "_conflicts" || path.starts_with("_conflicts/");
}

// The snapshot (empty path), "_sync" and a conflict name may be posted.
bool allows_post(std::string_view path) {
    if (path.empty() || path == "_sync") return true;
    constexpr std::string_view kConflict = "_conflicts/";
    // "_conflicts/a" may be posted, "_conflicts/a/b" may not, since the rest must be a single
    // segment.
    return path.starts_with(kConflict) &&
           path.substr(kConflict.size()).find('/') == std::string_view::npos;
}

// The remote path of a decoded one; a control path keeps its punctuation
// readable, as the remote's routes name it.
std::string remote_path(std::string_view path, bool control) {
    std::string encoded = common::space::http::encode_page_uri(path);
    if (!control) return encoded;
    for (const auto& [from, to] :
         {std::pair{"%5F", '_'}, {"%2D", '-'}, {"%2E", '.'}, {"%7E", '~'}}) {
        // Each match shrinks from three characters to one, and the search resumes after it:
        // "%5Fsync" becomes "_sync".
        for (auto at = encoded.find(from); at != std::string::npos; at = encoded.find(from, at)) {
            encoded.replace(at, 3, 1, to);
            ++at;
        }
    }
    return encoded;
}

// ---- Local history ----------------------------------------------------------

// The parameters of a history read in the query text.
struct HistoryQuery {
    std::size_t limit = kDefaultLimit;
    // An empty optional means that the key was absent; "before=" gives an empty string instead.
    std::optional<std::string> before, rev, format, q;
    bool parent = false;
};

// Falls back to the default rather than failing. "+20" gives 20, "0" gives 1 and "999" gives 200,
// while an empty text, "12x", "-3" or a number too large for 64 bits gives 50.
std::size_t parse_limit(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return kDefaultLimit;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(value, 1, kMaxLimit));
}

// Pieces split at '&'; a piece without '=' is skipped; keys are taken as
// they are, values percent-decoded ('+' stays '+'); the last piece of a key
// wins.
HistoryQuery parse_query(std::string_view text) {
    std::optional<std::string> limit, parent;
    HistoryQuery query;
    std::size_t start = 0;
    // With start equal to the size, one last empty piece is read and skipped for want of '=';
    // start then passes the size and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        const auto equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = piece.substr(0, equals);
        std::string value = common::unicode::to_valid_utf8_lossy(
            common::ascii::percent_decode_lenient(piece.substr(equals + 1)));
        // An unknown key matches no slot and is dropped. The value is copied into its slot, so
        // "limit=5&limit=7" leaves 7.
        for (auto [name, slot] : {std::pair{"limit", &limit},
                                  {"before", &query.before},
                                  {"rev", &query.rev},
                                  {"format", &query.format},
                                  {"q", &query.q},
                                  {"parent", &parent}}) {
            if (key == name) *slot = value;
        }
    }
    if (limit) query.limit = parse_limit(*limit);
    // An absent parameter compares unequal to both texts, so it counts as false.
    query.parent = parent == "1" || parent == "true";
    return query;
}

struct JsonDocument {
    common::json::Json value;
};
// Keeps "nothing there" apart from a failed read, which travels as the error text of ReadResult.
struct NotFound {};
using FallbackResult = std::variant<JsonDocument, http::Response, NotFound>;
using ReadResult = std::expected<FallbackResult, std::string>;

// Flattens two layers: a failed read stays an error, an empty optional becomes NotFound, and a
// text becomes a 200 response.
ReadResult optional_text(const read::Result<std::optional<std::string>>& found) {
    if (!found) return std::unexpected(found.error());
    if (!*found) return NotFound{};
    return http::Response::text(200, **found);
}

// The history read the path and the parameters ask for; blocking.
ReadResult read_history(const EngineHandle& engine, const std::string& path,
                        const HistoryQuery& query) {
    // The store is borrowed from the engine, so the caller's handle has to live through the whole
    // read.
    const server::revisions::RevisionStore& store = engine->store();
    const bool diff = query.format == "diff";
    // An empty path asks for the log of the whole space; only before, limit and q count there, and
    // rev, format and parent are ignored.
    if (path.empty()) {
        auto log = read::space_log(store, query.before, query.limit, query.q);
        if (!log) return std::unexpected(log.error());
        return JsonDocument{read::to_json(*log)};
    }
    if (query.rev) {
        // A malformed revision is answered as not found before the store is asked. With a rev
        // given, before and limit play no part.
        if (!read::is_revision_text(*query.rev)) return NotFound{};
        if (diff) return optional_text(read::file_diff(store, path, *query.rev, query.parent));
        auto bytes = read::file_at(store, path, *query.rev, query.parent);
        if (!bytes) return std::unexpected(bytes.error());
        if (!*bytes) return NotFound{};
        return server::handlers::revisions::bytes_answer(path, std::move(**bytes));
    }
    if (diff) return optional_text(read::working_diff(store, path));
    auto history = read::file_history(store, path, query.before, query.limit);
    if (!history) return std::unexpected(history.error());
    return JsonDocument{read::to_json(*history)};
}

http::Response json_answer(int status, const common::json::Json& value) {
    return http::Response::text(status, common::json::to_compact(value), "application/json");
}

http::Response read_answer(ReadResult result) {
    if (!result) {
        const std::string& text = result.error();
        // The error is plain text, so the choice between 404 and 500 hangs on these two phrases;
        // rewording the messages at their source would change the status.
        const bool missing = text.find("no repository") != std::string::npos ||
                             text.find("invalid") != std::string::npos;
        return http::Response::text(missing ? 404 : 500, text);
    }
    if (auto* json = std::get_if<JsonDocument>(&*result)) return json_answer(200, json->value);
    if (auto* content = std::get_if<http::Response>(&*result)) return std::move(*content);
    return http::Response::empty(404);
}

// Opens the local history engine of the space (once per proxy).
http::Task<EngineHandle> open_fallback(std::shared_ptr<RevisionsProxy> proxy) {
    std::optional<server::async::BroadcastReceiver<server::FsEvent>> events;
    {
        // The swap takes the receiver out under the lock and leaves the proxy's slot empty, so one
        // caller at most gets it. The inner block releases the mutex before the co_await, so it is
        // never held across a suspension.
        std::lock_guard lock(proxy->events_mutex);
        events.swap(proxy->events);
    }
    // The lambda has to be mutable, since moving events out changes its own capture. It also holds
    // the proxy, whose fields it reads on the pool thread.
    auto job = [proxy, events = std::move(events)]() mutable {
        return app_builder::open_history(proxy->space_folder, proxy->mode, std::move(events),
                                         proxy->guard);
    };
    auto engine = co_await server::async::run_blocking(std::move(job));
    // A job that failed gives a null handle, which serve_from_fallback answers as disabled
    // revisions.
    if (!engine) co_return nullptr;
    co_return std::move(*engine);
}

// ---- Remote ---------------------------------------------------------------

// The relayed answer: status (401 becomes 502), content type, the three
// allowed headers and the body.
http::Response relay(RemoteAnswer answer) {
    // Requires a head; the middleware calls this only after checking for one.
    const RemoteAnswer::Head& head = *answer.head;
    http::Response response;
    // A 401 from this module means that the local authoriser denied the request, so the remote's
    // refusal is given another status.
    response.status = head.status == 401 ? 502 : static_cast<int>(head.status);
    const std::optional<std::string_view> type = head.first("content-type");
    const std::string content_type = type && http::is_safe_header_value(*type)
                                         ? std::string(*type)
                                         : std::string("application/octet-stream");
    response.headers.set("Content-Type", content_type);
    for (std::string_view name : {"etag", "content-disposition", "cache-control"}) {
        // Remote values that aren't safe header text are left out instead of failing the answer.
        if (auto value = head.first(name); value && http::is_safe_header_value(*value))
            response.headers.add(name, *value);
    }
    // The remote sends an HTML revision sandboxed; so does this answer.
    if (server::handlers::fs::is_html_document(content_type))
        response.headers.set("Content-Security-Policy", "sandbox");
    response.body = std::move(answer.body);
    return response;
}

http::Response proxy_error(const std::string& description) {
    return http::Response::text(502, "revisions proxy error: " + description);
}

}  // namespace

const RemoteClient& client() {
    // Built on the first call, which the language makes thread-safe, with the default options: 30
    // seconds, 10 redirects and 64 MiB.
    static const RemoteClient shared({});
    return shared;
}

// Decodes first and checks afterwards, so escaped separators and dots are seen too: "a%2F..%2Fb"
// becomes "a/../b" and is refused. "a/b" passes, while "/a", "a//b" and "a/" fail on an empty
// piece. The empty path is valid and stands for the whole space.
std::optional<std::string> decode_and_validate(std::string_view raw) {
    std::string decoded = common::ascii::percent_decode_lenient(raw);
    if (!common::unicode::is_valid_utf8(decoded)) return std::nullopt;
    if (decoded.empty()) return decoded;
    std::size_t start = 0;
    for (;;) {
        // A backslash separates pieces as well, so "a\..\b" is refused like its slash form.
        const std::size_t end = decoded.find_first_of("/\\", start);
        const std::string_view piece =
            std::string_view(decoded).substr(start, end == std::string::npos ? end : end - start);
        if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
        if (end == std::string::npos) return decoded;
        start = end + 1;
    }
}

// Answers from the local engine. The text parameters are taken by value, so the coroutine owns
// them while it is suspended. A snapshot ignores path and query.
http::Task<http::Response> serve_from_fallback(std::shared_ptr<RevisionsProxy> proxy,
                                               std::string path, std::string query_text,
                                               bool snapshot) {
    auto open = [proxy] { return open_fallback(proxy); };
    auto opened = proxy->fallback_engine.get_or_init(std::move(open));
    EngineHandle engine = co_await std::move(opened);
    if (!engine) co_return json_answer(404, common::json::Json{{"error", "revisions disabled"}});
    if (snapshot) {
        auto job = [engine] { return engine->snapshot_now(); };
        auto committed = co_await server::async::run_blocking(std::move(job));
        // A job that couldn't run gives 500, whereas a snapshot that the engine itself turned down
        // gives 409 with its message.
        if (!committed) co_return http::Response::text(500, committed.error().message());
        if (!*committed) co_return http::Response::text(409, committed->error());
        co_return json_answer(200, common::json::Json{{"committed", **committed}});
    }
    // The query is parsed while the lambda is built, so only the history read itself runs on the
    // pool.
    auto job = [engine, path = std::move(path), query = parse_query(query_text)] {
        return read_history(engine, path, query);
    };
    auto result = co_await server::async::run_blocking(std::move(job));
    if (!result) co_return http::Response::text(500, result.error().message());
    co_return read_answer(std::move(*result));
}

http::Task<http::Response> middleware(std::shared_ptr<const SpaceAppState> app,
                                      http::Request& request, const http::Handler& next,
                                      const RemoteClient& remote) {
    std::shared_ptr<RevisionsProxy> proxy = app ? app->revisions_proxy : nullptr;
    if (!proxy || !request.raw_path.starts_with(kPrefix)) co_return co_await next(request);
    // A space without an authoriser counts as denied, not as open.
    if (!app->authorizer ||
        app->authorizer->authorize(server::auth::AuthRequest::from(request)).is_denied()) {
        co_return http::Response::empty(401);
    }
    const std::optional<std::string> path =
        decode_and_validate(std::string_view(request.raw_path).substr(kPrefix.size()));
    // Validation comes before the control test and the forwarding, so both work on a decoded path
    // without dot segments.
    if (!path) co_return http::Response::empty(400);
    const bool control = is_control(*path);
    const bool post = request.method == "POST";
    if (!(request.method == "GET" || (post && allows_post(*path))))
        co_return http::Response::empty(405);
    std::string query = request.query.value_or("");

    // Once the flag is set, the remote is no longer asked about these paths. A POST that gets here
    // has an empty path, because allows_post admits other paths only when they are control paths,
    // so post doubles as the snapshot flag.
    if (!control && proxy->fallback.load()) {
        auto local = serve_from_fallback(proxy, *path, std::move(query), post);
        co_return co_await std::move(local);
    }

    RemoteRequest forward;
    forward.post = post;
    forward.url = proxy->base_url + std::string(kPrefix) + remote_path(*path, control);
    // The query goes on exactly as received, without decoding, and is copied because the fallback
    // below may still need it.
    if (!query.empty()) forward.url += "?" + query;
    if (auto credential = credential_header(proxy->credential))
        forward.headers.push_back(std::move(*credential));
    // Only these three request headers are passed on; the window's own cookies and authorisation
    // stay here, and the space's credential is sent instead.
    for (std::string_view name : {"content-type", "if-match", "if-none-match"}) {
        if (auto value = http::text_header(request.headers, name))
            forward.headers.emplace_back(std::string(name), std::string(*value));
    }
    if (post && !path->empty()) {
        // The limit has to be set before read_body, which is what reads the body. Any failed read
        // is answered with 413. A snapshot POST skips this and is forwarded with an empty body.
        request.body_limit = kMaxForwardedBody;
        auto body = co_await request.read_body();
        if (!body) co_return http::Response::empty(413);
        forward.body = std::move(*body);
    }

    auto sent = remote.send(std::move(forward));
    RemoteAnswer answer = co_await std::move(sent);
    if (!answer.head) co_return proxy_error(answer.error.value_or("no answer"));
    // Tested before answer.error, so a 404 whose body broke off still leads to the local engine.
    // The same request is then answered locally, so the client doesn't have to repeat it.
    if (answer.head->status == 404 && !control) {
        proxy->fallback.store(true);
        auto local = serve_from_fallback(proxy, *path, std::move(query), post);
        co_return co_await std::move(local);
    }
    // A head with an error means that the body was lost on the way, so the remote's status isn't
    // relayed with an empty body.
    if (answer.error) co_return proxy_error(*answer.error);
    co_return relay(std::move(answer));
}

}  // namespace tw::desktop::http_server::revisions_proxy
