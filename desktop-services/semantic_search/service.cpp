/*
 * Runs the background side of semantic search: one detached worker repeatedly calls `tick`, which
 * obtains the model, counts the pages of the registered spaces, refreshes their indexes and sums
 * up the result. Registering a space or switching search on or off changes shared state and wakes
 * that worker. Long steps run without `spaces_mutex`, so a cycle carries the generation it started
 * with and checks it under the status lock before publishing. The process-wide instance is built
 * lazily under one slot mutex, must be configured before that, and is stopped with a bounded wait
 * at exit.
 */
#include "desktop-services/semantic_search/service.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "desktop-services/app_settings.hpp"
#include "desktop-services/semantic_search/refresh.hpp"

namespace tw::desktop::semantic_search {

namespace {

// Upper limit on the pause between two ticks when nothing wakes the worker, so a failed model load
// is tried again and closed spaces are dropped without any outside event.
constexpr auto kIdleWait = std::chrono::seconds(30);
constexpr std::string_view kWorkerFailed = "Could not start semantic search worker";
// Names the fallback directory when TW_APP_DATA is not set.
constexpr std::string_view kApplicationId = "app.tarnwick.desktop";

class ModelEmbedder final : public Embedder {
  public:
    explicit ModelEmbedder(Model model) : model_(std::move(model)) {}
    std::expected<Embedding, std::string> embed(std::string_view text,
                                                bool is_query) const override {
        return model_.embed(text, is_query);
    }

  private:
    Model model_;
};

}  // namespace

// The returned loader owns `files` and does not use them up, so it can be called again after a
// failed load or once the model has been dropped.
ModelLoader model_loader(ModelFiles files) {
    return [files = std::move(files)](
               const std::filesystem::path& model_dir, const IsActive& is_active,
               const OnPhase& on_phase) -> std::expected<std::unique_ptr<Embedder>, std::string> {
        auto loaded = Model::load(files, model_dir, is_active, on_phase);
        if (!loaded) return std::unexpected(loaded.error());
        return std::make_unique<ModelEmbedder>(std::move(*loaded));
    };
}

// The record is built before `spaces_mutex` is taken, and the worker is woken after it is
// released. Work already running on a replaced record keeps it alive through its own shared
// pointer.
void SearchService::register_space(std::string key, const common::SpaceHandle& storage) {
    const bool on = enabled.load();
    {
        auto space = std::make_shared<Space>(storage, on);
        std::lock_guard lock(spaces_mutex);
        spaces.insert_or_assign(std::move(key), std::move(space));
    }
    wake_worker();
}

// Moving the generation on every call matters when search goes off and quickly on again: a cycle
// started at generation 4 sees 6 afterwards and stays stale, although `enabled` is true once more.
// The flag and the generation change before the records are written, so a stale cycle cannot
// overwrite them later.
void SearchService::set_enabled(bool on) {
    enabled.store(on);
    generation.fetch_add(1);
    SearchStatus record;
    record.phase = on ? "indexing" : "disabled";
    record.enabled = on;
    {
        std::lock_guard lock(status_mutex);
        service_status = record;
    }
    {
        std::lock_guard lock(spaces_mutex);
        // Each space gets the same zero-count record. The space's own revision lives in a separate
        // atomic and is therefore not lost here.
        for (const auto& [key, space] : spaces) {
            std::lock_guard space_lock(space->status_mutex);
            space->space_status = record;
        }
    }
    wake_worker();
}

// The check sits inside the lock on purpose. `set_enabled` moves the generation before it takes
// this lock, so either the check fails or the new record replaces this error. Only phase and error
// change; the page counts stay.
void SearchService::set_space_error(Space& space, std::uint64_t g, std::string message) {
    std::lock_guard lock(space.status_mutex);
    if (!is_current(g)) return;
    space.space_status.phase = "error";
    space.space_status.error = std::move(message);
}

// Holding `tick_lock` for the whole cycle keeps a reset from deleting files or the model in the
// middle of it. A reset raises `resetting` before it waits for the lock, so a tick that gets in
// first returns at once.
void SearchService::tick() {
    std::lock_guard tick_guard(tick_lock);
    if (resetting.load()) return;
    if (!enabled.load()) {
        // Declared outside the locked block so that the model is destroyed after `model_mutex` has
        // been released.
        std::unique_ptr<Embedder> dropped;
        {
            std::lock_guard lock(model_mutex);
            dropped = std::move(model);
            model_ready.store(false);
        }
        return;
    }
    const std::uint64_t g = generation.load();

    // The copied shared pointers keep the records alive through the cycle even if a registration
    // is replaced, and leave `spaces_mutex` free during the slow steps. Spaces whose storage is
    // gone are removed first.
    std::vector<std::pair<std::string, std::shared_ptr<Space>>> snapshot;
    {
        std::lock_guard lock(spaces_mutex);
        std::erase_if(spaces, [](const auto& entry) { return entry.second->storage.expired(); });
        snapshot.assign(spaces.begin(), spaces.end());
    }
    // With no space to index the model is not loaded, unless a reset with `redownload` asked for
    // it through `model_wanted`.
    if (snapshot.empty() && !model_wanted.load()) {
        update_phase(g, "ready");
        return;
    }

    {
        // The mutex stays locked for the whole load, so other users of the model wait. `on_phase`
        // takes the service's `status_mutex` meanwhile, which the lock order allows.
        std::unique_lock lock(model_mutex);
        if (!model) {
            const IsActive is_active = [this, g] { return is_current(g); };
            const OnPhase on_phase = [this, g](std::string_view phase) { update_phase(g, phase); };
            auto loaded = load_model_ ? load_model_(data_dir / "model", is_active, on_phase)
                                      : std::expected<std::unique_ptr<Embedder>, std::string>(
                                            std::unexpected(std::string(kModelNotReady)));
            if (!loaded) {
                // `model_wanted` is left set on this path, so the next tick tries the load again
                // even without a registered space.
                lock.unlock();
                std::lock_guard status_lock(status_mutex);
                if (is_current(g)) {
                    service_status.phase = "error";
                    service_status.error = loaded.error();
                }
                spdlog::warn("[search] the embedding model is not available: {}", loaded.error());
                return;
            }
            model = std::move(*loaded);
        }
    }
    model_wanted.store(false);
    model_ready.store(true);
    update_phase(g, "scanning");

    // All totals are gathered before the first refresh, so progress is measured against the full
    // number of pages. Each listing is fetched without the status lock, hence the second
    // generation check once the lock is held. A failed listing marks its own space and the scan
    // goes on.
    for (const auto& [key, space] : snapshot) {
        if (!is_current(g)) break;
        auto storage = space->storage.lock();
        if (!storage) continue;
        auto listing = storage->fetch_file_list();
        std::lock_guard lock(space->status_mutex);
        if (!is_current(g)) continue;
        if (!listing) {
            space->space_status.phase = "error";
            space->space_status.error = listing.error().message();
            continue;
        }
        std::uint64_t total = 0;
        for (const auto& meta : *listing) total += eligible(meta) ? 1 : 0;
        space->space_status.totalPages = total;
        // Pages may have disappeared since the last cycle: with 12 completed and only 9 eligible
        // now, the count drops to 9 instead of exceeding the total.
        if (space->space_status.completedPages > total) space->space_status.completedPages = total;
    }
    update_phase(g, "indexing");

    for (const auto& [key, space] : snapshot) {
        if (!is_current(g)) break;
        auto refreshed = refresh(*this, key, *space, g);
        if (!refreshed) {
            // Logging comes before the call below because that call moves the text out of
            // `refreshed`. The other spaces are still refreshed.
            spdlog::warn("[search] indexing {} failed: {}", key, refreshed.error());
            set_space_error(*space, g, std::move(refreshed.error()));
        }
    }

    if (!is_current(g)) return;
    SearchStatus result;
    result.phase = "ready";
    result.enabled = true;
    {
        // Sums over the live map, not the snapshot, so spaces registered during the cycle count
        // too. One failed space turns the whole result into "error": 3 of 3 and a failed 2 of 5
        // give 5 of 8. With several failures the text of the last key in map order remains.
        std::lock_guard lock(spaces_mutex);
        for (const auto& [key, space] : spaces) {
            std::lock_guard space_lock(space->status_mutex);
            result.completedPages += space->space_status.completedPages;
            result.totalPages += space->space_status.totalPages;
            if (space->space_status.phase == "error") {
                result.phase = "error";
                result.error = space->space_status.error;
            }
        }
    }
    std::lock_guard lock(status_mutex);
    if (is_current(g)) service_status = std::move(result);
}

// The strong reference is taken anew in each pass and released at its end, so the loop finishes
// once nobody else owns the service.
void SearchService::worker_loop(std::weak_ptr<SearchService> weak) {
    for (;;) {
        auto service = weak.lock();
        if (!service) return;
        if (service->stopping_.load()) break;
        {
            std::unique_lock lock(service->wake_mutex);
            // The flag is tested before waiting, so a wake that arrived during the last tick is
            // not lost. It is cleared before the next tick, so a wake during that one leads to
            // another. A spurious wakeup merely ticks early.
            if (!service->wake_requested) service->wake.wait_for(lock, kIdleWait);
            service->wake_requested = false;
        }
        // Checked again after the wait, so that the wake sent by `stop_worker` does not start
        // another cycle.
        if (service->stopping_.load()) break;
        service->tick();
    }
    auto service = weak.lock();
    if (!service) return;
    std::lock_guard lock(service->worker_mutex_);
    service->worker_running_ = false;
    service->worker_ended_.notify_all();
}

std::expected<void, std::string> SearchService::start_worker(
    const std::shared_ptr<SearchService>& self) {
    {
        std::lock_guard lock(worker_mutex_);
        // Set before the thread exists; set afterwards, it could overwrite the false of a worker
        // that had already ended, and `stop_worker` would wait for nothing.
        worker_running_ = true;
    }
    try {
        std::thread worker([weak = std::weak_ptr<SearchService>(self)] {
            // The full name "semantic-search" fits the 15 bytes Linux keeps.
            pthread_setname_np(pthread_self(), "semantic-search");
            worker_loop(weak);
        });
        worker.detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(worker_mutex_);
        worker_running_ = false;
        return std::unexpected(std::string(kWorkerFailed));
    }
    return {};
}

bool SearchService::stop_worker(std::chrono::milliseconds bound) {
    // The flag must be up before the wake, or the worker could wake, miss it and run a further
    // tick. It also makes `is_current` false, which cuts a running cycle short.
    stopping_.store(true);
    wake_worker();
    std::unique_lock lock(worker_mutex_);
    return worker_ended_.wait_for(lock, bound, [this] { return !worker_running_; });
}

// An empty variable counts as unset. With only HOME=/home/u the result is /home/u/.cache, then the
// application identifier, then "semantic-search-v1"; the identifier is not added under
// `TW_APP_DATA`.
std::filesystem::path default_data_dir() {
    const char* app_data = std::getenv("TW_APP_DATA");
    if (app_data != nullptr && *app_data != '\0')
        return std::filesystem::path(app_data) / "semantic-search-v1";
    std::filesystem::path base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache != '\0') {
        base = cache;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        base = std::filesystem::path(home) / ".cache";
    } else {
        std::error_code error;
        // The overload with an error code does not throw for a missing temporary directory, which
        // leaves room for the fixed fallback.
        base = std::filesystem::temp_directory_path(error);
        if (error) base = "/tmp";
    }
    return base / kApplicationId / "semantic-search-v1";
}

namespace {

struct SharedSlot {
    std::mutex mutex;
    SharedOptions options;
    std::shared_ptr<SearchService> service;  // guarded by mutex; never destroyed (see shared())
};

SharedSlot& slot() {
    // Never destroyed: the worker may still use the service while the
    // process ends.
    static SharedSlot* const instance = new SharedSlot();
    return *instance;
}

}  // namespace

bool configure_shared(SharedOptions options) {
    SharedSlot& shared_slot = slot();
    std::lock_guard lock(shared_slot.mutex);
    if (shared_slot.service) return false;
    shared_slot.options = std::move(options);
    return true;
}

// The slot mutex is held during construction, so simultaneous first callers get one instance. The
// slot is filled last: if the thread cannot start, the exception leaves it empty, and a later call
// builds the service again from the same options.
std::shared_ptr<SearchService> shared() {
    SharedSlot& shared_slot = slot();
    std::lock_guard lock(shared_slot.mutex);
    if (shared_slot.service) return shared_slot.service;
    const SharedOptions& options = shared_slot.options;
    ServiceOptions service_options;
    service_options.data_dir = options.data_dir ? *options.data_dir : default_data_dir();
    service_options.load_model =
        model_loader(options.model_files ? *options.model_files : ModelFiles::production());
    auto service = std::make_shared<SearchService>(std::move(service_options));
    if (auto started = service->start_worker(service); !started)
        throw std::runtime_error(started.error());
    service->set_enabled(options.enabled ? *options.enabled
                                         : app_settings::load_settings().semanticSearchEnabled);
    shared_slot.service = service;
    return service;
}

// Does not create a service that was never used. The pointer is copied and the slot mutex released
// before the wait, so `shared` is not blocked for up to `bound`.
void shutdown_shared(std::chrono::milliseconds bound) {
    std::shared_ptr<SearchService> service;
    {
        SharedSlot& shared_slot = slot();
        std::lock_guard lock(shared_slot.mutex);
        service = shared_slot.service;
    }
    if (service && !service->stop_worker(bound))
        spdlog::warn("[search] the indexing worker did not stop within {} ms", bound.count());
    if (auto logger = spdlog::default_logger()) logger->flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace tw::desktop::semantic_search
