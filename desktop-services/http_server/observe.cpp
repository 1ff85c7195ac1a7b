/*
 * Inspects a request on its way in and may mark one file name in the sync queue before the inner
 * handler runs. The marking is a pure side effect: a check that fails just returns, and the
 * middleware calls next whatever the outcome.
 */
#include "desktop-services/http_server/observe.hpp"

#include <string>

#include "desktop-services/app_builder.hpp"
#include "server-common/ascii.hpp"
#include "server-common/unicode.hpp"
#include "server/auth/authorizer.hpp"

namespace tw::desktop::http_server {

namespace http = server::http;

namespace {

void report_observed(const SpaceAppState& app, const http::Request& request) {
    constexpr std::string_view kPrefix = "/.fs/";
    const std::string_view path = request.raw_path;
    if (request.method != "GET" || path.size() <= 4 || !path.starts_with(kPrefix)) return;
    // The plain tests on method, path and headers come before authorize, so the authoriser is
    // asked only about requests that could be reported.
    if (!request.headers.contains("X-Get-Meta") || !request.headers.contains("X-Observing")) return;
    if (!app.dirty_queue || !app.authorizer) return;
    if (app.authorizer->authorize(server::auth::AuthRequest::from(request)).is_denied()) return;
    // Invalid UTF-8 in the decoded name becomes U+FFFD.
    std::string name = common::unicode::to_valid_utf8_lossy(
        common::ascii::percent_decode_lenient(path.substr(kPrefix.size())));
    // A request for "/.fs/" alone leaves nothing after the prefix and ends here.
    if (name.empty()) return;
    app.dirty_queue->mark(std::move(name), desktop::sync::SyncOrigin::Observed);
}

}  // namespace

http::Task<http::Response> observe_fs_middleware(std::shared_ptr<const SpaceAppState> app,
                                                 http::Request& request,
                                                 const http::Handler& next) {
    report_observed(*app, request);
    co_return co_await next(request);
}

}  // namespace tw::desktop::http_server
