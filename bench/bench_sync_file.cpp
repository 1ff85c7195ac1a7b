// The per-path sync decision for paths with nothing to do: 10,000 paths whose
// timestamps and sizes match the baseline, as a full cycle sees them, against
// the same number of baseline map lookups under the baseline's mutex. Neither
// side is ever called; the sides answer NotFound to everything.
//
//   BUILD/bench/bench_sync_file --benchmark_repetitions=3 \
//       --benchmark_report_aggregates_only=true
//
// The per-call overhead is (SyncFileNoop - BaselineLookup) / 10,000; the goal
// is at most 5 µs per call.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop-services/sync/engine.hpp"

namespace {

using namespace tw;
using common::FileData;
using common::FileMeta;
using common::SpaceError;
using common::SpaceResult;

// Times a pass of no-op sync decisions and a pass of bare baseline lookups over equal data. Each
// benchmark builds its own Setup before the timed loop, so creating names and maps is not counted.
// Both add up a total and hand it to DoNotOptimize, which keeps the compiler from dropping the
// work.
constexpr int kPaths = 10000;

class NoSide : public common::space::ConditionalSpacePrimitives {
  public:
    SpaceResult<std::vector<FileMeta>> fetch_file_list() override { return fail(); }
    SpaceResult<FileMeta> get_file_meta(std::string_view) override { return fail(); }
    SpaceResult<FileData> read_file(std::string_view) override { return fail(); }
    SpaceResult<FileData> read_file_range(std::string_view, std::uint64_t, std::uint64_t) override {
        return fail();
    }
    SpaceResult<FileMeta> write_file(std::string_view, std::string_view,
                                     const std::optional<FileMeta>&) override {
        return fail();
    }
    SpaceResult<void> delete_file(std::string_view) override { return fail(); }
    SpaceResult<common::space::WrittenFile> write_file_conditional(
        std::string_view, std::string_view, const std::optional<FileMeta>&,
        const std::optional<common::space::WritePrecondition>&) override {
        return fail();
    }
    SpaceResult<void> delete_file_conditional(std::string_view,
                                              const std::optional<std::string>&) override {
        return fail();
    }
    SpaceResult<common::space::HashedFile> read_file_with_hash(std::string_view) override {
        return fail();
    }
    SpaceResult<std::optional<common::ReconcileResponse>> reconcile(
        std::string_view, const common::ReconcileRequest&) override {
        return fail();
    }

  private:
    // Returning a bare unexpected lets this one helper convert to the result type of each
    // override, void ones included.
    static std::unexpected<SpaceError> fail() { return std::unexpected(SpaceError::not_found()); }
};

struct Setup {
    desktop::sync::Baseline baseline;
    std::vector<FileMeta> local;
    std::vector<FileMeta> remote;

    Setup() {
        for (int i = 0; i < kPaths; ++i) {
            const std::string name = "notes/page-" + std::to_string(i) + ".md";
            local.push_back(FileMeta{name, 1, 1000 + i, "text/markdown", 100 + i, "rw"});
            remote.push_back(FileMeta{name, 1, 5000 + i, "text/markdown", 100 + i, "rw"});
            // Local time first, then remote time: for i = 7 the pair is {1007, 5007}, equal to the
            // two entries above. The sides differ from each other by 4000, so it is this pair that
            // makes the path unchanged.
            baseline.snapshot.files[name] = {1000 + i, 5000 + i};
            baseline.snapshot.remoteHashes[name] = std::string(64, 'a');
        }
    }
};

void SyncFileNoop(benchmark::State& state) {
    // The level is process-wide; it keeps info and debug messages from being written inside the
    // timed loop.
    spdlog::set_level(spdlog::level::warn);
    Setup setup;
    auto side = std::make_shared<NoSide>();
    desktop::sync::SpaceSync engine(desktop::sync::SpaceSync::Parts{
        side, side, nullptr, nullptr, nullptr, nullptr, std::nullopt, nullptr});
    for (auto _ : state) {
        std::int64_t total = 0;
        for (int i = 0; i < kPaths; ++i) {
            auto count =
                engine.sync_file(setup.local[i].name, setup.local[i], setup.remote[i], true,
                                 setup.baseline, false, desktop::sync::SyncOrigin::Local);
            // SkipWithError marks the run as failed but does not leave this inner loop, so the
            // next line still needs a fallback for a count that holds an error.
            if (!count) state.SkipWithError("a no-op decision failed");
            total += count.value_or(0);
        }
        benchmark::DoNotOptimize(total);
    }
    // The reported time covers a whole pass, while the item rate is per path: a pass of 20,000 µs
    // means 2 µs per path.
    state.SetItemsProcessed(state.iterations() * kPaths);
}

void BaselineLookup(benchmark::State& state) {
    Setup setup;
    for (auto _ : state) {
        std::int64_t total = 0;
        for (int i = 0; i < kPaths; ++i) {
            // Locked anew for each path, not once around the loop, so that every lookup carries
            // the cost of the mutex.
            std::lock_guard lock(setup.baseline.mutex);
            // Setup stored every local name in this map, so the find always hits and the result is
            // used without a check against end().
            auto found = setup.baseline.snapshot.files.find(setup.local[i].name);
            total += found->second.first;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kPaths);
}

BENCHMARK(SyncFileNoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BaselineLookup)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
