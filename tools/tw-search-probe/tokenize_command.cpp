// The tokenize command of tw-search-probe.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-services/file_io.hpp"
#include "desktop-services/semantic_search/tokenizer.hpp"
#include "server-common/strict_json.hpp"
#include "tools/tw-search-probe/commands.hpp"

namespace tw::probe {

namespace {

constexpr std::string_view kUsage =
    "usage: tw-search-probe tokenize --tokenizer FILE (TEXT | --text-file F [--summary])\n";

int usage() {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return kExitUsage;
}

}  // namespace

// Reads the tokenizer file before the text file, so when both are bad the tokenizer's error is the
// one reported.
int tokenize(Args args) {
    std::string tokenizer_file;
    std::string text_file;
    std::optional<std::string_view> text;
    bool summary = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--tokenizer" && i + 1 < args.size()) {
            tokenizer_file = args[++i];
        } else if (args[i] == "--text-file" && i + 1 < args.size()) {
            text_file = args[++i];
        } else if (args[i] == "--summary") {
            summary = true;
        } else if (!text && !args[i].starts_with("--")) {
            // Only the first word that does not start with "--" is taken as the text; a second one
            // falls through to the usage error.
            text = args[i];
        } else {
            return usage();
        }
    }
    // Exactly one source of text is required. The two sides are equal when both are given (true
    // and true) or neither is (false and false). An empty TEXT argument still counts as given,
    // while an empty file name does not.
    if (tokenizer_file.empty() || text.has_value() == !text_file.empty()) return usage();

    auto tokenizer = desktop::semantic_search::Tokenizer::load(tokenizer_file);
    if (!tokenizer) {
        std::fprintf(stderr, "%s\n", tokenizer.error().c_str());
        return kExitRefused;
    }
    // Declared outside the branch because `text` becomes a view into it and is used until the end
    // of the function.
    std::string bytes;
    if (!text_file.empty()) {
        auto read = desktop::file_io::read_whole(text_file);
        if (!read) {
            // Names the file, which tells this error apart from one about the tokenizer.
            std::fprintf(stderr, "%s: %s\n", text_file.c_str(), read.error().text.c_str());
            return kExitRefused;
        }
        bytes = std::move(*read);
        text = bytes;
    }

    common::json::Json out = common::json::Json::object();
    if (summary) {
        // What the model reads: the framed windows of the whole text.
        const auto started = std::chrono::steady_clock::now();
        // Only this call lies between the two clock readings, so loading the tokenizer and reading
        // the text are not part of the time.
        const auto windows = tokenizer->encode(*text);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        std::size_t tokens = 0;
        // Adds up the window lengths: windows of 5 and 3 ids give 2 windows and 8 tokens.
        for (const auto& window : windows) tokens += window.size();
        out["windows"] = windows.size();
        out["tokens"] = tokens;
        out["seconds"] = took.count();
    } else {
        // Both arrays are created before the loop, so a text without tokens prints [] for them
        // instead of leaving the keys out.
        out["pieces"] = common::json::Json::array();
        out["ids"] = common::json::Json::array();
        for (const auto& token : tokenizer->tokenize(*text)) {
            // Piece and id are appended together, so the same position in both arrays describes
            // the same token.
            out["pieces"].push_back(token.piece);
            out["ids"].push_back(token.id);
        }
        out["windows"] = tokenizer->encode(*text);
    }
    std::puts(common::json::to_compact(out).c_str());
    return 0;
}

}  // namespace tw::probe
