/*
 * Checks that make_server_state refuses a set of fields in which a required part is null and names
 * that part in its error. Each row removes one part from a complete set, and the untouched set is
 * accepted at the end, so a refusal can only come from the part that was dropped.
 */
#include "server/state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "server/auth/identity.hpp"
#include "server/fs_guard.hpp"
#include "support/memory_space.hpp"

namespace tw::server {
namespace {

// Fills the identity slot with the least the interface asks for: an empty profile for any input
// and no account list.
class NamedUser final : public auth::IdentityResolver {
  public:
    auth::UserProfile resolve(const std::optional<std::string>&) const override { return {}; }
    std::optional<std::vector<auth::UserProfile>> accounts() const override { return std::nullopt; }
};

ServerState complete_fields() {
    ServerState fields;
    fields.space = std::make_shared<test::MemorySpace>();
    fields.fs_guard = std::make_shared<FsGuard>();
    fields.fs_events = std::make_shared<async::BroadcastChannel<FsEvent>>(kFsEventCapacity);
    fields.identity = std::make_shared<NamedUser>();
    return fields;
}

TEST(ServerStateFactory, RefusesAStateWithoutOneOfItsRequiredParts) {
    struct Case {
        std::string error;
        std::function<void(ServerState&)> drop;
    };
    const Case cases[] = {
        {"a space server needs its storage", [](ServerState& s) { s.space = nullptr; }},
        {"a space server needs its file guard", [](ServerState& s) { s.fs_guard = nullptr; }},
        {"a space server needs its file event channel",
         [](ServerState& s) { s.fs_events = nullptr; }},
        {"a space server needs its identity resolver",
         [](ServerState& s) { s.identity = nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Built anew for each row, because the fields are moved into the factory and a part
        // dropped by an earlier row would still be missing.
        ServerState fields = complete_fields();
        c.drop(fields);
        auto state = make_server_state(std::move(fields));
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error(), c.error);
    }
    auto state = make_server_state(complete_fields());
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE((*state)->space);
}

}  // namespace
}  // namespace tw::server
