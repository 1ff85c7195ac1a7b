/*
 * Turns runtime errors into display text and gives the optional backend operations the answers of
 * a backend without a manager, so a subclass overrides only what it supports.
 */
#include "server/runtime/backend.hpp"

#include <fmt/format.h>

namespace tw::server::runtime {

std::string RuntimeError::message() const {
    switch (kind_) {
        case Kind::Forbidden:
            return "runtime access denied";
        case Kind::NotReady:
            return "runtime not ready";
        case Kind::Timeout:
            return "runtime request timed out";
        case Kind::Transport:
            return fmt::format("runtime transport error: {}", detail_);
        case Kind::Script:
            return detail_;
    }
    // Reached only if `kind_` holds a value outside the enumeration; without this return the
    // function would then run off its end.
    return detail_;
}

RuntimeResult<std::shared_ptr<RuntimeBackend>> RuntimeBackend::for_actor(const auth::Actor&) {
    // The null pointer is a success value, so callers check the result first and the pointer
    // second.
    return std::shared_ptr<RuntimeBackend>();
}

RuntimeResult<void> RuntimeBackend::stop(std::string_view) {
    return std::unexpected(RuntimeError::transport("runtime management unavailable"));
}

RuntimeResult<void> RuntimeBackend::restart(std::string_view) {
    return std::unexpected(RuntimeError::transport("runtime management unavailable"));
}

RuntimeResult<ManageOutcome> RuntimeBackend::manage_runtime(const Json&) { return ManageOutcome{}; }

}  // namespace tw::server::runtime
