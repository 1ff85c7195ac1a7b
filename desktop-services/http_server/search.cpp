#include "desktop-services/http_server/search.hpp"

#include "desktop-services/app_builder.hpp"
#include "desktop-services/semantic_search/service.hpp"
#include "server-common/strict_json.hpp"

namespace tw::desktop::http_server::search {

namespace http = server::http;
using common::json::Json;

namespace {

http::Response json_answer(int status, const Json& value) {
    return http::Response::text(status, common::json::to_compact(value), "application/json");
}

}  // namespace

http::Task<http::Response> status(std::shared_ptr<const SpaceAppState> app,
                                  http::Request& request) {
    (void)request;
    const auto record = semantic_search::shared()->status_for_space(app->space_key);
    http::Response response = json_answer(200, semantic_search::to_json(record));
    response.headers.set("Cache-Control", "no-store");
    co_return response;
}

http::Task<http::Response> query(std::shared_ptr<const SpaceAppState> app, http::Request& request) {
    (void)app;
    auto body = co_await request.read_body();
    if (!body) co_return http::body_error_response(body.error());
    Json error = Json::object();
    error["error"] = "Semantic search is disabled";
    co_return json_answer(503, error);
}

}  // namespace tw::desktop::http_server::search
