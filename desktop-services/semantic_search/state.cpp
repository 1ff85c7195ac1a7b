/*
 * Keeps the records that the worker, the reports and the resets share, and decides whose writes
 * count. Background work passes in its generation, and `is_current` tells whether its results may
 * still be published. Status reports combine the service record with those of the spaces, taking
 * the locks one after the other. A reset makes running work stale, waits for the tick to end,
 * clears either the indexes or the model, and then wakes the worker to build them again.
 */
#include "desktop-services/semantic_search/state.hpp"

#include <spdlog/spdlog.h>

#include <system_error>
#include <utility>

#include "desktop-services/semantic_search/index_file.hpp"

namespace tw::desktop::semantic_search {

namespace {

// Counts, revision and error start empty, so assigning this record wipes earlier progress and any
// earlier error.
SearchStatus fresh_status(std::string phase, bool enabled) {
    SearchStatus status;
    status.phase = std::move(phase);
    status.enabled = enabled;
    return status;
}

}  // namespace

common::json::Json to_json(const SearchStatus& status) {
    common::json::Json value = common::json::Json::object();
    value["revision"] = status.revision;
    value["enabled"] = status.enabled;
    value["phase"] = status.phase;
    value["completedPages"] = status.completedPages;
    value["totalPages"] = status.totalPages;
    value["error"] = status.error ? common::json::Json(*status.error) : common::json::Json();
    return value;
}

Space::Space(const common::SpaceHandle& space_storage, bool enabled)
    : storage(space_storage),
      space_status(fresh_status(enabled ? "indexing" : "disabled", enabled)) {}

SearchService::SearchService(ServiceOptions options)
    : data_dir(std::move(options.data_dir)),
      load_model_(std::move(options.load_model)),
      clock_(std::move(options.now)) {}

// Replaces the whole record, not just the phase. The check is made under the lock because
// `set_enabled` and `reset` move the generation before they take it, so a stale phase cannot land
// on top of theirs.
void SearchService::update_phase(std::uint64_t g, std::string_view phase) {
    std::lock_guard lock(status_mutex);
    if (is_current(g)) service_status = fresh_status(std::string(phase), true);
}

// Reads atomics only and takes no lock, so it can be called while any of the mutexes is held and
// handed to long operations as their cancel test.
bool SearchService::is_current(std::uint64_t g) const {
    return enabled.load() && !resetting.load() && !stopping_.load() && generation.load() == g;
}

// The flag remembers a wake that comes while the worker is busy, when a bare notification would go
// unheard. Several wakes before the next wait merge into one tick.
void SearchService::wake_worker() {
    {
        std::lock_guard lock(wake_mutex);
        wake_requested = true;
    }
    wake.notify_one();
}

std::size_t SearchService::passage_count() const {
    std::size_t total = 0;
    std::lock_guard lock(spaces_mutex);
    for (const auto& [key, space] : spaces) {
        // Each index is locked only while it is counted, so indexing in the other spaces can go on
        // and the total may mix slightly different moments.
        std::lock_guard index_lock(space->index_mutex);
        for (const auto& [name, page] : space->index.pages) total += page.chunks.size();
    }
    return total;
}

std::filesystem::path SearchService::index_path(std::string_view key) const {
    return index_file::path(data_dir, key);
}

std::chrono::steady_clock::time_point SearchService::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// The caller must not hold the space's `index_mutex`, since the write callback locks it and the
// mutex is not recursive. A clean index skips the write and goes straight to removing the obsolete
// cache.
std::expected<void, std::string> SearchService::save_checkpoint(Space& space, std::string_view key,
                                                                std::uint64_t g) {
    if (space.dirty.load() && is_current(g)) {
        const auto write = [&space](int fd) {
            std::lock_guard lock(space.index_mutex);
            return space.index.write(fd);
        };
        const auto current = [this, g] { return is_current(g); };
        auto saved = index_file::save(data_dir, key, write, current);
        if (!saved) return std::unexpected(saved.error().text);
        // A save that went stale returns no error but leaves `dirty` set, so the index still
        // counts as unsaved and the old cache below is kept.
        if (*saved == index_file::Saved::Replaced) space.dirty.store(false);
    }
    if (!space.dirty.load()) index_file::remove_obsolete(data_dir, key);
    return {};
}

SearchStatus SearchService::status() const {
    SearchStatus status;
    {
        // The copy lets this lock go before `spaces_mutex` is taken, as the lock order demands.
        std::lock_guard lock(status_mutex);
        status = service_status;
    }
    // The "ready" and "error" records that `tick` publishes at its end already hold the sums, so
    // adding again would double them. While indexing, the service's own counts are zero: spaces at
    // 3 of 10 and 5 of 5 report 8 of 15.
    if (status.phase != "indexing") return status;
    std::lock_guard lock(spaces_mutex);
    for (const auto& [key, space] : spaces) {
        std::lock_guard space_lock(space->status_mutex);
        status.completedPages += space->space_status.completedPages;
        status.totalPages += space->space_status.totalPages;
    }
    return status;
}

SearchStatus SearchService::status_for_space(std::string_view key) const {
    if (!enabled.load()) return fresh_status("disabled", false);
    // Called before `spaces_mutex` is locked below, because `status` may lock that mutex itself.
    SearchStatus service = status();
    const std::string_view phase = service.phase;
    // These phases concern all spaces alike and hide the space's own record. An error does so only
    // while no model is ready; with a model loaded it may come from another space, so the caller
    // sees its own space's state instead.
    if (phase == "checking" || phase == "scanning" || phase == "loading" ||
        phase == "downloading" || phase == "resetting" || (phase == "error" && !model_ready.load()))
        return service;
    std::lock_guard lock(spaces_mutex);
    const auto found = spaces.find(key);
    // An unknown key is reported as waiting for indexing, not as an error.
    if (found == spaces.end()) return fresh_status("indexing", true);
    const Space& space = *found->second;
    std::lock_guard space_lock(space.status_mutex);
    SearchStatus status = space.space_status;
    // The stored record's revision stays 0; the real one is the atomic counter.
    status.revision = space.revision.load();
    return status;
}

namespace {

// An entry of the search directory that a rebuild deletes: a 64-digit
// hexadecimal stem (either case) with the extension "partial", "json" or "bin".
bool is_index_entry(const std::filesystem::path& name) {
    // The length test also spares the "model" directory, which lies in the same place.
    const std::string stem = name.stem().string();
    const std::string extension = name.extension().string();
    if (stem.size() != 64) return false;
    for (const char c : stem) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return extension == ".partial" || extension == ".json" || extension == ".bin";
}

std::expected<void, std::string> delete_index_files(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::directory_iterator entries(dir, error);
    // A directory that was not created yet means there is nothing to delete, which is success.
    if (error == std::errc::no_such_file_or_directory) return {};
    if (error) return std::unexpected(error.message());
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return std::unexpected(error.message());
        if (!is_index_entry(it->path().filename())) continue;
        std::filesystem::remove(it->path(), error);
        if (error) return std::unexpected(error.message());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // is found only here.
    if (error) return std::unexpected(error.message());
    return {};
}

}  // namespace

std::expected<SearchStatus, std::string> SearchService::reset(bool redownload) {
    if (!enabled.load()) return std::unexpected(std::string("Enable semantic search first"));
    bool expected = false;
    // The exchange admits one reset at a time; a second caller fails at once instead of queueing
    // for `tick_lock`.
    if (!resetting.compare_exchange_strong(expected, true))
        return std::unexpected(std::string("Search maintenance is already running"));
    // Moving the generation before waiting for `tick_lock` makes a running tick stale, so it gives
    // up at its next check instead of finishing the cycle. From 7 the counter goes to 8, and `g`
    // is 8.
    const std::uint64_t g = generation.fetch_add(1) + 1;
    {
        std::lock_guard lock(status_mutex);
        service_status = fresh_status("resetting", true);
    }
    std::unique_lock tick(tick_lock);
    // `is_current` cannot serve here, as it is false for as long as `resetting` is set. A call to
    // `set_enabled` is what makes this true.
    const auto cancelled = [this, g] { return !enabled.load() || generation.load() != g; };
    const std::string cancel_text = "Search maintenance was cancelled";

    std::expected<void, std::string> outcome;
    if (cancelled()) {
        outcome = std::unexpected(cancel_text);
    } else if (!redownload) {
        outcome = delete_index_files(data_dir);
        // If search was switched during the deletion, the indexes in memory are left as they are.
        if (outcome && cancelled()) outcome = std::unexpected(cancel_text);
        if (outcome) {
            std::lock_guard lock(spaces_mutex);
            for (const auto& [key, space] : spaces) {
                {
                    std::lock_guard index_lock(space->index_mutex);
                    space->index = Index{};
                }
                // Marks the index file as already read, so the next refresh starts from the empty
                // index. `dirty` makes the next checkpoint write a file again, and the new
                // revision shows that the content changed.
                space->cache_loaded.store(true);
                space->dirty.store(true);
                space->revision.fetch_add(1);
                std::lock_guard status_lock(space->status_mutex);
                space->space_status = fresh_status("indexing", true);
            }
        }
    } else {
        std::lock_guard lock(model_mutex);
        model.reset();
        model_ready.store(false);
        std::error_code error;
        std::filesystem::remove_all(data_dir / "model", error);
        // The load is requested only when the old directory is gone. The indexes and their files
        // are not touched on this path.
        if (error && error != std::errc::no_such_file_or_directory)
            outcome = std::unexpected(error.message());
        else
            model_wanted.store(true);
    }
    // Must be cleared before the wake below, or the woken tick would return at once. `tick_lock`
    // is still held until this function returns, so that tick cannot start earlier.
    resetting.store(false);
    {
        std::lock_guard lock(status_mutex);
        // If the generation has moved on, `set_enabled` or another reset has its own record to
        // show, and this outcome goes only to the caller.
        if (generation.load() == g) {
            service_status = fresh_status(redownload ? "checking" : "indexing", true);
            if (!outcome) {
                service_status.phase = "error";
                service_status.error = outcome.error();
            }
        }
    }
    wake_worker();
    if (!outcome) return std::unexpected(outcome.error());
    return status();
}

}  // namespace tw::desktop::semantic_search
