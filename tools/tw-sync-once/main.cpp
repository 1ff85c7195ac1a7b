// tw-sync-once: runs one full sync cycle between a local folder and a remote
// space server with the product's sync engine, for end-to-end tests and
// benchmarks. Not part of the product.
//
//   tw-sync-once LOCAL_DIR REMOTE_URL [--token T] [--state DIR] [--path P]... [--timing]
//
// The cycle decides every path of either listing and of the baseline, as
// after the first successful cycle (a file gone locally is deleted
// remotely); then each --path goes through the single-path sync (for files a
// listing leaves out, such as names without an extension). With --state the
// baseline ("snapshot.json") and the merge bases ("bases") and safety copies
// ("safety") live in DIR and carry over to the next run; without it every
// run starts with an empty baseline and keeps no bases. The baseline is
// saved after the run when it changed, also when the run failed: it records
// only what was done.
// The stores are pruned after the run as the sync thread prunes them.
// Prints to standard output:
//
//   operations N
//   error MESSAGE            (the cycle's error; one line per failed --path)
//   cycle-seconds S          (--timing: the full cycle alone, baseline in memory)
//   conflict PATH            (one line per path left in conflict)
//
// and exits with status 0 when nothing failed, 1 when something did, 2 on a
// usage or setup error. Log lines go to standard error.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop-services/sync/durable_file.hpp"
#include "desktop-services/sync/engine.hpp"
#include "server-common/space/disk.hpp"
#include "server-common/space/http.hpp"

namespace {

using namespace tw;
using desktop::sync::Baseline;
using desktop::sync::SpaceSync;

struct Options {
    std::string local_dir;
    std::string remote_url;
    std::optional<std::string> token;
    std::optional<std::filesystem::path> state;
    std::vector<std::string> paths;
    bool timing = false;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--token" && i + 1 < argc) {
            options.token = argv[++i];
        } else if (arg == "--timing") {
            options.timing = true;
        } else if (arg == "--path" && i + 1 < argc) {
            options.paths.emplace_back(argv[++i]);
        } else if (arg == "--state" && i + 1 < argc) {
            options.state = std::filesystem::path(argv[++i]);
        } else if (arg.starts_with("--")) {
            return std::nullopt;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) return std::nullopt;
    options.local_dir = positional[0];
    options.remote_url = positional[1];
    while (options.remote_url.ends_with('/')) options.remote_url.pop_back();
    return options;
}

std::optional<std::string> read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return std::nullopt;
    return text;
}

int run(const Options& options) {
    auto primary = common::space::DiskSpacePrimitives::create(options.local_dir, "");
    if (!primary) {
        std::cerr << "tw-sync-once: " << primary.error().message() << "\n";
        return 2;
    }
    std::optional<common::space::AuthCredential> credential;
    if (options.token) credential = common::space::AuthCredential::bearer(*options.token);
    auto secondary =
        common::space::HttpSpacePrimitives::create(options.remote_url + "/.fs", credential);

    Baseline baseline;
    desktop::sync::types::SyncSnapshot loaded;  // as read, to save only a changed baseline
    std::shared_ptr<desktop::sync::BaseStore> store;
    if (options.state) {
        std::filesystem::create_directories(*options.state);
        if (auto text = read_text(*options.state / "snapshot.json")) {
            auto snapshot = desktop::sync::types::sync_snapshot_from_text(*text);
            if (!snapshot) {
                std::cerr << "tw-sync-once: unreadable baseline: " << snapshot.error() << "\n";
                return 2;
            }
            baseline.snapshot = std::move(*snapshot);
            loaded = baseline.snapshot;
        }
        store = std::make_shared<desktop::sync::BaseStore>(*options.state / "bases",
                                                           *options.state / "safety");
    }

    std::mutex conflicts_mutex;
    std::set<std::string> conflicts;
    auto resolver = desktop::sync::engine::resolver_with_base(store);
    SpaceSync engine(SpaceSync::Parts{
        *primary, secondary, nullptr, nullptr,
        [&](std::string_view path, Baseline& locked, common::SpacePrimitives& local,
            common::space::ConditionalSpacePrimitives& remote) {
            auto count = resolver(path, locked, local, remote);
            if (count && *count > 0) {
                std::lock_guard lock(conflicts_mutex);
                conflicts.emplace(path);
            }
            return count;
        },
        store, std::nullopt, nullptr, (*primary)->case_insensitive()});

    std::int64_t operations = 0;
    std::vector<std::string> errors;
    const auto started = std::chrono::steady_clock::now();
    auto count = engine.sync_files(baseline, nullptr, false);
    const std::chrono::duration<double> cycle = std::chrono::steady_clock::now() - started;
    if (count) {
        operations += *count;
    } else {
        errors.push_back(count.error().message());
    }
    for (const auto& path : options.paths) {
        auto single = engine.sync_single_file(path, baseline, desktop::sync::SyncOrigin::Local);
        if (single) {
            operations += *single;
        } else {
            errors.push_back(path + ": " + single.error().message());
        }
    }
    for (const auto& path : engine.take_conflict_paths()) conflicts.insert(path);

    std::cout << "operations " << operations << "\n";
    if (options.timing) std::cout << "cycle-seconds " << cycle.count() << "\n";
    for (const auto& error : errors) std::cout << "error " << error << "\n";
    for (const auto& path : conflicts) std::cout << "conflict " << path << "\n";

    if (store) {
        // As the sync thread does between cycles: bases nothing refers to any
        // more, and the temporary files of a run that was killed, go.
        std::set<std::string> referenced;
        for (const auto& [path, hash] : baseline.snapshot.baseHashes) referenced.insert(hash);
        store->prune_bases(referenced);
        store->prune_safety();
    }
    if (options.state && baseline.snapshot != loaded) {
        const auto text = desktop::sync::types::to_compact_text(baseline.snapshot);
        if (!desktop::sync::durable_file::replace(*options.state / "snapshot.json", text, 0600)) {
            std::cerr << "tw-sync-once: could not save the baseline\n";
            return 2;
        }
    }
    return errors.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_default_logger(spdlog::stderr_color_mt("tw-sync-once"));
    auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "usage: tw-sync-once LOCAL_DIR REMOTE_URL [--token T] [--state DIR] [--path "
                     "P]... [--timing]\n";
        return 2;
    }
    return run(*options);
}
