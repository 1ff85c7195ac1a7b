// The model file commands of tw-search-probe.
#include <fmt/format.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "desktop-services/file_io.hpp"
#include "desktop-services/semantic_search/model_files.hpp"
#include "tools/tw-search-probe/commands.hpp"

namespace tw::probe {

namespace {

namespace search = desktop::semantic_search;

int refuse(std::string_view text) {
    fmt::print(stderr, "{}\n", text);
    return kExitRefused;
}

}  // namespace

// The digests are read and parsed before anything is done with the target folder, so an unreadable
// or malformed digest file ends the command first.
int fetch_model(Args args) {
    std::string hub;
    std::string digests_file;
    std::string dir;
    const auto usage = [] {
        std::fputs("usage: tw-search-probe fetch-model --hub URL --digests FILE --dir D\n", stderr);
        return kExitUsage;
    };
    // Options come in pairs of name and value, hence the step of two; a name without a value is a
    // usage error. When an option is repeated, the last value wins.
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage();
        const std::string value(args[i + 1]);
        if (args[i] == "--hub")
            hub = value;
        else if (args[i] == "--digests")
            digests_file = value;
        else if (args[i] == "--dir")
            dir = value;
        else
            return usage();
    }
    // An empty value counts as a missing option.
    if (hub.empty() || digests_file.empty() || dir.empty()) return usage();

    const auto text = desktop::file_io::read_whole(digests_file);
    if (!text) return refuse(text.error().text);
    auto digests = search::parse_digests(*text);
    if (!digests) return refuse(digests.error());
    // Covers both the construction and ensure(): a std::invalid_argument from either becomes an
    // ordinary refusal with exit status 1 instead of ending the process.
    try {
        const search::ModelFiles files(hub, std::move(*digests));
        // Phases are printed on stderr, so this command writes nothing to stdout.
        const auto done = files.ensure(
            dir, [] { return true; },
            [](std::string_view phase) { fmt::print(stderr, "{}\n", phase); });
        if (!done) return refuse(done.error());
    } catch (const std::invalid_argument& refused) {
        return refuse(refused.what());
    }
    return 0;
}

}  // namespace tw::probe
