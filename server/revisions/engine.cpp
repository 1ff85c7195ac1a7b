#include "server/revisions/engine.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <shared_mutex>

#include "server-common/revision.hpp"
#include "server-common/unicode.hpp"
#include "server/fs_guard.hpp"
#include "server/revisions/read.hpp"
#include "server/revisions/store.hpp"
#include "server/revisions/sync.hpp"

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

RevisionEngine::RevisionEngine()
    : RevisionEngine([] {
          auto inner = std::make_shared<EngineInner>();
          inner->store = std::make_shared<RevisionStore>(std::filesystem::path(), std::nullopt,
                                                         false, common::RevisionsMode::Disabled);
          inner->guard = std::make_shared<FsGuard>();
          return inner;
      }()) {}

void RevisionEngine::notify_file_saved() {
    std::lock_guard lock(status_mutex_);
    ++status_version_;
    pending_.reset();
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

// ===== Begin: history operations the revision endpoints use ===============

namespace tw::server::revisions {

namespace {

using conflicts::ResolveError;

nlohmann::ordered_json optional_number(const std::optional<std::uint64_t>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// An address at the author e-mail domain made from a name: lower-cased, each
// white-space character replaced by "-".
std::string synthesized_email(std::string_view name) {
    std::string lowered = common::unicode::to_lower(name);
    std::string local;
    for (std::size_t pos = 0; pos < lowered.size();) {
        std::size_t start = pos;
        char32_t c = common::unicode::next_code_point(lowered, pos);
        if (common::unicode::is_white_space(c)) {
            local.push_back('-');
        } else {
            local.append(lowered, start, pos - start);
        }
    }
    return local + "@" + std::string(kAuthorEmailDomain);
}

// The author of a resolution: the actor's display name (else user name) with
// its e-mail; without a name, the e-mail's local part; without either, the
// application.
conflicts::Resolver resolver_for(const auth::Actor& actor) {
    const std::optional<std::string>& name = actor.full_name ? actor.full_name : actor.user;
    if (name) {
        return {*name, actor.email ? *actor.email : synthesized_email(*name)};
    }
    if (actor.email) {
        std::string_view local = *actor.email;
        local = common::unicode::trim_white_space(local.substr(0, local.find('@')));
        if (!local.empty()) return {std::string(local), *actor.email};
    }
    return {std::string(kCommitterName), synthesized_email(kCommitterName)};
}

std::optional<std::string> file_hash(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return common::sha256_hex(bytes);
}

}  // namespace

nlohmann::ordered_json sync_snapshot_to_json(const SyncSnapshot& snapshot) {
    nlohmann::ordered_json out;
    out["sync"] = sync_state_to_json(snapshot.sync);
    out["lastAttempt"] = optional_number(snapshot.last_attempt);
    out["lastSuccess"] = optional_number(snapshot.last_success);
    out["version"] = snapshot.version;
    out["enabled"] = snapshot.enabled;
    out["paused"] = snapshot.paused;
    out["pending"] = optional_number(snapshot.pending);
    out["incoming"] = optional_number(snapshot.incoming);
    out["dirty"] = snapshot.dirty;
    return out;
}

void EngineInner::request_sync() {
    // Nothing in this engine runs a requested sync; the flag only records it.
    if (!sync_settings || paused.load() || running.load()) return;
    requested.store(true);
}

RevisionEngine::RevisionEngine(std::shared_ptr<EngineInner> inner) : inner_(std::move(inner)) {
    if (inner_->sync_settings && inner_->sync_settings->paused) {
        last_broadcast_ = SyncPaused{"Sync is paused"};
    } else if (auto root = inner_->sync_settings ? inner_->store->repo_root() : std::nullopt;
               root && store::merge_in_progress(*root)) {
        last_broadcast_ = SyncConflicted{conflicts::unmerged_paths(*root).value_or(
            std::vector<std::string>{})};
    }
}

std::shared_ptr<RevisionEngine> RevisionEngine::start(
    std::shared_ptr<RevisionStore> store, std::optional<async::BroadcastReceiver<FsEvent>> events,
    EngineTimings timings, std::optional<SyncSettings> settings) {
    return start_internal(std::move(store), std::move(events), timings, std::move(settings),
                          std::make_shared<FsGuard>());
}

std::shared_ptr<RevisionEngine> RevisionEngine::start_internal(
    std::shared_ptr<RevisionStore> store, std::optional<async::BroadcastReceiver<FsEvent>>,
    EngineTimings, std::optional<SyncSettings> settings, std::shared_ptr<FsGuard> guard) {
    if (auto root = store->repo_root(); root && store::merge_in_progress(*root)) {
        (void)conflicts::capture(*root);  // an unfinished merge gets its provenance
    }
    auto inner = std::make_shared<EngineInner>();
    inner->store = std::move(store);
    inner->guard = std::move(guard);
    inner->paused = settings && settings->paused;
    inner->sync_settings = std::move(settings);
    return std::shared_ptr<RevisionEngine>(new RevisionEngine(std::move(inner)));
}

std::expected<bool, std::string> RevisionEngine::snapshot_now() {
    const RevisionStore& store = *inner_->store;
    if (!store.managed()) return std::unexpected(std::string("revisions are not managed for this space"));
    std::lock_guard lock(inner_->commit_mutex);
    auto committed = store.commit_all(kCommitterName, synthesized_email(kCommitterName),
                                      "Manual snapshot");
    if (!committed) return std::unexpected(committed.error());
    return committed->has_value();
}

SyncState RevisionEngine::sync_state() const {
    std::lock_guard lock(state_mutex_);
    return last_broadcast_;
}

SyncSnapshot RevisionEngine::sync_snapshot() {
    SyncSnapshot snapshot;
    snapshot.sync = sync_state();
    auto uncommitted = read::uncommitted_files(*inner_->store);
    bool dirty = uncommitted && !uncommitted->empty();
    std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;
    if (auto root = inner_->store->repo_root()) {
        if (auto distance = sync::ahead_behind(*root, "HEAD")) counts = *distance;
    }
    {
        std::lock_guard lock(status_mutex_);
        std::optional<std::uint64_t> ahead = counts ? std::optional(counts->first) : std::nullopt;
        std::optional<std::uint64_t> behind = counts ? std::optional(counts->second) : std::nullopt;
        if (dirty != last_dirty_ || pending_ != ahead || incoming_ != behind) {
            ++status_version_;
            last_dirty_ = dirty;
            pending_ = ahead;
            incoming_ = behind;
        }
        snapshot.version = status_version_;
        snapshot.pending = pending_;
        snapshot.incoming = incoming_;
    }
    snapshot.enabled = inner_->sync_settings.has_value();
    snapshot.paused = inner_->paused.load();
    snapshot.dirty = dirty;
    return snapshot;
}

std::expected<conflicts::ConflictList, sync::SyncError> RevisionEngine::conflicts() {
    std::lock_guard commit(inner_->commit_mutex);
    std::unique_lock gate(inner_->guard->write_gate());
    auto root = inner_->store->repo_root();
    if (!root) return std::unexpected(sync::SyncError(sync::SyncError::Kind::NoRemote));
    auto listed = conflicts::listing(*root);
    if (!listed) return std::unexpected(listed.error());
    return std::move(listed->first);
}

std::expected<std::string, ResolveError> RevisionEngine::conflict_side(std::string_view id,
                                                                      std::string_view generation,
                                                                      std::string_view side) {
    std::lock_guard commit(inner_->commit_mutex);
    auto root = inner_->store->repo_root();
    if (!root) return std::unexpected(ResolveError::failed(sync::SyncError::Kind::NoRemote));
    return conflicts::download(*root, id, generation, side);
}

std::expected<conflicts::ConflictList, ResolveError> RevisionEngine::resolve_conflict(
    std::string_view id, const conflicts::ResolveRequest& request, const auth::Actor& actor) {
    std::expected<conflicts::ConflictList, ResolveError> result;
    {
        std::lock_guard commit(inner_->commit_mutex);
        std::unique_lock gate(inner_->guard->write_gate());
        auto root = inner_->store->repo_root();
        if (!root) return std::unexpected(ResolveError::failed(sync::SyncError::Kind::NoRemote));
        auto listed = conflicts::listing(*root);
        if (!listed) return std::unexpected(ResolveError::failed(listed.error()));
        std::optional<std::string> path;
        for (const auto& conflict : listed->first.conflicts) {
            if (conflict.id == id) path = conflict.path;
        }
        if (path) {
            // The watcher may publish the resolved file's change before
            // resolve_as returns, so the change is announced first: the chosen
            // side's bytes, or a deletion (a side without content, or "delete").
            // Accepting the edited working file changes nothing on disk.
            std::optional<std::string> expected;
            if (request.action == conflicts::Resolution::Local ||
                request.action == conflicts::Resolution::Remote) {
                auto side = conflicts::download(
                    *root, id, request.generation,
                    request.action == conflicts::Resolution::Local ? "local" : "remote");
                if (side) {
                    expected = common::sha256_hex(*side);
                } else if (side.error().kind() == ResolveError::Kind::UnsupportedResolution) {
                    expected = request.content_revision;
                }
            } else if (request.action == conflicts::Resolution::Delete) {
                expected = request.content_revision;
            }
            if (expected) {
                inner_->guard->record_expected_write(*path, *expected, actor, std::nullopt,
                                                     "git-conflict-resolution");
            }
        }
        result = conflicts::resolve_as(*root, id, request, resolver_for(actor));
        if (!result) return result;
        if (path) {
            // The watcher attributes the resolved file's change to the actor.
            inner_->guard->forget(*path);
            std::optional<std::string> hash = file_hash(*root / *path);
            if (!hash) hash = request.content_revision;
            if (hash) {
                inner_->guard->record_expected_write(*path, *hash, actor, std::nullopt,
                                                     "git-conflict-resolution");
            }
        }
    }
    inner_->request_sync();
    return result;
}

}  // namespace tw::server::revisions

// ===== End: history operations the revision endpoints use =================
