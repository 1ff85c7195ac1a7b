// Indexing a folder of pages, for bench/search_indexing.py.
//
//   bench_search_indexing MODEL_DIR FOLDER service DATA_DIR
//       registers FOLDER with a search service whose model is opened from
//       MODEL_DIR, and runs one worker tick: the model is opened, the folder
//       listed, every page read, cut, embedded and the index saved.
//   bench_search_indexing MODEL_DIR FOLDER loop
//       reads every page of FOLDER, cuts it into passages, then times
//       Model::embed on the same texts the service embeds (every passage
//       with its page name, then the page's first 6000 characters), in a loop.
//
// Prints one line:
//   pages=P embeds=E seconds=S base_kib=B loaded_kib=L hwm_kib=H index_bytes=I
// where S is the time of the indexing work alone (the model's opening left
// out), B the resident size before the model was opened, L right after, H the
// peak, and I the size of the index file written (service) or 0.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "desktop-services/semantic_search/index.hpp"
#include "desktop-services/semantic_search/index_file.hpp"
#include "desktop-services/semantic_search/model.hpp"
#include "desktop-services/semantic_search/refresh.hpp"
#include "desktop-services/semantic_search/state.hpp"
#include "server-common/space/disk.hpp"
#include "server-common/unicode.hpp"

namespace {

using namespace tw::desktop::semantic_search;
using Clock = std::chrono::steady_clock;

long status_kib(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::atol(line.c_str() + key.size() + 1);
    }
    return -1;
}

[[noreturn]] void fail(std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::exit(1);
}

class Counted final : public Embedder {
  public:
    Counted(Model model, std::atomic<long>& embeds) : model_(std::move(model)), embeds_(embeds) {}
    std::expected<Embedding, std::string> embed(std::string_view text,
                                                bool is_query) const override {
        ++embeds_;
        return model_.embed(text, is_query);
    }

  private:
    Model model_;
    std::atomic<long>& embeds_;
};

void report(long pages, long embeds, double seconds, long base, long loaded,
            std::uintmax_t index_bytes) {
    std::printf(
        "pages=%ld embeds=%ld seconds=%.6f base_kib=%ld loaded_kib=%ld hwm_kib=%ld "
        "index_bytes=%ju\n",
        pages, embeds, seconds, base, loaded, status_kib("VmHWM"), index_bytes);
}

int run_service(const std::filesystem::path& model_dir, const std::filesystem::path& folder,
                const std::filesystem::path& data_dir) {
    const long base = status_kib("VmRSS");
    std::atomic<long> embeds{0};
    long loaded = 0;
    Clock::time_point opened;
    ServiceOptions options;
    options.data_dir = data_dir;
    options.load_model =
        [&](const std::filesystem::path&, const IsActive&,
            const OnPhase&) -> std::expected<std::unique_ptr<Embedder>, std::string> {
        auto model = Model::open(model_dir);
        if (!model) return std::unexpected(model.error());
        loaded = status_kib("VmRSS");
        opened = Clock::now();
        return std::make_unique<Counted>(std::move(*model), embeds);
    };
    SearchService service(std::move(options));
    service.set_enabled(true);
    auto storage = tw::common::space::DiskSpacePrimitives::create(folder, "");
    if (!storage) fail(storage.error().message());
    const std::string key = folder.string();
    service.register_space(key, *storage);
    service.tick();
    const double seconds = std::chrono::duration<double>(Clock::now() - opened).count();
    const SearchStatus status = service.status();
    if (status.phase != "ready") fail(status.error.value_or(status.phase));
    std::error_code error;
    const auto bytes = std::filesystem::file_size(service.index_path(key), error);
    report(static_cast<long>(status.completedPages), embeds, seconds, base, loaded,
           error ? 0 : bytes);
    return 0;
}

int run_loop(const std::filesystem::path& model_dir, const std::filesystem::path& folder) {
    const long base = status_kib("VmRSS");
    auto model = Model::open(model_dir);
    if (!model) fail(model.error());
    const long loaded = status_kib("VmRSS");
    auto storage = tw::common::space::DiskSpacePrimitives::create(folder, "");
    if (!storage) fail(storage.error().message());
    auto listing = (*storage)->fetch_file_list();
    if (!listing) fail(listing.error().message());

    // The same texts, in the same order, as the service embeds them.
    std::vector<std::string> texts;
    long pages = 0;
    for (const auto& meta : *listing) {
        if (!eligible(meta)) continue;
        auto read = (*storage)->read_file(meta.name);
        if (!read) fail(read.error().message());
        auto text = readable(std::move(read->data));
        if (!text) continue;
        ++pages;
        const std::string name = meta.name.substr(0, meta.name.size() - 3);
        for (const Chunk& passage : index::chunk(*text))
            texts.push_back(name + "\n" + passage.text);
        std::size_t pos = 0;
        for (std::size_t seen = 0; seen < kPageVectorChars && pos < text->size(); ++seen)
            (void)tw::common::unicode::next_code_point(*text, pos);
        texts.push_back(text->substr(0, pos));
    }
    const auto start = Clock::now();
    for (const std::string& text : texts) {
        auto vector = model->embed(text, false);
        if (!vector) fail(vector.error());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    report(pages, static_cast<long>(texts.size()), seconds, base, loaded, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::warn);
    const std::string_view mode = argc > 3 ? argv[3] : "";
    if (argc == 5 && mode == "service") return run_service(argv[1], argv[2], argv[4]);
    if (argc == 4 && mode == "loop") return run_loop(argv[1], argv[2]);
    std::fputs(
        "usage: bench_search_indexing MODEL_DIR FOLDER service DATA_DIR\n"
        "       bench_search_indexing MODEL_DIR FOLDER loop\n",
        stderr);
    return 2;
}
