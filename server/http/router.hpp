// Request routing: a table of path patterns, each with handlers per method,
// middleware layers at three levels, and a fallback.
//
// Patterns are matched against the path of the request as sent (not
// decoded), segment by segment:
//   "/.ping"                 exact text;
//   "/.revisions/{id}"       `{name}` matches one non-empty segment;
//   "/.fs/{*path}"           `{*name}` matches the whole non-empty rest.
// "/.fs", "/.fs/" and "/.fs/{*path}" are three distinct patterns. When
// several patterns match, the more specific wins, segment by segment: exact
// text before `{name}` before `{*name}`. Parameters reach the handler
// percent-decoded in Request::params; a parameter that is not valid
// percent-encoded UTF-8 is answered 400 "Invalid URL".
//
// Methods are compared exactly. A pattern whose GET handler exists also
// answers HEAD through that handler (the server sends no body), unless the
// pattern has a HEAD handler of its own. A known path with a method it lacks
// is answered 405 with an `Allow` header listing its methods; the route's
// layers do not run for it. A path that no pattern takes goes to the
// fallback, which takes GET and HEAD only (other methods: 405).
//
// Layers, outermost first: `layer` (every request, matched or not) →
// `route_layer` (only requests whose path and method matched a route that
// existed when the layer was attached) → the per-method layers given to
// `route` → the handler.
//
// The router is built once, then turned into a Handler; the finished handler
// is immutable and safe to call concurrently. Middleware and handler closures
// are owned by it and must not capture anything shorter-lived. Like any
// composed handler it must outlive the requests it serves (a layer's
// coroutine refers to the closures it holds); the HTTP server keeps its
// handler until its last connection has ended.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/message.hpp"

namespace tw::server::http {

class Router {
  public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Adds `handler` for `method` on `pattern`. `layers` wrap this method's
    // handler only, outermost first. Registering one method twice on one
    // pattern, or a malformed pattern, throws std::logic_error.
    Router& route(std::string_view pattern, std::string_view method, Handler handler,
                  std::vector<Middleware> layers = {});
    // Adds `handler` for every method on `pattern`.
    Router& route_any(std::string_view pattern, Handler handler,
                      std::vector<Middleware> layers = {});
    // Wraps every method handler registered so far.
    Router& route_layer(Middleware layer);
    // Takes over the routes of `other`; a pattern present in both gets the
    // methods of both (each keeps its own layers).
    Router& merge(Router&& other);
    // Handler for paths no route takes: GET and HEAD only.
    Router& fallback(Handler handler, std::vector<Middleware> layers = {});
    // Wraps everything: routes, 405 answers and the fallback.
    Router& layer(Middleware layer);

    // The finished request handler. The router is empty afterwards.
    Handler into_handler() &&;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Wraps `inner` in `layers`, the first outermost.
Handler compose(std::vector<Middleware> layers, Handler inner);

// Percent-decodes `text`; nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace tw::server::http
