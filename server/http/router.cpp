/*
 * Keeps a table of URL patterns with their handlers and turns it into one Handler that picks a
 * route for each request. Registration parses a pattern into segments and stores the handler,
 * already wrapped in its middleware, in the Impl. into_handler then indexes the static patterns,
 * wraps the outer layers round the dispatch and returns a callable that owns the table. A
 * request's raw path is looked up among the static routes first, then tried against the dynamic
 * ones for the most specific match; only after that are parameters decoded and the method checked.
 * Registration conflicts throw std::logic_error.
 */
#include "server/http/router.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <functional>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "server-common/ascii.hpp"
#include "server-common/text_hash.hpp"
#include "server-common/unicode.hpp"

namespace tw::server::http {

namespace {

// The numeric values are the order of preference: ranks are compared as integers, so a lower kind
// beats a higher one at the same position.
enum class SegmentKind { Static = 0, Param = 1, CatchAll = 2 };

struct Segment {
    SegmentKind kind;
    std::string text;  // the literal text, or the parameter name
};

// Splits on '/' and keeps empty pieces, so "/" gives one empty static segment and "/a/" gives "a"
// and "". A piece counts as a parameter only if the braces enclose all of it; "v{x}" stays literal
// text.
std::vector<Segment> parse_pattern(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/')
        throw std::logic_error("route pattern must start with '/'");
    std::vector<Segment> segments;
    std::string_view rest = pattern.substr(1);
    for (;;) {
        auto slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (piece.size() >= 2 && piece.front() == '{' && piece.back() == '}') {
            std::string_view name = piece.substr(1, piece.size() - 2);
            if (!name.empty() && name.front() == '*') {
                // match() hands the whole remaining path to a catch-all, so a segment after it
                // could never be reached.
                if (slash != std::string_view::npos)
                    throw std::logic_error("catch-all must end the route pattern");
                segments.push_back({SegmentKind::CatchAll, std::string(name.substr(1))});
            } else {
                segments.push_back({SegmentKind::Param, std::string(name)});
            }
        } else {
            segments.push_back({SegmentKind::Static, std::string(piece)});
        }
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    return segments;
}

Response invalid_url() { return Response::text(400, "Invalid URL"); }

Response method_not_allowed(const std::vector<std::string>& methods) {
    Response r = Response::empty(405);
    std::string allow;
    for (const auto& m : methods) {
        if (!allow.empty()) allow += ", ";
        allow += m;
    }
    r.headers.set("Allow", allow);
    return r;
}

// The parameters of one match (names, raw values) and its specificity, one
// segment kind per segment: patterns are short, so both stay on the stack.
using RawParams = boost::container::small_vector<std::pair<std::string_view, std::string_view>, 4>;
using Rank = boost::container::small_vector<int, 8>;

Handler wrap(Middleware layer, Handler inner) {
    return [layer = std::move(layer), inner = std::move(inner)](Request& request) {
        return layer(request, inner);
    };
}

}  // namespace

// Wraps from the last layer to the first, which leaves layers[0] outermost: {A, B} round h runs as
// A, then B, then h.
Handler compose(std::vector<Middleware> layers, Handler inner) {
    for (auto it = layers.rbegin(); it != layers.rend(); ++it)
        inner = wrap(std::move(*it), std::move(inner));
    return inner;
}

// Returns nullopt for a truncated or non-hex escape. "%2F" gives 2 * 16 + 15 = 47, which is '/'. A
// '+' is left as it is, and the result may be invalid UTF-8, which the caller has to check.
std::optional<std::string> percent_decode(std::string_view text) {
    // Most parameters hold no escape at all.
    const std::size_t first_escape = text.find('%');
    if (first_escape == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    out.append(text.substr(0, first_escape));
    for (std::size_t i = first_escape; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both hex digits must lie inside the text: in "a%2" the escape starts at 1 and 1 + 2
        // reaches the size 3, so it is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = common::ascii::hex_value(text[i + 1]);
        int lo = common::ascii::hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

struct Router::Impl {
    struct Method {
        std::string name;
        Handler handler;
    };
    // A route holds either per-method handlers or `any`, not both; add() and route_any() refuse
    // the mix.
    struct Route {
        std::string pattern;
        std::vector<Segment> segments;
        bool is_static = true;
        std::vector<Method> methods;  // in registration order
        Handler any;                  // every method, when set

        const Handler* find(std::string_view method) const {
            for (const auto& m : methods)
                if (m.name == method) return &m.handler;
            return nullptr;
        }
        std::vector<std::string> allowed() const {
            std::vector<std::string> out;
            for (const auto& m : methods) out.push_back(m.name);
            // HEAD is listed because route_request answers it with the GET handler; methods GET
            // and POST give "GET, HEAD, POST".
            if (find("GET") && !find("HEAD")) {
                auto get = std::find(out.begin(), out.end(), "GET");
                out.insert(get + 1, "HEAD");
            }
            return out;
        }
    };

    std::vector<Route> routes;
    // Built by into_handler.
    std::unordered_map<std::string, std::size_t, common::TextHash, std::equal_to<>> static_index;
    Handler fallback_handler;
    std::vector<Middleware> outer_layers;
    Handler entry;  // the composed whole, built by into_handler

    // Finds a route by its exact pattern text or appends a new one, so "/{a}" and "/{b}" are
    // separate routes. The reference points into the `routes` vector and is good only until
    // another route is appended.
    Route& route_for(std::string_view pattern) {
        for (auto& r : routes)
            if (r.pattern == pattern) return r;
        Route r;
        r.pattern = std::string(pattern);
        // Parsing comes before the push_back, so a pattern that throws leaves the table unchanged.
        r.segments = parse_pattern(pattern);
        r.is_static = std::ranges::all_of(
            r.segments, [](const Segment& s) { return s.kind == SegmentKind::Static; });
        routes.push_back(std::move(r));
        return routes.back();
    }

    void add(std::string_view pattern, std::string_view method, Handler handler) {
        Route& r = route_for(pattern);
        if (r.find(method) || r.any)
            throw std::logic_error("route registered twice: " + std::string(method) + " " +
                                   r.pattern);
        r.methods.push_back({std::string(method), std::move(handler)});
    }

    // Matches `path` against a dynamic route; fills `params` (raw) and the
    // specificity rank on success.
    static bool match(const Route& route, std::string_view path, RawParams& params, Rank& rank) {
        // The views put in `params` point into the route's segment names and the request path;
        // both must outlive them.
        if (path.empty() || path.front() != '/') return false;
        std::string_view rest = path.substr(1);
        bool more = true;  // there is a segment left in `rest`
        for (std::size_t i = 0; i < route.segments.size(); ++i) {
            const Segment& seg = route.segments[i];
            if (!more) return false;
            if (seg.kind == SegmentKind::CatchAll) {
                // A catch-all needs at least one character: "/files/{*p}" matches "/files/a/b"
                // with p = "a/b", but not "/files/".
                if (rest.empty()) return false;
                params.emplace_back(seg.text, rest);
                rank.push_back(static_cast<int>(SegmentKind::CatchAll));
                return true;
            }
            auto slash = rest.find('/');
            std::string_view piece = rest.substr(0, slash);
            if (seg.kind == SegmentKind::Static) {
                if (piece != seg.text) return false;
            } else {
                // An empty piece is no parameter value, so "/a/" does not match "/a/{x}".
                if (piece.empty()) return false;
                params.emplace_back(seg.text, piece);
            }
            rank.push_back(static_cast<int>(seg.kind));
            if (slash == std::string_view::npos) {
                more = false;
                rest = {};
            } else {
                rest = rest.substr(slash + 1);
            }
        }
        // Path segments left over mean no match. A trailing slash counts as one more, empty
        // segment, so "/{x}" does not match "/a/".
        return !more;
    }

    const Route* find_route(std::string_view path, RawParams& params) const {
        // A static route wins over any dynamic one and leaves `params` empty. The path is compared
        // undecoded, so an escaped spelling of a static pattern does not hit it.
        if (auto it = static_index.find(path); it != static_index.end()) return &routes[it->second];
        const Route* best = nullptr;
        Rank best_rank;
        RawParams best_params;
        for (const auto& r : routes) {
            if (r.is_static) continue;
            RawParams p;
            Rank rank;
            if (!match(r, path, p, rank)) continue;
            // Ranks compare left to right: for "/a/b", "/a/{x}" has {0, 1} and beats "/{y}/b" with
            // {1, 0}. On equal ranks the strict comparison keeps the route registered first.
            if (!best || rank < best_rank) {
                best = &r;
                best_rank = std::move(rank);
                best_params = std::move(p);
            }
        }
        params = std::move(best_params);
        return best;
    }

    // Settles on one route before looking at the method, so a route that lacks the method answers
    // 405 rather than giving way to a less specific one.
    Task<Response> route_request(Request& request) const {
        RawParams raw_params;
        const Route* route = find_route(request.raw_path, raw_params);
        if (!route) {
            // The fallback serves only GET and HEAD; other methods on an unknown path get a 405
            // naming those two.
            if (request.method == "GET" || request.method == "HEAD") {
                if (fallback_handler) return fallback_handler(request);
                return ready(Response::empty(404));
            }
            return ready(method_not_allowed({"GET", "HEAD"}));
        }
        for (const auto& [name, raw] : raw_params) {
            // Decoding after matching keeps an escaped slash inside its segment: "/a%2Fb" matches
            // "/{x}" with x = "a/b". Well-formed escapes can still yield bytes that are not UTF-8,
            // hence the second check.
            auto decoded = percent_decode(raw);
            if (!decoded || !common::unicode::is_valid_utf8(*decoded)) return ready(invalid_url());
            request.params.insert_or_assign(std::string(name), std::move(*decoded));
        }
        if (const Handler* h = route->find(request.method)) return (*h)(request);
        // Tried after the exact lookup, so a handler registered for HEAD itself takes precedence
        // over GET.
        if (request.method == "HEAD") {
            if (const Handler* h = route->find("GET")) return (*h)(request);
        }
        if (route->any) return route->any(request);
        return ready(method_not_allowed(route->allowed()));
    }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view pattern, std::string_view method, Handler handler,
                      std::vector<Middleware> layers) {
    impl_->add(pattern, method, compose(std::move(layers), std::move(handler)));
    return *this;
}

Router& Router::route_any(std::string_view pattern, Handler handler,
                          std::vector<Middleware> layers) {
    auto& r = impl_->route_for(pattern);
    if (r.any || !r.methods.empty()) throw std::logic_error("route registered twice: " + r.pattern);
    r.any = compose(std::move(layers), std::move(handler));
    return *this;
}

// Wraps only the routes registered so far; later routes, the fallback and the router's own 404 and
// 405 answers do not pass through this layer.
Router& Router::route_layer(Middleware layer) {
    for (auto& r : impl_->routes) {
        for (auto& m : r.methods) m.handler = wrap(layer, std::move(m.handler));
        if (r.any) r.any = wrap(layer, std::move(r.any));
    }
    return *this;
}

// Handlers arrive with their layers already wrapped round them. Different methods on the same
// pattern join into one route; a repeated method, or a mix with `any`, throws.
Router& Router::merge(Router&& other) {
    for (auto& r : other.impl_->routes) {
        if (r.any) route_any(r.pattern, std::move(r.any));
        for (auto& m : r.methods) impl_->add(r.pattern, m.name, std::move(m.handler));
    }
    if (other.impl_->fallback_handler) {
        if (impl_->fallback_handler) throw std::logic_error("two fallbacks merged");
        impl_->fallback_handler = std::move(other.impl_->fallback_handler);
    }
    other.impl_->routes.clear();
    return *this;
}

// Replaces an earlier fallback without complaint, whereas merge() throws when both routers have
// one.
Router& Router::fallback(Handler handler, std::vector<Middleware> layers) {
    impl_->fallback_handler = compose(std::move(layers), std::move(handler));
    return *this;
}

// Inserting at the front makes the latest layer the outermost: layer(A) then layer(B) runs B
// first. These layers surround the whole dispatch, including the fallback and the error answers.
Router& Router::layer(Middleware layer) {
    impl_->outer_layers.insert(impl_->outer_layers.begin(), std::move(layer));
    return *this;
}

Handler Router::into_handler() && {
    std::shared_ptr<Impl> impl(std::move(impl_));
    impl_ = std::make_unique<Impl>();
    // The index stores positions in `routes`, so it is built once registration is over. route_for
    // keeps patterns unique, so no emplace meets an existing key.
    for (std::size_t i = 0; i < impl->routes.size(); ++i)
        if (impl->routes[i].is_static) impl->static_index.emplace(impl->routes[i].pattern, i);
    // `entry` is a member of the table it calls into. Capturing a shared_ptr there would make the
    // table own itself and never be freed, so it holds a plain pointer and the returned handler
    // does the owning.
    const Impl* raw = impl.get();
    impl->entry = compose(std::move(impl->outer_layers),
                          [raw](Request& request) { return raw->route_request(request); });
    std::shared_ptr<const Impl> shared = std::move(impl);
    // The returned handler keeps the table alive for as long as any copy of
    // it exists. A request takes no count of its own (one counter shared by
    // every I/O thread): whoever calls the handler keeps it while the
    // requests it started run, as for any other handler.
    return [shared = std::move(shared)](Request& request) { return shared->entry(request); };
}

}  // namespace tw::server::http
