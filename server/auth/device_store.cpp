/*
 * Runs the device grant as a small state machine over one map. An issue adds a pending attempt, a
 * lookup or decision reaches it by user code, and a poll reaches it by device code and removes it
 * once it has expired or its answer is delivered. Operations take the mutex before they touch the
 * map or the rate windows, and the private helpers count on that lock being held. Lookups and
 * decisions draw on one shared window, issues on another.
 */
#include "server/auth/device_store.hpp"

#include <array>

#include "server-common/unicode.hpp"
#include "server/auth/clock.hpp"
#include "server/auth/os_random.hpp"

namespace tw::server::auth {

namespace {

// Exactly 32 characters, so the low five bits of a random byte pick each one equally often; a
// shorter text would let the index run past its end. I, O, 0 and 1 are absent.
constexpr std::string_view kUserCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view kDeviceClient = "tarnwick-cli";

// The subtraction is unsigned: without the test, a stored time ahead of `now` would wrap to a huge
// age and expire at once. With now 100 and then 105 the age is 0.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

std::string_view device_error_code(DeviceError error) {
    switch (error) {
        case DeviceError::slow_down:
            return "slow_down";
        case DeviceError::invalid_grant:
            return "invalid_grant";
        case DeviceError::expired_token:
            return "expired_token";
        case DeviceError::authorization_pending:
            return "authorization_pending";
        case DeviceError::access_denied:
            return "access_denied";
        case DeviceError::unauthorized_client:
            return "unauthorized_client";
    }
    return "invalid_grant";
}

// A sliding window: a time of 100 still counts at 159 and is dropped at 160. A refused call stores
// nothing, so repeated refused calls do not prolong the refusal. The caller must hold mutex_.
bool DeviceStore::admit(std::vector<std::uint64_t>& window, std::size_t limit, std::uint64_t now) {
    std::erase_if(window, [now](std::uint64_t t) { return age(now, t) >= kWindowSecs; });
    if (window.size() >= limit) return false;
    window.push_back(now);
    return true;
}

std::expected<Attempt, DeviceError> DeviceStore::issue(std::string device_name, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    std::erase_if(attempts_, [now](const auto& entry) {
        return age(now, entry.second.created_at) >= kLifetimeSecs;
    });
    // Tested before admit, so a refusal for a full store uses up no slot of the issue window.
    if (attempts_.size() >= kMaxAttempts) return std::unexpected(DeviceError::slow_down);
    if (!admit(issue_times_, kIssueWindowLimit, now)) {
        return std::unexpected(DeviceError::slow_down);
    }

    std::string device_code;
    std::string raw_user_code;
    for (;;) {
        std::array<unsigned char, 40> bytes;
        os_random::fill(bytes);
        device_code = os_random::lower_hex(std::span(bytes).first<32>());
        raw_user_code.clear();
        for (unsigned char b : std::span(bytes).last<8>()) {
            raw_user_code.push_back(kUserCodeAlphabet[b & 31]);
        }
        bool taken = false;
        // Stored codes contain a "-", so they are normalised before the comparison. A clash draws
        // all 40 bytes again, because find_pending returns the first match and needs user codes to
        // be unique.
        for (const auto& [_, attempt] : attempts_) {
            if (device::normalize_user_code(attempt.user_code) == raw_user_code) taken = true;
        }
        if (!taken) break;
    }

    Attempt attempt{
        .device_code = device_code,
        .user_code = raw_user_code.substr(0, 4) + "-" + raw_user_code.substr(4),
        .device_name = std::move(device_name),
        .decision = std::nullopt,
        .created_at = now,
        .interval = kFirstIntervalSecs,
        .last_poll = std::nullopt,
    };
    attempts_.insert_or_assign(device_code, attempt);
    return attempt;
}

// The pointer leads into attempts_, so it may be used only while the caller holds the lock.
// Skipping decided attempts is what makes a decision final.
Attempt* DeviceStore::find_pending(std::string_view typed_user_code, std::uint64_t now) {
    const std::string wanted = device::normalize_user_code(typed_user_code);
    for (auto& [_, attempt] : attempts_) {
        if (attempt.decision || age(now, attempt.created_at) >= kLifetimeSecs) continue;
        if (device::normalize_user_code(attempt.user_code) == wanted) return &attempt;
    }
    return nullptr;
}

std::expected<Attempt, DeviceError> DeviceStore::lookup(std::string_view typed_user_code,
                                                        std::uint64_t now) {
    std::lock_guard lock(mutex_);
    // The slot is taken before the search, so wrong codes count too. A lookup followed by a
    // decision costs two of the 60 slots.
    if (!admit(lookup_times_, kLookupWindowLimit, now)) {
        return std::unexpected(DeviceError::slow_down);
    }
    const Attempt* found = find_pending(typed_user_code, now);
    if (!found) return std::unexpected(DeviceError::invalid_grant);
    return *found;
}

std::expected<void, DeviceError> DeviceStore::decide(std::string_view typed_user_code,
                                                     DeviceDecision decision, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    if (!admit(lookup_times_, kLookupWindowLimit, now)) {
        return std::unexpected(DeviceError::slow_down);
    }
    Attempt* found = find_pending(typed_user_code, now);
    if (!found) return std::unexpected(DeviceError::invalid_grant);
    found->decision = std::move(decision);
    return {};
}

std::expected<std::string, DeviceError> DeviceStore::poll(std::string_view device_code,
                                                          std::string_view client_id,
                                                          std::uint64_t now) {
    if (client_id != kDeviceClient) return std::unexpected(DeviceError::unauthorized_client);
    std::lock_guard lock(mutex_);
    auto it = attempts_.find(std::string(device_code));
    if (it == attempts_.end()) return std::unexpected(DeviceError::invalid_grant);
    Attempt& attempt = it->second;
    if (age(now, attempt.created_at) >= kLifetimeSecs) {
        attempts_.erase(it);
        return std::unexpected(DeviceError::expired_token);
    }
    // Must be worked out before last_poll is overwritten. Early polls restart the wait as well:
    // with interval 5 and polls at 10 and 13, the second gets slow_down, the interval becomes 10
    // and the next accepted poll is at 23.
    const bool too_early = attempt.last_poll && age(now, *attempt.last_poll) < attempt.interval;
    attempt.last_poll = now;
    if (too_early) {
        attempt.interval = saturating_add(attempt.interval, kIntervalStepSecs);
        return std::unexpected(DeviceError::slow_down);
    }
    if (!attempt.decision) return std::unexpected(DeviceError::authorization_pending);
    // Moved out first, because the erase destroys what `attempt` refers to. Approval and denial
    // are both delivered once; a later poll gets invalid_grant. An early poll has already
    // returned, leaving the decision in place.
    DeviceDecision decision = std::move(*attempt.decision);
    attempts_.erase(it);
    if (auto* approved = std::get_if<DeviceApproved>(&decision)) {
        return std::move(approved->username);
    }
    return std::unexpected(DeviceError::access_denied);
}

namespace device {

std::uint64_t now() { return unix_seconds(); }

std::string normalize_user_code(std::string_view code) {
    std::string kept;
    for (std::size_t pos = 0; pos < code.size();) {
        const std::size_t start = pos;
        // The call moves `pos` past one character, so the slice from `start` copies that
        // character's original bytes whole.
        const char32_t c = common::unicode::next_code_point(code, pos);
        if (c == U'-' || common::unicode::is_white_space(c)) continue;
        kept.append(code.substr(start, pos - start));
    }
    return common::unicode::to_upper(kept);
}

}  // namespace device

}  // namespace tw::server::auth
