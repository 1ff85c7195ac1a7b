/*
 * Chooses, for each accounts request, between the remote server's answer and the next handler. The
 * request must first concern the proxy, then be authorised, and only then is the remote asked.
 * Failures on the remote side lead back to the next handler, not to an error. The one thing
 * remembered between requests is the proxy's fallback flag, which this code raises but does not
 * lower.
 */
#include "desktop-services/http_server/accounts_proxy.hpp"

#include <spdlog/spdlog.h>

#include "desktop-services/app_builder.hpp"
#include "server-common/ascii.hpp"
#include "server/auth/authorizer.hpp"

namespace tw::desktop::http_server::accounts_proxy {

namespace http = server::http;

namespace {

constexpr std::size_t kMaxAnswer = 1024 * 1024;

}  // namespace

const RemoteClient& client() {
    static const RemoteClient shared({.max_body = kMaxAnswer});
    return shared;
}

bool is_json(std::string_view content_type) {
    // "Application/JSON; charset=utf-8" becomes "application/json". Without a ';' find returns
    // npos and substr keeps the whole text.
    const std::string essence = common::ascii::to_lower(
        common::ascii::trim(content_type.substr(0, content_type.find(';'))));
    return essence == "application/json" || essence.ends_with("+json");
}

http::Task<http::Response> middleware(std::shared_ptr<const SpaceAppState> app,
                                      http::Request& request, const http::Handler& next,
                                      const RemoteClient& remote) {
    std::shared_ptr<AccountsProxy> proxy = app ? app->accounts_proxy : nullptr;
    if (!proxy || request.raw_path != "/.accounts" || request.method != "GET" ||
        proxy->fallback.load()) {
        co_return co_await next(request);
    }
    // This comes before the credential is read, so an unauthorised caller cannot cause a request
    // to the remote. A space without an authorizer is refused as well.
    if (!app->authorizer ||
        !app->authorizer->is_authorized(server::auth::AuthRequest::from(request))) {
        co_return http::Response::empty(401);
    }
    RemoteRequest forward;
    forward.url = proxy->base_url + "/.accounts";
    if (auto credential = credential_header(proxy->credential))
        forward.headers.push_back(std::move(*credential));

    auto sent = remote.send(std::move(forward));
    RemoteAnswer answer = co_await std::move(sent);
    if (!answer.head) {
        spdlog::debug("accounts proxy: remote unreachable: {}", answer.error.value_or(""));
        co_return co_await next(request);
    }
    const long status = answer.head->status;
    const std::optional<std::string_view> type = answer.head->first("content-type");
    // A missing or unusable type becomes JSON, so a 200 without a content type passes the check
    // below and is relayed.
    const std::string content_type = type && http::is_safe_header_value(*type)
                                         ? std::string(*type)
                                         : std::string("application/json");
    // Tested before answer.error, so a 404 whose body broke off still raises the flag. A 200 with
    // text/html falls back too, while a 500 with text/html is relayed as it is.
    if (status == 404 || (status >= 200 && status <= 299 && !is_json(content_type))) {
        proxy->fallback.store(true);
        co_return co_await next(request);
    }
    if (answer.error) {
        spdlog::debug("accounts proxy: reading remote response failed: {}", *answer.error);
        co_return co_await next(request);
    }
    http::Response response;
    response.status = static_cast<int>(status);
    response.headers.set("Content-Type", content_type);
    response.body = std::move(answer.body);
    co_return response;
}

}  // namespace tw::desktop::http_server::accounts_proxy
