// The passage and index file commands of tw-search-probe.
#include <cstdio>

#include "tools/tw-search-probe/commands.hpp"

namespace tw::probe {

int chunk(Args args) {
    if (args.size() != 1) {
        std::fputs("usage: tw-search-probe chunk FILE\n", stderr);
        return kExitUsage;
    }
    std::fputs("chunk: not built yet\n", stderr);
    return kExitRefused;
}

int index_check(Args args) {
    if (args.size() != 1) {
        std::fputs("usage: tw-search-probe index-check FILE\n", stderr);
        return kExitUsage;
    }
    std::fputs("index-check: not built yet\n", stderr);
    return kExitRefused;
}

}  // namespace tw::probe
