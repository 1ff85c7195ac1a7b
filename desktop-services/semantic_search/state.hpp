// The shared state of semantic search: the one `SearchService` of the process
// and the `Space` of every registered space, which the indexing worker, the
// refresh of one space, the queries, the status reports and the resets all
// read and write.
//
// Generation rule: `set_enabled` and `reset` add 1 to `generation`. Every
// piece of background work captures the value at its start and publishes a
// result (a phase, a status, an index file) only while `is_current` holds for
// it; work whose value went stale stops at its next check and writes nothing
// more. The check also fails while search is off, while a reset runs and once
// the worker has been asked to stop for the process's exit.
//
// Lock order: `tick_lock` first (the worker's tick and a reset); then
// `spaces` before a space's `index_mutex` or `status_mutex`; `model_mutex`
// may be held while `status_mutex` of the service is taken (a phase published
// during a model load); the service's `status_mutex` is never held while
// another lock is taken. `passage_count` takes `spaces` and then each index,
// so it is never called while an index lock is held.
//
// Files: the index file of a space is "{data_dir}/{lowercase hex SHA-256 of
// the space key}.bin", written through the temporary "{stem}.partial" (mode
// 0600) in `data_dir` (mode 0700); an obsolete "{stem}.json" beside it is
// deleted once the ".bin" file is in place.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-services/semantic_search/index.hpp"
#include "desktop-services/semantic_search/model.hpp"
#include "desktop-services/semantic_search/model_files.hpp"
#include "server-common/strict_json.hpp"
#include "server-common/types.hpp"

namespace tw::desktop::semantic_search {

struct SearchRequest;   // query.hpp
struct SearchResponse;  // query.hpp

// The progress of the service or of one space, as the dashboard and the
// search routes show it. Phases: "disabled", "checking", "downloading",
// "loading", "scanning", "indexing", "ready", "resetting", "error".
struct SearchStatus {
    std::uint64_t revision = 0;  // 0 in service-wide records
    bool enabled = false;
    std::string phase = "disabled";
    std::uint64_t completedPages = 0;
    std::uint64_t totalPages = 0;
    std::optional<std::string> error;  // the text of phase "error"

    bool operator==(const SearchStatus&) const = default;
};

// {"revision","enabled","phase","completedPages","totalPages","error"}, in
// this order, every key always present ("error" null when absent).
common::json::Json to_json(const SearchStatus& status);

// What the service needs of a loaded embedding model. `embed` may be called
// from several threads; the service serialises its own calls under
// `model_mutex`.
class Embedder {
  public:
    virtual ~Embedder() = default;
    virtual std::expected<Embedding, std::string> embed(std::string_view text,
                                                        bool is_query) const = 0;
};

// Obtains and loads the model into `model_dir`, asking `is_active` while it
// works and publishing its phases through `on_phase`; blocks the worker.
using ModelLoader = std::function<std::expected<std::unique_ptr<Embedder>, std::string>(
    const std::filesystem::path& model_dir, const IsActive& is_active, const OnPhase& on_phase)>;

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// One registered space. Shared by the service's map and the work that runs
// on it; replacing a registration releases the old record with its index.
struct Space {
    explicit Space(const common::SpaceHandle& space_storage, bool enabled);
    Space(const Space&) = delete;
    Space& operator=(const Space&) = delete;

    // Never keeps the space alive: once it cannot be upgraded the space is closed.
    const std::weak_ptr<common::SpacePrimitives> storage;

    mutable std::mutex index_mutex;
    Index index;  // guarded by index_mutex

    mutable std::mutex status_mutex;
    SearchStatus space_status;  // guarded by status_mutex; its revision stays 0

    // +1 at every change of the index content; the space's reported revision.
    std::atomic<std::uint64_t> revision{0};
    // Set by the first refresh, the only one that reads the index file.
    std::atomic<bool> cache_loaded{false};
    // The index holds changes its file does not (or a page is being re-read).
    std::atomic<bool> dirty{true};
};

// How a service is built. Production: `shared()` fills it.
struct ServiceOptions {
    // The semantic search directory "semantic-search-v1"; created by the
    // first checkpoint or model download, not before.
    std::filesystem::path data_dir;
    ModelLoader load_model;
    // The clock of the checkpoint timer; the steady clock when empty.
    Clock now;
};

// The process-wide owner of semantic search. Every member is safe to use from
// any thread under the locks named beside it; `tick` runs on the worker only.
class SearchService {
  public:
    // A service with search off, generation 0, no space, no model, every
    // flag clear and the service status {"disabled", revision 0, counts 0}.
    explicit SearchService(ServiceOptions options);
    SearchService(const SearchService&) = delete;
    SearchService& operator=(const SearchService&) = delete;

    // ---- The state.

    const std::filesystem::path data_dir;

    std::atomic<std::uint64_t> generation{0};

    mutable std::mutex spaces_mutex;
    std::map<std::string, std::shared_ptr<Space>, std::less<>> spaces;  // guarded by spaces_mutex

    mutable std::mutex model_mutex;
    std::unique_ptr<Embedder> model;  // guarded by model_mutex; null until loaded

    mutable std::mutex status_mutex;
    SearchStatus service_status;  // guarded by status_mutex

    std::condition_variable wake;
    std::mutex wake_mutex;
    bool wake_requested = false;  // guarded by wake_mutex

    // Held by the worker for one whole tick and by a reset.
    std::mutex tick_lock;

    std::atomic<bool> enabled{false};
    std::atomic<bool> model_ready{false};
    std::atomic<bool> resetting{false};  // set by compare-and-exchange from false
    // Load the model at the next tick even with no space registered.
    std::atomic<bool> model_wanted{false};

    // ---- Operations on the state.

    // Sets the service phase {phase, no error, revision 0, counts 0, enabled}
    // when `g` is still current; a stale caller changes nothing.
    void update_phase(std::uint64_t g, std::string_view phase);
    // Search is on, no reset runs, the worker was not told to stop, and `g`
    // is the generation.
    bool is_current(std::uint64_t g) const;
    // Asks the worker for a tick at once.
    void wake_worker();
    // The passages in the indexes of every registered space.
    std::size_t passage_count() const;
    // Writes the index of the space registered under `key` to its index file
    // when it is dirty and `g` is current, through the temporary file, renamed only while `g` is
    // still current (a stale save deletes it and leaves `dirty` set). Then, with nothing unsaved
    // and the index file present, deletes the obsolete "json" cache beside it (a failure is only
    // logged). Fails with the text of the failed file operation; the previous index file stays
    // intact.
    std::expected<void, std::string> save_checkpoint(Space& space, std::string_view key,
                                                     std::uint64_t g);
    // The index file of the space registered under `key`.
    std::filesystem::path index_path(std::string_view key) const;
    // The checkpoint timer's reading.
    std::chrono::steady_clock::time_point now() const;

    // ---- The service and its worker.

    // Adds or replaces the space under `key`, keeping only a weak handle on
    // `storage`; a replaced space's in-memory index is dropped, and the next
    // refresh reads the index file again. Wakes the worker.
    void register_space(std::string key, const common::SpaceHandle& storage);
    // Switches search on or off. Every call moves the generation on (a
    // repeated value too), so a running cycle stops and the next tick starts
    // over; the service and every space show "indexing" or "disabled" with
    // zero counts. Wakes the worker.
    void set_enabled(bool on);
    // One worker cycle: obtain the model when a space waits for it, scan
    // every registered space, refresh each, sum up. Only the worker (or a
    // test standing in for it) calls it.
    void tick();

    // Starts the "semantic-search" thread, which ticks after every
    // `wake_worker` and at the latest 30 seconds after the previous tick. The
    // thread holds the service only weakly between ticks and is detached.
    // Fails with "Could not start semantic search worker".
    std::expected<void, std::string> start_worker(const std::shared_ptr<SearchService>& self);
    // Asks the worker to stop: every running step sees its work as stale
    // (a download ends within about 100 ms, an embedding after the current
    // passage), nothing more is published, and the worker ends after its tick.
    // Waits at most `bound` for that; true when the worker has ended (or
    // never ran). The process then exits without running static destructors,
    // which the worker may otherwise race inside the model runtime or curl.
    bool stop_worker(std::chrono::milliseconds bound);

    // ---- Reports.

    // The service-wide status; while it is "indexing", with the counts of
    // every registered space added.
    SearchStatus status() const;
    // The status as seen by the space registered under `key`.
    SearchStatus status_for_space(std::string_view key) const;

    // ---- Queries.

    // Answers one query against the space registered under `key` (see
    // query.hpp). Fails with "Semantic search is disabled", "Invalid search
    // request", "Space is not available", "Space is closed", "Page is not
    // available for search", a storage error's text, the related page's
    // readability error or an embedding error. Blocking: callers run it on
    // the blocking pool. Defined in query.cpp.
    std::expected<SearchResponse, std::string> search(std::string_view key,
                                                      const SearchRequest& request);

    // ---- Maintenance.

    // Discards every index and its file (rebuild) or, with `redownload`,
    // the model and its directory, then wakes the worker; waits for a running
    // tick. Fails with "Enable semantic search first", "Search maintenance is
    // already running", "Search maintenance was cancelled" or a file error's
    // text. Blocking: callers run it on the blocking pool.
    std::expected<SearchStatus, std::string> reset(bool redownload);

  private:
    static void worker_loop(std::weak_ptr<SearchService> weak);
    void set_space_error(Space& space, std::uint64_t g, std::string message);

    ModelLoader load_model_;
    Clock clock_;

    std::atomic<bool> stopping_{false};
    std::mutex worker_mutex_;
    std::condition_variable worker_ended_;
    bool worker_running_ = false;  // guarded by worker_mutex_
};

}  // namespace tw::desktop::semantic_search
