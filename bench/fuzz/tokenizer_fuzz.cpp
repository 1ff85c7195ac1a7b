// libFuzzer target: the reader of tokenizer.json. The first input byte picks
// what the rest is: the whole definition (even), or the bytes of the
// precompiled character map placed into the small fixture definition (odd),
// so that malformed tries are reached without first getting Base64 right.
// Any input must give a Tokenizer or a refusal with its reason, never a crash,
// a hang or a sanitizer report; a Tokenizer then tokenises any text, and its
// windows hold every content token once, framed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop-services/file_io.hpp"
#include "desktop-services/semantic_search/tokenizer.hpp"
#include "server-common/crypto.hpp"

#if !defined(__clang__)
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
#endif

namespace {

using tw::desktop::semantic_search::Tokenizer;

// The fixture definition cut around the value of its "precompiled_charsmap".
struct Template {
    std::string before;
    std::string after;
};

const Template& charsmap_template() {
    static const Template cut = [] {
        auto text = tw::desktop::file_io::read_whole(TW_FIXTURES_DIR "/tokenizer/tiny.json");
        if (!text) std::abort();
        const std::string key = "\"precompiled_charsmap\": \"";
        const std::size_t start = text->find(key);
        if (start == std::string::npos) std::abort();
        const std::size_t value = start + key.size();
        const std::size_t end = text->find('"', value);
        return Template{text->substr(0, value), text->substr(end)};
    }();
    return cut;
}

void exercise(const Tokenizer& tokenizer, std::string_view input) {
    const std::string_view texts[] = {
        "the quick brown fox  jumps <s> over </s>\t<mask> the dog",
        "d\u00e9j\u00e0 vu e\u0301 \u03a9\u0301 \u03a9\u0301\u0301 \u2160 \uff28\uff45",
        "\u6771\u4eac\u306e\u5929\u6c17 \xf0\x9f\x98\x80\xf0\x9f\x9a\x80 "
        "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7",
        "\r\n\x01\x7f \xc2\xa0\xe3\x80\x80 \xff\xfe",
        input.substr(0, 512),
    };
    for (const auto text : texts) {
        const auto tokens = tokenizer.tokenize(text);
        const auto windows = tokenizer.encode(text);
        std::size_t content = 0;
        for (const auto& window : windows) {
            if (window.size() > tw::desktop::semantic_search::kMaxWindowTokens) std::abort();
            content += window.size() - 2;  // the fixture's template is <s> $A </s>
        }
        if (windows.empty() || content != tokens.size()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string definition;
    if (data[0] % 2 == 0) {
        definition = rest;
    } else {
        const Template& cut = charsmap_template();
        definition = cut.before + tw::common::crypto::base64_encode(rest) + cut.after;
    }
    auto tokenizer = Tokenizer::parse(definition);
    if (!tokenizer) {
        if (tokenizer.error().empty()) std::abort();  // a refusal always has a reason
        return 0;
    }
    // Other templates are refused unless they frame with one token each side
    // in the fixture; a definition with another frame is only tokenised.
    if (data[0] % 2 == 1)
        exercise(*tokenizer, rest);
    else
        (void)tokenizer->encode(rest.substr(0, 512));
    return 0;
}
