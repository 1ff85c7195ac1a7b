// The embed command of tw-search-probe.
#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-services/semantic_search/model.hpp"
#include "tools/tw-search-probe/commands.hpp"

namespace tw::probe {

// Opening the model and embedding the text can each fail; both errors end up in the one
// `embedding` value, so a single branch reports them.
int embed(Args args) {
    std::string model_dir;
    bool is_query = false;
    std::optional<std::string_view> text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A trailing --model-dir without a value does not match here and falls through to the last
        // branch, which leads to the usage message.
        if (args[i] == "--model-dir" && i + 1 < args.size()) {
            model_dir = args[++i];
        } else if (args[i] == "--query") {
            is_query = true;
        } else if (!text && !args[i].starts_with("--")) {
            text = args[i];
        } else {
            // Clearing the text makes the check below fail, so a second text or an unknown option
            // ends as a usage error: "--model-dir D a b" is refused at "b".
            text.reset();
            break;
        }
    }
    if (model_dir.empty() || !text) {
        std::fputs("usage: tw-search-probe embed --model-dir D [--query] TEXT\n", stderr);
        return kExitUsage;
    }
    // The runtime's log lines go to stderr, so stdout holds the vector alone.
    spdlog::set_default_logger(spdlog::stderr_color_mt("tw-search-probe"));
    auto model = desktop::semantic_search::Model::open(model_dir);
    // When opening failed, its error is rewrapped in the type that embed() returns, so the model
    // is not used without a value.
    auto embedding = model ? model->embed(*text, is_query)
                           : std::expected<desktop::semantic_search::Embedding, std::string>(
                                 std::unexpect, model.error());
    if (!embedding) {
        std::fprintf(stderr, "%s\n", embedding.error().c_str());
        return kExitRefused;
    }
    // Nine significant digits give back every float exactly.
    std::puts(fmt::format("[{:.9g}]", fmt::join(*embedding, ",")).c_str());
    return 0;
}

}  // namespace tw::probe
