// tw-search-probe COMMAND [ARGS...]: runs one piece of semantic search on
// files, for tests and by hand. The commands are the rows of the table below;
// each lives in a file of this folder and is declared in commands.hpp.
#include <cstdio>
#include <string_view>
#include <vector>

#include "tools/tw-search-probe/commands.hpp"

namespace {

struct Command {
    std::string_view name;
    std::string_view usage;
    int (*run)(tw::probe::Args);
};

constexpr Command kCommands[] = {
    {"chunk", "chunk FILE", tw::probe::chunk},
    {"index-check", "index-check FILE", tw::probe::index_check},
    {"fetch-model", "fetch-model --hub URL --digests FILE --dir D", tw::probe::fetch_model},
    {"tokenize", "tokenize --tokenizer FILE (TEXT | --text-file F [--summary])",
     tw::probe::tokenize},
    {"embed", "embed --model-dir D [--query] TEXT", tw::probe::embed},
};

int usage() {
    std::fputs("usage: tw-search-probe COMMAND [ARGS...]\ncommands:\n", stderr);
    for (const auto& command : kCommands) {
        std::fprintf(stderr, "  %.*s\n", static_cast<int>(command.usage.size()),
                     command.usage.data());
    }
    return tw::probe::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view name = argv[1];
    const std::vector<std::string_view> args(argv + 2, argv + argc);
    for (const auto& command : kCommands) {
        if (command.name == name) return command.run(args);
    }
    return usage();
}
