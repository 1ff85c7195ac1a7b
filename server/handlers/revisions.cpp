#include "server/handlers/revisions.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "server-common/strict_json.hpp"
#include "server/auth/authorizer.hpp"
#include "server/auth/form.hpp"
#include "server/state.hpp"

namespace tw::server::handlers::revisions {

namespace {

namespace form = server::auth::form;

constexpr std::array<std::string_view, 7> kHistoryQuery{"rev",    "before", "limit", "format",
                                                        "parent", "q",      "to"};
constexpr std::array<std::string_view, 1> kConflictSideQuery{"generation"};

// The history query: a known key given twice, or a "limit" that is not an
// unsigned decimal number, refuses the request with 400.
std::optional<http::Response> check_history_query(const http::Request& request) {
    auto fields = form::read_query(request, kHistoryQuery);
    if (!fields) return std::move(fields.error());
    if (auto limit = fields->get("limit")) {
        std::string_view digits = *limit;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
            return http::Response::text(
                400, "Failed to deserialize query string: limit: invalid digit found in string");
        }
    }
    return std::nullopt;
}

bool is_json_content_type(const http::Request& request) {
    auto value = request.headers.get("content-type");
    if (!value) return false;
    std::string type(value->substr(0, value->find(';')));
    std::erase_if(type, [](char c) { return c == ' ' || c == '\t'; });
    std::ranges::transform(type, type.begin(),
                           [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    return type == "application/json" ||
           (type.starts_with("application/") && type.ends_with("+json"));
}

}  // namespace

http::Response disabled() {
    return http::Response::text(404, R"({"error":"revisions disabled"})", "application/json");
}

http::Task<http::Response> handle_sync_status(std::shared_ptr<const ServerState>, http::Request&) {
    co_return disabled();
}

http::Task<http::Response> handle_sync_now(std::shared_ptr<const ServerState> state,
                                           http::Request&) {
    if (state->boot_config.read_only) co_return http::Response::empty(403);
    co_return disabled();
}

http::Task<http::Response> handle_conflicts(std::shared_ptr<const ServerState>, http::Request&) {
    co_return disabled();
}

http::Task<http::Response> handle_resolve_conflict(std::shared_ptr<const ServerState> state,
                                                   http::Request& request) {
    if (request.extensions.get<server::auth::Actor>() == nullptr) {
        co_return http::Response::text(
            500, "Missing request extension: the caller record was not attached");
    }
    if (!is_json_content_type(request)) {
        co_return http::Response::text(415,
                                       "Expected request with `Content-Type: application/json`");
    }
    auto body = co_await form::read_body(request);
    if (!body) co_return std::move(body.error());
    auto json = common::json::parse_strict(*body);
    if (!json) {
        co_return http::Response::text(400,
                                       "Failed to parse the request body as JSON: " + json.error());
    }
    if (state->boot_config.read_only) co_return http::Response::empty(403);
    co_return disabled();
}

http::Task<http::Response> handle_conflict_side(std::shared_ptr<const ServerState>,
                                                http::Request& request) {
    auto query = form::read_query(request, kConflictSideQuery);
    if (!query) co_return std::move(query.error());
    co_return disabled();
}

http::Task<http::Response> handle_space_log(std::shared_ptr<const ServerState>,
                                            http::Request& request) {
    if (auto refusal = check_history_query(request)) co_return std::move(*refusal);
    co_return disabled();
}

http::Task<http::Response> handle_snapshot(std::shared_ptr<const ServerState>, http::Request&) {
    co_return disabled();
}

http::Task<http::Response> handle_file_revisions(std::shared_ptr<const ServerState>,
                                                 http::Request& request) {
    if (auto refusal = check_history_query(request)) co_return std::move(*refusal);
    co_return disabled();
}

}  // namespace tw::server::handlers::revisions
