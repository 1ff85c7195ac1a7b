// The state of the device authorisation grant of the command-line client
// "tarnwick-cli": the device asks for a long device code and a short user
// code, shows the user code to its user, and polls with the device code
// while the user, signed in through a browser, approves or denies.
//
// Everything lives in memory: a restart forgets every attempt and both rate
// windows. Times are whole seconds since the Unix epoch passed in by the
// caller (device::now in the server); an age is now minus the stored time,
// 0 when the stored time lies ahead. Refusals are OAuth error codes; no
// operation logs. Safe for concurrent use: one lock serialises every
// operation, none of which waits for anything else while holding it.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tw::server::auth {

// The user's answer to one attempt.
struct DeviceApproved {
    std::string username;
    bool operator==(const DeviceApproved&) const = default;
};
struct DeviceDenied {
    bool operator==(const DeviceDenied&) const = default;
};
using DeviceDecision = std::variant<DeviceApproved, DeviceDenied>;

// One device authorisation request.
struct Attempt {
    // 64 lowercase hexadecimal digits; the attempt's key.
    std::string device_code;
    // "ABCD-EFGH": eight characters of the user-code alphabet around a "-".
    std::string user_code;
    std::string device_name;
    // Absent while pending; set once.
    std::optional<DeviceDecision> decision;
    std::uint64_t created_at = 0;
    // Seconds a device must wait between two polls.
    std::uint64_t interval = 0;
    std::optional<std::uint64_t> last_poll;

    bool operator==(const Attempt&) const = default;
};

// The OAuth error codes of the device grant.
enum class DeviceError {
    slow_down,
    invalid_grant,
    expired_token,
    authorization_pending,
    access_denied,
    unauthorized_client,
};

// "slow_down", "invalid_grant", "expired_token", "authorization_pending",
// "access_denied" or "unauthorized_client".
std::string_view device_error_code(DeviceError error);

class DeviceStore {
  public:
    static constexpr std::uint64_t kLifetimeSecs = 300;
    static constexpr std::uint64_t kFirstIntervalSecs = 5;
    static constexpr std::uint64_t kIntervalStepSecs = 5;
    // Attempts held (expired ones purged first) from which an issue is refused.
    static constexpr std::size_t kMaxAttempts = 256;
    // Issues counted in the last 60 seconds from which an issue is refused.
    static constexpr std::size_t kIssueWindowLimit = 30;
    // Lookups and decisions together, likewise.
    static constexpr std::size_t kLookupWindowLimit = 60;
    static constexpr std::uint64_t kWindowSecs = 60;

    DeviceStore() = default;
    DeviceStore(const DeviceStore&) = delete;
    DeviceStore& operator=(const DeviceStore&) = delete;

    // A new pending attempt, or slow_down when the store holds too many
    // attempts or too many were issued in the last minute (the refused call is
    // not counted). Codes come from the OS random source; its failure aborts
    // the process.
    std::expected<Attempt, DeviceError> issue(std::string device_name, std::uint64_t now);

    // The pending, unexpired attempt whose user code matches the typed one
    // after normalisation; invalid_grant when there is none, slow_down when
    // the lookup window is full.
    std::expected<Attempt, DeviceError> lookup(std::string_view typed_user_code, std::uint64_t now);

    // Records the decision on the attempt lookup would find. A decision is
    // final: a second one finds nothing and gets invalid_grant.
    std::expected<void, DeviceError> decide(std::string_view typed_user_code,
                                            DeviceDecision decision, std::uint64_t now);

    // One poll of the device: the approving user's name once (the attempt is
    // then gone), or unauthorized_client (a client other than "tarnwick-cli"),
    // invalid_grant, expired_token, slow_down (polled within the interval,
    // which grows by 5 seconds), authorization_pending or access_denied.
    std::expected<std::string, DeviceError> poll(std::string_view device_code,
                                                 std::string_view client_id, std::uint64_t now);

  private:
    // Drops times of the window older than a minute; false when the window
    // is full, else counts `now` in it.
    static bool admit(std::vector<std::uint64_t>& window, std::size_t limit, std::uint64_t now);
    Attempt* find_pending(std::string_view typed_user_code, std::uint64_t now);

    std::mutex mutex_;
    std::unordered_map<std::string, Attempt> attempts_;
    std::vector<std::uint64_t> issue_times_;
    std::vector<std::uint64_t> lookup_times_;
};

namespace device {

// The clock of the token and device endpoints: whole seconds since the Unix
// epoch, 0 when the system clock reads earlier.
std::uint64_t now();

// A user code as compared: without "-" and Unicode white space, fully
// upper-cased ("abcd efgh" gives "ABCDEFGH"; a typed "0" stays "0").
std::string normalize_user_code(std::string_view code);

}  // namespace device

}  // namespace tw::server::auth
