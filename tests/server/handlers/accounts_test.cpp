/*
 * Runs the /.accounts handler against a resolver that returns a canned account list and checks the
 * reply. Each Case gives the list, the caller and the expected body; the test puts the resolver
 * into a ServerState and the caller into the request as an Actor, then runs the handler task.
 * Bodies are compared as whole strings, so key order, entry order and left-out keys are part of
 * the contract.
 */
#include "server/handlers/accounts.hpp"

#include <gtest/gtest.h>

#include "server/auth/authorizer.hpp"
#include "server/auth/identity.hpp"
#include "server/state.hpp"
#include "support/run_task.hpp"

namespace tw::server::handlers::accounts {
namespace {

using auth::UserProfile;

class ListIdentity : public auth::IdentityResolver {
  public:
    explicit ListIdentity(std::optional<std::vector<UserProfile>> list) : list_(std::move(list)) {}
    UserProfile resolve(const std::optional<std::string>& user) const override {
        return {user, {}, {}};
    }
    std::optional<std::vector<UserProfile>> accounts() const override { return list_; }

  private:
    std::optional<std::vector<UserProfile>> list_;
};

struct Case {
    std::string name;
    // nullopt (the resolver has no list) differs from an empty or filled list. Without a list, an
    // anonymous caller still gets one entry with a null username; with kTwo, the same caller gets
    // "[]", not even the two listed accounts.
    std::optional<std::vector<UserProfile>> list;
    std::optional<std::string> user;
    std::optional<std::string> full_name;
    std::string expected;
};

class AccountsTest : public testing::TestWithParam<Case> {};

TEST_P(AccountsTest, MarksTheCaller) {
    const auto& c = GetParam();
    ServerState fields;
    fields.identity = std::make_shared<ListIdentity>(c.list);
    auto state = std::make_shared<const ServerState>(std::move(fields));
    http::Request request = http::Request::make("GET", "/.accounts");
    request.extensions.insert(auth::Actor{
        .user = c.user, .full_name = c.full_name, .email = "x@example.org", .level = 1});
    http::Response response = test::run_task(handle_accounts(state, request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(response.body, c.expected);
}

// u1 has no full name here, so CallerInList, whose actor is "User One", shows that a listed
// profile is reported as it stands and gains only the me mark. The email addresses appear in no
// expected body.
const std::vector<UserProfile> kTwo{{"u2", "User Two", "two@example.org"}, {"u1", {}, {}}};

INSTANTIATE_TEST_SUITE_P(
    Lists, AccountsTest,
    testing::Values(
        Case{"NoListNamedCaller", std::nullopt, "u1", "User One",
             R"([{"username":"u1","fullName":"User One","me":true}])"},
        Case{"NoListAnonymousCaller", std::nullopt, std::nullopt, std::nullopt,
             R"([{"username":null,"me":true}])"},
        Case{"CallerInList", kTwo, "u1", "User One",
             R"([{"username":"u2","fullName":"User Two"},{"username":"u1","me":true}])"},
        Case{"CallerAppended", kTwo, "u3", "User Three",
             R"([{"username":"u2","fullName":"User Two"},{"username":"u1"},)"
             R"({"username":"u3","fullName":"User Three","me":true}])"},
        Case{"EmptyListCallerAppended", std::vector<UserProfile>{}, "u1", std::nullopt,
             R"([{"username":"u1","me":true}])"},
        Case{"ListAnonymousCaller", kTwo, std::nullopt, "Someone", "[]"},
        Case{"NamelessProfileNeverMe", std::vector<UserProfile>{{{}, "Ghost", {}}}, "u1",
             std::nullopt, R"([{"username":null,"fullName":"Ghost"},{"username":"u1","me":true}])"},
        Case{"NamesCompareExactly", std::vector<UserProfile>{{"U1", {}, {}}}, "u1", std::nullopt,
             R"([{"username":"U1"},{"username":"u1","me":true}])"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tw::server::handlers::accounts
