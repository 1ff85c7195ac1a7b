// Resident memory of a large write through the served storage of an
// assembled desktop space (its own folder under the sync-notifying wrapper
// and the built-in layers), beside the same write through the folder storage
// alone. Each run streams 64 MiB in 1 MiB pieces and reports the growth of the
// peak resident set ("peak_rss_growth_mib"). Goal: the assembled stack stays
// within 8 MiB of the bare folder storage, so no layer collects the body.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "desktop-services/app_builder.hpp"
#include "desktop-services/resources.hpp"
#include "server-common/space/disk.hpp"
#include "server/state.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kPieces = 64;

struct Fixture {
    fs::path base;
    Fixture() {
        base = fs::temp_directory_path() / ("tw-bench-assembly-" + std::to_string(::getpid()));
        fs::create_directories(base / "data");
        ::setenv("TW_APP_DATA", (base / "data").c_str(), 1);
        ::setenv("TW_FS_WATCH", "off", 1);
        // A minimal set of shipped resources: the assembly serves them below
        // the space's own files.
        for (const char* folder : {"bundle/client", "bundle/base_fs", "docs", "assets"}) {
            fs::create_directories(base / folder);
        }
        for (const char* asset :
             {"semantic-search.js", "titlebar.js", "electron_menus.js", "sync_status.js"}) {
            std::ofstream(base / "assets" / asset) << "export {}";
        }
        auto configured = tw::desktop::resources::configure(
            {(base / "bundle").string(), (base / "docs").string(), (base / "assets").string()});
        if (!configured) throw std::runtime_error(configured.error());
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void stream_into(benchmark::State& state, tw::common::SpacePrimitives& space) {
    const std::string piece(1 << 20, 'z');
    const long before = peak_rss_kib();
    for (auto _ : state) {
        auto writer = space.open_write("big.bin");
        if (!writer) {
            state.SkipWithError("open_write failed");
            return;
        }
        for (int i = 0; i < kPieces; ++i) (void)(*writer)->append(piece);
        if (!(*writer)->commit(std::nullopt)) state.SkipWithError("commit failed");
    }
    state.counters["peak_rss_growth_mib"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPieces * (1 << 20));
}

void BM_FolderStorageWrite(benchmark::State& state) {
    const fs::path folder = fixture().base / "bare";
    fs::create_directories(folder);
    auto space = tw::common::space::DiskSpacePrimitives::create(folder, "");
    stream_into(state, **space);
}

void BM_AssembledSpaceWrite(benchmark::State& state) {
    tw::desktop::AppStateOptions options;
    options.token = "bench";
    auto built = tw::desktop::app_builder::build_app_state(
        fixture().base / "assembled", std::nullopt, std::nullopt, std::move(options));
    if (!built) {
        state.SkipWithError(built.error().c_str());
        return;
    }
    stream_into(state, *built->server.state->space);
}

// The bare storage first, so its peak does not hide the assembled one's growth.
BENCHMARK(BM_FolderStorageWrite)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembledSpaceWrite)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
