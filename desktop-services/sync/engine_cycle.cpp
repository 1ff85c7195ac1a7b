// The full sync cycle over both listings, the single-path sync between
// cycles, and the removal of ignored paths from the baseline.
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "desktop-services/sync/engine.hpp"

namespace tw::desktop::sync {

using common::FileMeta;
using common::SpaceError;

namespace {

using MetaMap = std::unordered_map<std::string, FileMeta>;

constexpr std::string_view kPlugSuffix = ".plug.js";

bool is_not_found(const SpaceError& error) { return error.kind() == SpaceError::Kind::NotFound; }

bool take_running(std::atomic<bool>& running) {
    bool idle = false;
    return running.compare_exchange_strong(idle, true);
}

// Gives the engine back on every way out of a sync, exceptions included.
class RunningHold {
  public:
    explicit RunningHold(std::atomic<bool>& running) : running_(running) {}
    ~RunningHold() { running_.store(false); }
    RunningHold(const RunningHold&) = delete;
    RunningHold& operator=(const RunningHold&) = delete;

  private:
    std::atomic<bool>& running_;
};

SpaceError listing_fault(std::string text) {
    return SpaceError::io(
        common::IoError::custom(common::IoErrorKind::InvalidData, std::move(text)));
}

std::string fold_case(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

std::optional<FileMeta> find_meta(const MetaMap& map, const std::string& name) {
    auto found = map.find(name);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

// The listing keyed by name. A name listed more than once is asked for on
// its own, and what the side answers for that one name is what the decision
// gets (NotFound: absent). When even that fails the name is held out of the
// cycle, so that no decision runs on a side it cannot see. Every repeated
// name is a fault of the listing, reported once per side.
void index_listing(std::vector<FileMeta> list, common::SpacePrimitives& side,
                   std::string_view side_name, MetaMap& out, std::unordered_set<std::string>& held,
                   std::vector<SpaceError>& faults) {
    std::vector<std::string> repeated;
    out.reserve(list.size());
    for (auto& meta : list) {
        auto [entry, inserted] = out.try_emplace(meta.name, meta);
        if (!inserted && std::find(repeated.begin(), repeated.end(), meta.name) == repeated.end()) {
            repeated.push_back(meta.name);
        }
    }
    if (repeated.empty()) return;
    for (const auto& name : repeated) {
        spdlog::warn("[sync] The {} lists {} more than once, asking for it alone", side_name, name);
        auto meta = side.get_file_meta(name);
        if (meta) {
            out[name] = *meta;
        } else if (is_not_found(meta.error())) {
            out.erase(name);
        } else {
            spdlog::warn("[sync] Leaving {} out of this cycle: {}", name, meta.error().message());
            out.erase(name);
            held.insert(name);
        }
    }
    faults.push_back(listing_fault(fmt::format("the {} lists {} name(s) more than once: {}",
                                               side_name, repeated.size(), repeated.front())));
}

}  // namespace

struct SpaceSync::Cycle {
    MetaMap local;
    MetaMap remote;
    std::unordered_set<std::string> blocked;  // remote names may_sync refuses
    std::vector<std::string> work;            // read-only once the workers run
    std::atomic<std::size_t> next{0};
    std::atomic<std::int32_t> operations{0};
    std::atomic<std::uint64_t> processed{0};
    // Listing faults, answered after the workers' errors.
    std::vector<SpaceError> faults;
};

namespace {

// On a primary that ignores letter case, names that differ only in case are
// one local file: deciding on two of them in one cycle would write both
// remote files over one local file, or delete the remote one whose name the
// local listing does not show. Of each such group only one name is decided
// in a cycle: the name the local listing shows, else the one the baseline
// records, else the first in byte order; the others wait. Two remote names
// in a group cannot both be synced at all and are reported; a name whose
// case changed on one side only settles over the next cycles.
void hold_case_groups(const std::vector<std::string>& work, const MetaMap& local,
                      const MetaMap& remote, Baseline& baseline,
                      std::unordered_set<std::string>& held, std::vector<SpaceError>& faults) {
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& name : work) groups[fold_case(name)].push_back(name);
    for (auto& [folded, names] : groups) {
        if (names.size() < 2) continue;
        const std::string* chosen = nullptr;
        for (const auto& name : names) {
            if (local.contains(name)) chosen = &name;
        }
        if (chosen == nullptr) {
            std::lock_guard lock(baseline.mutex);
            for (const auto& name : names) {
                if (chosen == nullptr && baseline.snapshot.files.contains(name)) chosen = &name;
            }
        }
        if (chosen == nullptr) chosen = &names.front();
        std::size_t remote_names = 0;
        for (const auto& name : names) {
            if (remote.contains(name)) ++remote_names;
            if (&name != chosen) held.insert(name);
        }
        if (remote_names > 1) {
            spdlog::warn(
                "[sync] The secondary holds {} names that are one local file, syncing only {}",
                remote_names, *chosen);
            faults.push_back(
                listing_fault(fmt::format("the secondary holds {} names that differ only in "
                                          "letter case and are one local file: {}",
                                          remote_names, *chosen)));
        } else {
            spdlog::info("[sync] Names differing only in letter case, syncing {} first", *chosen);
        }
    }
}

}  // namespace

SyncCount SpaceSync::sync_files(Baseline& baseline, const ProgressCallback& progress,
                                bool initial_sync) {
    if (!take_running(running)) {
        spdlog::warn("[sync] Sync already in progress...");
        return kBusy;
    }
    RunningHold hold(running);
    const auto started = std::chrono::steady_clock::now();
    spdlog::info("[sync] Performing a full sync cycle...");
    (void)prune_excluded_snapshot(baseline);

    auto local_list = primary->fetch_file_list();
    if (!local_list) return std::unexpected(local_list.error());
    auto remote_list = secondary->fetch_file_list();
    if (!remote_list) return std::unexpected(remote_list.error());
    if (stopping()) return 0;

    Cycle cycle;
    std::unordered_set<std::string> held;
    index_listing(std::move(*local_list), *primary, "primary", cycle.local, held, cycle.faults);
    index_listing(std::move(*remote_list), *secondary, "secondary", cycle.remote, held,
                  cycle.faults);
    for (const auto& [name, meta] : cycle.remote) {
        if (!may_sync(name)) cycle.blocked.insert(name);
    }

    auto& work = cycle.work;
    {
        std::lock_guard lock(baseline.mutex);
        work.reserve(baseline.snapshot.files.size() + cycle.local.size() + cycle.remote.size());
        for (const auto& [name, times] : baseline.snapshot.files) work.push_back(name);
    }
    for (const auto& [name, meta] : cycle.local) work.push_back(name);
    for (const auto& [name, meta] : cycle.remote) work.push_back(name);
    std::sort(work.begin(), work.end());
    work.erase(std::unique(work.begin(), work.end()), work.end());
    std::erase_if(work, [&](const std::string& name) { return excluded(name); });
    if (primary_ignores_case) {
        hold_case_groups(work, cycle.local, cycle.remote, baseline, held, cycle.faults);
    }
    if (!held.empty()) {
        std::erase_if(work, [&](const std::string& name) { return held.contains(name); });
    }
    std::stable_partition(work.begin(), work.end(),
                          [](const std::string& name) { return name.ends_with(kPlugSuffix); });

    run_workers(cycle, baseline, progress, initial_sync);

    const std::int32_t operations = cycle.operations.load();
    std::vector<SpaceError>& errors = cycle.faults;
    if (!errors.empty()) {
        spdlog::warn("[sync] Run had {} worker error(s) after {} operations", errors.size(),
                     operations);
        for (const auto& error : errors) {
            if (error.kind() == SpaceError::Kind::Unauthorized) return std::unexpected(error);
        }
        return std::unexpected(errors.front());
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    spdlog::info("[sync] Completed: {} operations in {:.1f}s", operations, elapsed.count());
    return operations;
}

void SpaceSync::run_workers(Cycle& cycle, Baseline& baseline, const ProgressCallback& progress,
                            bool initial_sync) {
    struct Outcome {
        std::optional<SpaceError> error;
        std::exception_ptr exception;
    };
    std::array<Outcome, kWorkers> outcomes;
    std::atomic<bool> abandoned{false};  // set when a worker could not be started
    const std::uint64_t total = cycle.work.size();

    auto worker = [&](std::size_t index) {
        const std::string name = "sync-worker-" + std::to_string(index + 1);
        pthread_setname_np(pthread_self(), name.c_str());
        try {
            while (!stopping() && !abandoned.load()) {
                const std::size_t next = cycle.next.fetch_add(1);
                if (next >= cycle.work.size()) return;
                const std::string& path = cycle.work[next];
                const bool wanted = !cycle.blocked.contains(path);
                auto count =
                    sync_file(path, find_meta(cycle.local, path), find_meta(cycle.remote, path),
                              wanted, baseline, initial_sync, SyncOrigin::Local);
                if (!count) {
                    outcomes[index].error = count.error();
                    return;
                }
                cycle.operations.fetch_add(*count);
                const std::uint64_t processed = cycle.processed.fetch_add(1) + 1;
                if (*count > 0 && progress) progress(processed, total);
            }
        } catch (...) {
            // Never let an exception out of a thread (that ends the process):
            // the cycle rethrows it once every worker has ended.
            spdlog::error("[sync] {} ended by an exception", name);
            outcomes[index].exception = std::current_exception();
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(kWorkers);
    try {
        for (std::size_t i = 0; i < kWorkers; ++i) threads.emplace_back(worker, i);
    } catch (...) {
        abandoned.store(true);
        for (auto& thread : threads) thread.join();
        throw;
    }
    for (auto& thread : threads) thread.join();

    std::vector<SpaceError> errors;
    std::exception_ptr first_exception;
    for (auto& outcome : outcomes) {
        if (outcome.error) {
            spdlog::error("[sync] Worker error: {}", outcome.error->message());
            errors.push_back(std::move(*outcome.error));
        }
        if (outcome.exception && !first_exception) first_exception = outcome.exception;
    }
    if (first_exception) std::rethrow_exception(first_exception);
    cycle.faults.insert(cycle.faults.begin(), errors.begin(), errors.end());
}

SyncCount SpaceSync::sync_single_file(std::string_view path, Baseline& baseline,
                                      SyncOrigin origin) {
    if (excluded(path)) {
        std::lock_guard lock(baseline.mutex);
        engine::forget_snapshot_path(baseline.snapshot, path);
        return 0;
    }
    if (!take_running(running)) return kBusy;
    RunningHold hold(running);
    {
        std::lock_guard lock(baseline.mutex);
        if (baseline.snapshot.nonSyncedFiles.contains(std::string(path))) {
            spdlog::info("[sync] File marked non-synced, skipping: {}", path);
            return 0;
        }
    }
    auto meta_of =
        [&](common::SpacePrimitives& side) -> common::SpaceResult<std::optional<FileMeta>> {
        auto meta = side.get_file_meta(path);
        if (meta) return std::optional<FileMeta>(std::move(*meta));
        if (is_not_found(meta.error())) return std::optional<FileMeta>();
        return std::unexpected(meta.error());
    };
    auto local = meta_of(*primary);
    if (!local) return std::unexpected(local.error());
    auto remote = meta_of(*secondary);
    if (!remote) return std::unexpected(remote.error());
    return sync_file(path, *local, *remote, true, baseline, false, origin);
}

bool SpaceSync::prune_excluded_snapshot(Baseline& baseline) {
    std::lock_guard lock(baseline.mutex);
    return engine::prune_snapshot_paths(baseline.snapshot, excluded);
}

namespace engine {

bool prune_snapshot_paths(types::SyncSnapshot& snapshot,
                          const std::function<bool(std::string_view path)>& excluded) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> doomed;
    auto consider = [&](const std::string& path) {
        if (seen.insert(path).second && excluded(path)) doomed.push_back(path);
    };
    for (const auto& [path, times] : snapshot.files) consider(path);
    for (const auto& [path, meta] : snapshot.nonSyncedFiles) consider(path);
    for (const auto& path : snapshot.deletedPaths) consider(path);
    for (const auto& [path, at] : snapshot.readOnlyPaths) consider(path);
    for (const auto& [path, hash] : snapshot.remoteHashes) consider(path);
    for (const auto& [path, hash] : snapshot.baseHashes) consider(path);
    for (const auto& path : doomed) forget_snapshot_path(snapshot, path);
    return !doomed.empty();
}

}  // namespace engine

}  // namespace tw::desktop::sync
