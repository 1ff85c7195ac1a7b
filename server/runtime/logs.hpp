// The log entries of a client runtime, as "/.runtime/logs" reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tw::server::runtime {

// One log line of the runtime. JSON: {"level":…,"text":…,"timestamp":…}.
struct LogEntry {
    std::string level;
    std::string text;
    std::int64_t timestamp = 0;

    nlohmann::ordered_json to_json() const;
    bool operator==(const LogEntry&) const = default;
};

// The entries of one runtime, oldest first, without a bound. Copies share one
// queue; every operation is safe from any thread and holds the lock only
// while it copies entries.
class LogBuffer {
  public:
    LogBuffer();

    void push(LogEntry entry);
    // Copies of the entries whose timestamp is strictly greater than `since`
    // (all when absent); of more than `limit`, only the newest `limit`.
    // Oldest first.
    std::vector<LogEntry> query(std::size_t limit, std::optional<std::int64_t> since) const;

  private:
    struct Shared {
        mutable std::mutex mutex;
        std::deque<LogEntry> entries;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace tw::server::runtime
