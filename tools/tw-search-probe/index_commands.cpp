// The passage and index file commands of tw-search-probe.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "desktop-services/file_io.hpp"
#include "desktop-services/semantic_search/index.hpp"
#include "desktop-services/semantic_search/index_file.hpp"
#include "server-common/json_writer.hpp"
#include "server-common/unicode.hpp"
#include "tools/tw-search-probe/commands.hpp"

namespace tw::probe {

namespace {

namespace search = desktop::semantic_search;

int refuse(std::string_view text) {
    fmt::print(stderr, "{}\n", text);
    return kExitRefused;
}

}  // namespace

// Builds the whole array in memory and writes it at the end, so a refused file leaves nothing on
// stdout.
int chunk(Args args) {
    if (args.size() != 1) {
        std::fputs("usage: tw-search-probe chunk FILE\n", stderr);
        return kExitUsage;
    }
    const auto text = desktop::file_io::read_whole(std::string(args[0]));
    if (!text) return refuse(text.error().text);
    // Pages reach chunking as valid UTF-8 only.
    if (!common::unicode::is_valid_utf8(*text)) return refuse("The file is not valid UTF-8");
    std::string out = "[";
    bool first = true;
    for (const auto& passage : search::index::chunk(*text)) {
        // The separator goes before each passage, so none trails the last one. A text without
        // passages gives "[", a newline and "]", which is still a valid array.
        out += first ? "\n" : ",\n";
        first = false;
        // A fresh writer makes one object per passage; the brackets and commas around the objects
        // are written by hand, which keeps one passage on each line.
        common::json::JsonWriter json(out);
        json.begin_object();
        json.key("pos");
        json.unsigned_integer(passage.pos);
        json.key("heading");
        json.string(passage.heading);
        json.key("text");
        json.string(passage.text);
        json.end_object();
    }
    out += "\n]\n";
    // Written by length, so the output does not depend on a terminating null.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

int index_check(Args args) {
    if (args.size() != 1) {
        std::fputs("usage: tw-search-probe index-check FILE\n", stderr);
        return kExitUsage;
    }
    const auto index = search::index_file::read(std::string(args[0]));
    if (!index) return refuse(index.error().text);
    std::size_t passages = 0;
    std::size_t vectors = 0;
    for (const auto& [name, page] : index->pages) {
        passages += page.chunks.size();
        // has_value() adds 1 or 0: a page with its own vector and three passages counts 4 vectors,
        // one without its own vector counts 3.
        vectors += page.vector.has_value() + page.chunks.size();
    }
    // Doubled braces are fmt's escape for literal ones.
    fmt::print("{{\"pages\": {}, \"passages\": {}, \"vectors\": {}}}\n", index->pages.size(),
               passages, vectors);
    return 0;
}

}  // namespace tw::probe
