// Storage speed beside the system's own tools, in one run:
// - listing a folder of 10,000 files (DiskSpacePrimitives::fetch_file_list)
//   beside `find DIR -printf "%p %s %T@\n"`;
// - hashing a 64 MiB file (read_file + sha256_hex, and a streamed hash over
//   read_file_range pieces) beside `openssl dgst -sha256 FILE`.
// Goals: listing at most 2x find; hashing at least 0.9x openssl's speed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "server-common/revision.hpp"
#include "server-common/space/disk.hpp"

// POSIX leaves this declaration to the program; run_quietly hands it to posix_spawnp so the child
// inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tw::common::space::DiskSpacePrimitives;

// Must stay a multiple of 100: the fixture makes kFiles / 100 folders of 100 pages, and
// BM_ListFolder expects exactly this many entries back.
constexpr int kFiles = 10000;
// 67,108,864 bytes, a multiple of both the 8-byte step that fills the file and the 1 MiB piece
// that BM_HashFileStreamed reads.
constexpr std::size_t kHashBytes = 64u << 20;

// The fixture folders, made once per run and removed at exit.
struct Fixture {
    fs::path base;
    fs::path listing;    // 100 folders of 100 small pages
    fs::path hash_root;  // one 64 MiB file
    fs::path big_file;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "tw-bench-XXXXXX").string();
        // mkdtemp overwrites the trailing X characters in place, so the path needs a writable
        // string and is copied into base only after the call.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        base = pattern;
        listing = base / "listing";
        hash_root = base / "hash";
        for (int d = 0; d < kFiles / 100; ++d) {
            fs::path folder = listing / ("folder-" + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < 100; ++f) {
                // The temporary stream closes at the end of the statement, so no more than one
                // page file is open at a time.
                std::ofstream(folder / ("page-" + std::to_string(f) + ".md"))
                    << "# Page " << f << "\n";
            }
        }
        fs::create_directories(hash_root);
        big_file = hash_root / "big.bin";
        // The fixed seed gives the same bytes on every run, so hashing times are compared on equal
        // input.
        std::mt19937_64 rng(42);
        std::string data(kHashBytes, '\0');
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(data.data() + i, &v, 8);
        }
        // Closing at the end of this statement flushes the data, so openssl, a separate process,
        // can read the whole file later.
        std::ofstream(big_file, std::ios::binary)
            .write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    ~Fixture() {
        // With an error code, remove_all reports a failed removal through ec instead of throwing a
        // filesystem error out of the destructor.
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

Fixture& fixture() {
    // Built on the first call and destroyed at normal exit. main makes that first call before the
    // benchmarks run, which keeps the setup out of their times.
    static Fixture f;
    return f;
}

// Runs a command with its standard output sent to /dev/null and waits for it.
void run_quietly(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers borrow the strings in argv, which outlive the call; the cast is needed because
    // posix_spawnp takes non-const char pointers.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // Searches PATH for the program and returns an error number directly, so zero is the only
    // success.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Waiting keeps the child's whole run inside the caller's timed iteration and reaps the
    // process before the next one starts.
    waitpid(pid, &status, 0);
    // The exit code is meaningful only after a normal exit, so WIFEXITED is tested first; death by
    // a signal also counts as failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
}

void BM_ListFolder(benchmark::State& state) {
    auto space = DiskSpacePrimitives::create(fixture().listing, "");
    if (!space) throw std::runtime_error("cannot open the listing fixture");
    for (auto _ : state) {
        auto list = (*space)->fetch_file_list();
        if (!list || list->size() != kFiles) state.SkipWithError("wrong listing");
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
// Wall time is what can be compared with the spawned tools, whose work is not in this process's
// CPU time. UseRealTime also adds the "/real_time" suffix that Finalize looks up.
BENCHMARK(BM_ListFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListFolderWithIgnores(benchmark::State& state) {
    auto space = DiskSpacePrimitives::create(fixture().listing,
                                             "*.tmp.md\narchive/\n/folder-99/page-1*.md\n");
    if (!space) throw std::runtime_error("cannot open the listing fixture");
    for (auto _ : state) benchmark::DoNotOptimize((*space)->fetch_file_list());
    // The rate counts the files in the fixture, not the entries returned, which the ignore
    // patterns may reduce.
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ListFolderWithIgnores)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindPrintf(benchmark::State& state) {
    const std::string dir = fixture().listing.string();
    // No shell is involved, so the format needs no quoting; the doubled backslash passes a literal
    // \n for find to expand. Process startup is part of each measured iteration.
    for (auto _ : state) run_quietly({"find", dir, "-printf", "%p %s %T@\\n"});
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashFile(benchmark::State& state) {
    auto space = DiskSpacePrimitives::create(fixture().hash_root, "");
    if (!space) throw std::runtime_error("cannot open the hash fixture");
    for (auto _ : state) {
        // Reading is timed along with hashing, as it is for openssl, and the whole file is held in
        // memory before the hash starts.
        auto file = (*space)->read_file("big.bin");
        if (!file) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(tw::common::sha256_hex(file->data));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHashBytes));
}
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashFileStreamed(benchmark::State& state) {
    auto space = DiskSpacePrimitives::create(fixture().hash_root, "");
    if (!space) throw std::runtime_error("cannot open the hash fixture");
    constexpr std::uint64_t kPiece = 1u << 20;
    for (auto _ : state) {
        // A fresh hasher for each iteration, fed 64 consecutive pieces of 1 MiB; they must arrive
        // in file order to give the digest of the whole file.
        tw::common::Sha256Hasher hasher;
        for (std::uint64_t off = 0; off < kHashBytes; off += kPiece) {
            auto piece = (*space)->read_file_range("big.bin", off, kPiece);
            if (!piece) state.SkipWithError("read failed");
            hasher.update(piece->data);
        }
        benchmark::DoNotOptimize(hasher.finish_hex());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHashBytes));
}
BENCHMARK(BM_HashFileStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpensslDgst(benchmark::State& state) {
    const std::string file = fixture().big_file.string();
    for (auto _ : state) run_quietly({"openssl", "dgst", "-sha256", file});
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHashBytes));
}
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime();

// Console output plus the comparison lines at the end.
class ComparingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Leaves out aggregate rows such as mean and median, and failed runs. With
            // repetitions, the last one stored under a name wins.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                // The value is in the run's own time unit; Finalize prints it as milliseconds, so
                // every compared benchmark has to be registered with kMillisecond.
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Gives 0 for a benchmark that did not run, for example one filtered out on the command
        // line. The checks for values above 0 then drop its comparison line and prevent a division
        // by zero.
        auto t = [&](const char* name) { return times_.count(name) ? times_[name] : 0.0; };
        auto& out = GetOutputStream();
        out << "\nComparison (milliseconds per run, same machine, same run):\n";
        if (t("BM_ListFolder/real_time") > 0 && t("BM_FindPrintf/real_time") > 0) {
            // Time over time, so lower is better: 30 ms against 20 ms for find gives 1.5, which
            // meets the goal.
            const double ratio = t("BM_ListFolder/real_time") / t("BM_FindPrintf/real_time");
            out << "  listing 10,000 files: fetch_file_list " << t("BM_ListFolder/real_time")
                << " ms, find -printf " << t("BM_FindPrintf/real_time") << " ms: " << ratio
                << "x find (goal <= 2x) " << (ratio <= 2.0 ? "MET" : "MISSED") << "\n";
        }
        for (const char* ours : {"BM_HashFile/real_time", "BM_HashFileStreamed/real_time"}) {
            if (t(ours) > 0 && t("BM_OpensslDgst/real_time") > 0) {
                // Inverted compared with the listing ratio, because speed is the reciprocal of
                // time: openssl at 150 ms against 200 ms here gives 0.75, a miss.
                const double speed = t("BM_OpensslDgst/real_time") / t(ours);
                out << "  hashing 64 MiB: " << ours << " " << t(ours) << " ms, openssl dgst "
                    << t("BM_OpensslDgst/real_time") << " ms: " << speed
                    << "x openssl's speed (goal >= 0.9x) " << (speed >= 0.9 ? "MET" : "MISSED")
                    << "\n";
            }
        }
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Runs first because it takes the benchmark library's own flags, such as the filter, out of
    // argv.
    benchmark::Initialize(&argc, argv);
    fixture();
    ComparingReporter reporter;
    // Passing the reporter replaces the default console one; its Finalize prints the comparison
    // once the runs have been reported.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
