// A synced space whose remote is a scripted server, for the tests of a
// middleware that proxies to it: `call` sends a request through the
// middleware, with the app client's token unless told otherwise; a request
// the middleware passes on reaches an inner handler that answers 200 with the
// given text and sets `passed_on_`. A derived fixture sets up its proxy.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "desktop-services/app_builder.hpp"
#include "desktop-services/http_server/authorizer.hpp"
#include "desktop-services/http_server/remote_client.hpp"
#include "server/http/message.hpp"
#include "support/run_task.hpp"
#include "support/scripted_http_server.hpp"

namespace tw::test {

class ProxyFixture : public ::testing::Test {
  protected:
    using Middleware = server::http::Task<server::http::Response> (*)(
        std::shared_ptr<const desktop::SpaceAppState>, server::http::Request&,
        const server::http::Handler&, const desktop::http_server::RemoteClient&);

    static constexpr std::string_view kClientToken = "client-token-0123456789abcdef0123456789";

    ProxyFixture(Middleware middleware, std::string inner_text, std::string answer,
                 desktop::http_server::RemoteClient::Options options)
        : answer_(std::move(answer)),
          client_(options),
          middleware_(middleware),
          inner_text_(std::move(inner_text)) {
        app_->authorizer = std::make_shared<desktop::http_server::AppAuthorizer>(
            std::string(kClientToken), desktop::http_server::AppAuthorizer::Key{});
    }

    server::http::Response call(server::http::Request request, bool authorised = true) {
        if (authorised) request.headers.add("Authorization", "Bearer " + std::string(kClientToken));
        passed_on_ = false;
        server::http::Handler next =
            [this](server::http::Request&) -> server::http::Task<server::http::Response> {
            passed_on_ = true;
            co_return server::http::Response::text(200, inner_text_);
        };
        return run_task(middleware_(app_, request, next, client_));
    }

    // The remote's raw answer to every request.
    std::string answer_;
    ScriptedHttpServer remote_{[this](const RecordedRequest&) { return answer_; }};
    desktop::http_server::RemoteClient client_;
    std::shared_ptr<desktop::SpaceAppState> app_ = std::make_shared<desktop::SpaceAppState>();
    bool passed_on_ = false;

  private:
    Middleware middleware_;
    std::string inner_text_;
};

}  // namespace tw::test
