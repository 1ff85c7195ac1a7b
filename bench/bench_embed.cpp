// Model::embed on one text, for bench/embed_vs_c.py, which runs the C peer
// (bench/embed_peer.c) on the same token ids beside it.
//
//   bench_embed MODEL_DIR TEXT_FILE RUNS [--spinning] [--gap-ms G] [--ids OUT]
//
// Opens the model of MODEL_DIR (tokenizer.json, onnx/model_int8.onnx) with
// the backend's session settings (idle spinning on with --spinning), embeds
// the text of TEXT_FILE once untimed, then RUNS times as a passage, sleeping
// G milliseconds between embeds with --gap-ms. --ids writes the windows the
// tokenizer makes of the marked text, one per line, for the peer. Prints the
// peer's line:
//   embeds=R seconds=S cpu_seconds=C base_kib=B loaded_kib=L rss_kib=X hwm_kib=Y first=V
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "desktop-services/semantic_search/model.hpp"

namespace {

using namespace tw::desktop::semantic_search;

long status_kib(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
            return std::atol(line.c_str() + key.size() + 1);
        }
    }
    return -1;
}

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs(
            "usage: bench_embed MODEL_DIR TEXT_FILE RUNS [--spinning] [--gap-ms G] [--ids OUT]\n",
            stderr);
        return 2;
    }
    const long base_kib = status_kib("VmRSS");
    spdlog::set_level(spdlog::level::warn);
    const std::filesystem::path model_dir = argv[1];
    std::stringstream text_stream;
    text_stream << std::ifstream(argv[2]).rdbuf();
    const std::string text = text_stream.str();
    const long runs = std::atol(argv[3]);
    onnx::SessionSettings settings;
    long gap_ms = 0;
    std::string ids_file;
    for (int i = 4; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--spinning") settings.allow_spinning = true;
        if (arg == "--gap-ms" && i + 1 < argc) gap_ms = std::atol(argv[++i]);
        if (arg == "--ids" && i + 1 < argc) ids_file = argv[++i];
    }

    if (!ids_file.empty()) {
        auto tokenizer = Tokenizer::load(model_dir / "tokenizer.json");
        if (!tokenizer) return std::fprintf(stderr, "%s\n", tokenizer.error().c_str()), 1;
        std::ofstream out(ids_file);
        for (const auto& window : tokenizer->encode("passage: " + text)) {
            out << fmt::format("{}\n", fmt::join(window, " "));
        }
    }
    auto model = Model::open(model_dir, settings);
    if (!model) return std::fprintf(stderr, "%s\n", model.error().c_str()), 1;
    const long loaded_kib = status_kib("VmRSS");
    auto embedding = model->embed(text, false);
    if (!embedding) return std::fprintf(stderr, "%s\n", embedding.error().c_str()), 1;

    double wall = 0;
    const double cpu_start = cpu_seconds();
    for (long run = 0; run < runs; ++run) {
        if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        const auto start = std::chrono::steady_clock::now();
        embedding = model->embed(text, false);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!embedding) return std::fprintf(stderr, "%s\n", embedding.error().c_str()), 1;
    }
    const double cpu = cpu_seconds() - cpu_start;
    std::printf(
        "embeds=%ld seconds=%.6f cpu_seconds=%.6f base_kib=%ld loaded_kib=%ld rss_kib=%ld "
        "hwm_kib=%ld first=%.7g\n",
        runs, wall, cpu, base_kib, loaded_kib, status_kib("VmRSS"), status_kib("VmHWM"),
        (*embedding)[0]);
    return 0;
}
