/*
 * Keeps log lines in a queue guarded by a mutex and answers queries with copies, so a result stays
 * valid while other threads push.
 */
#include "server/runtime/logs.hpp"

namespace tw::server::runtime {

nlohmann::ordered_json LogEntry::to_json() const {
    nlohmann::ordered_json out;
    out["level"] = level;
    out["text"] = text;
    out["timestamp"] = timestamp;
    return out;
}

LogBuffer::LogBuffer() : shared_(std::make_shared<Shared>()) {}

void LogBuffer::push(LogEntry entry) {
    std::lock_guard lock(shared_->mutex);
    shared_->entries.push_back(std::move(entry));
}

std::vector<LogEntry> LogBuffer::query(std::size_t limit, std::optional<std::int64_t> since) const {
    std::vector<LogEntry> copies;
    std::lock_guard lock(shared_->mutex);
    for (const LogEntry& entry : shared_->entries) {
        if (!since || entry.timestamp > *since) copies.push_back(entry);
    }
    // Entries stand in push order, so the surplus goes from the front: 5 matches with limit 2 lose
    // the first 3, and limit 0 leaves none.
    if (copies.size() > limit)
        copies.erase(copies.begin(), copies.end() - static_cast<std::ptrdiff_t>(limit));
    return copies;
}

}  // namespace tw::server::runtime
