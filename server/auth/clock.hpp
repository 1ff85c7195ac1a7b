// The clock of the sign-in server: whole seconds (and, for the failed-login
// lockout, milliseconds) since the Unix epoch, a reading before the epoch
// counting as 0. Components take the clock as a function so tests can set
// the time; the default reads the system clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

namespace tw::server::auth {

using SecondsClock = std::function<std::uint64_t()>;
using MillisClock = std::function<std::int64_t()>;

inline std::uint64_t unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

inline std::int64_t unix_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return millis < 0 ? 0 : static_cast<std::int64_t>(millis);
}

// a + b, or the largest 64-bit value when the sum does not fit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

}  // namespace tw::server::auth
