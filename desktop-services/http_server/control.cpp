/*
 * Answers three small window requests from the shared application state, each with a bare status
 * or a short error text. The readiness check may move a blocking evaluation to the pool, while the
 * other two only offer a message to an optional queue and ignore whether it was taken.
 */
#include "desktop-services/http_server/control.hpp"

#include <utility>

#include "desktop-services/app_builder.hpp"
#include "server-common/unicode.hpp"
#include "server/async/blocking.hpp"

namespace tw::desktop::http_server::control {

namespace http = server::http;

http::Task<http::Response> handle_runtime_ready(std::shared_ptr<const SpaceAppState> app,
                                                http::Request& request) {
    (void)request;
    std::shared_ptr<server::runtime::RuntimeBackend> runtime = app->runtime;
    if (!runtime) co_return http::Response::empty(503);
    if (runtime->ready()) co_return http::Response::empty(200);
    // The lambda holds its own shared_ptr, so the backend stays alive until the job on the pool is
    // done with it.
    auto probe = [runtime] {
        return runtime->eval_global(kReadinessProbe, "", kReadinessLimit).has_value();
    };
    auto answered = co_await server::async::run_blocking(std::move(probe));
    // Two layers can fail here: answered is empty when the job itself failed, and *answered is
    // false when the evaluation gave no value.
    co_return http::Response::empty(answered && *answered ? 200 : 503);
}

http::Task<http::Response> handle_new_window(std::shared_ptr<const SpaceAppState> app,
                                             http::Request& request) {
    auto body = co_await request.read_body();
    if (!body) co_return http::body_error_response(body.error());
    if (!common::unicode::is_valid_utf8(*body)) {
        co_return http::Response::text(400, "Request body didn't contain valid UTF-8");
    }
    if (app->new_window_tx) (void)app->new_window_tx->try_send(std::move(*body));
    co_return http::Response::empty(200);
}

http::Task<http::Response> handle_notify_location_changed(std::shared_ptr<const SpaceAppState> app,
                                                          http::Request& request) {
    (void)request;
    if (app->location_changed_tx) (void)app->location_changed_tx->try_send(std::monostate{});
    co_return http::Response::empty(200);
}

}  // namespace tw::desktop::http_server::control
