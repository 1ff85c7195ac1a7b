#include "server/revisions/engine.hpp"

namespace tw::server::revisions {

namespace {

struct SyncStateJson {
    nlohmann::ordered_json operator()(const SyncIdle&) const { return {{"state", "idle"}}; }
    nlohmann::ordered_json operator()(const SyncRunning&) const { return {{"state", "syncing"}}; }
    nlohmann::ordered_json operator()(const SyncConflicted& s) const {
        nlohmann::ordered_json out;
        out["state"] = "conflicted";
        out["paths"] = s.paths;
        return out;
    }
    nlohmann::ordered_json operator()(const SyncPaused& s) const {
        nlohmann::ordered_json out;
        out["state"] = "paused";
        out["reason"] = s.reason;
        return out;
    }
    nlohmann::ordered_json operator()(const SyncFailed& s) const {
        nlohmann::ordered_json out;
        out["state"] = "error";
        out["kind"] = s.kind;
        if (!s.message.empty()) out["message"] = s.message;
        return out;
    }
};

}  // namespace

nlohmann::ordered_json sync_state_to_json(const SyncState& state) {
    return std::visit(SyncStateJson{}, state);
}

RevisionEngine::RevisionEngine() = default;

void RevisionEngine::notify_file_saved() {
    std::lock_guard lock(status_mutex_);
    ++status_version_;
}

SyncState RevisionEngine::last_broadcast_sync_state() const {
    std::lock_guard lock(state_mutex_);
    return last_broadcast_;
}

async::BroadcastReceiver<SyncState> RevisionEngine::subscribe_sync_states() {
    return sync_states_.subscribe();
}

std::uint64_t RevisionEngine::status_version() const {
    std::lock_guard lock(status_mutex_);
    return status_version_;
}

}  // namespace tw::server::revisions
