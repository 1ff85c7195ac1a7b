// The tokenizer of the embedding model: reads the model's "tokenizer.json"
// (the SentencePiece-unigram family of the hub's tokenizer format) and turns a
// text into the token ids the model was trained with, on this machine, with
// nothing downloaded.
//
// Encoding a text takes these steps, as the file defines them:
//   1. added tokens that are matched on the raw text ("normalized": false,
//      such as "<s>" or "<mask>") are split out first; "lstrip"/"rstrip"
//      swallow the white space beside them;
//   2. every other stretch is normalised: the precompiled character map
//      (applied per grapheme cluster), strip and replace steps;
//   3. Metaspace pre-tokenisation: spaces become the replacement ("▁"), a
//      prefix is added, and the text is cut before every replacement;
//   4. the unigram model picks, per word, the segmentation of highest score
//      (Viterbi); a character the vocabulary lacks becomes the unknown token,
//      and neighbouring unknowns are fused into one;
//   5. the template's special tokens ("<s> $A </s>") frame the content; a
//      long text becomes several windows of at most kMaxWindowTokens tokens,
//      each framed again, that together hold every content token once.
//
// Only the components of this family are understood: a "Sequence" of
// "Precompiled", "Strip" and "Replace" normalisers (replace patterns are
// literal strings or the pattern " {2,}"), the "Metaspace" pre-tokeniser, the
// "Unigram" model without byte fallback and the "TemplateProcessing"
// post-processor. Anything else is refused at load with a text naming it, as
// are a truncated or malformed file and a malformed character-map trie: a
// loaded Tokenizer never reads outside its tables, whatever the file held.
//
// Errors are texts shown as they are (the model loader passes them on).
// A Tokenizer is immutable once loaded: its const operations are safe for
// concurrent use from several threads. It owns its vocabulary (hundreds of
// thousands of pieces for the real model), so it is movable but not copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw::desktop::semantic_search {

// The most tokens one window holds, the special tokens included.
inline constexpr std::size_t kMaxWindowTokens = 512;

// One token of a text: the piece as the vocabulary spells it (for fused
// unknown characters, their normalised text) and its id.
struct Token {
    std::string piece;
    std::int64_t id = 0;

    bool operator==(const Token&) const = default;
};

// The ids of one window, framed by the template's special tokens: what the
// model reads as "input_ids" (the attention mask is 1 for every one of them).
using Window = std::vector<std::int64_t>;

class Tokenizer {
  public:
    // Reads the tokenizer definition file; a missing or unreadable file gives
    // the operating system's text, a refused definition the reason.
    static std::expected<Tokenizer, std::string> load(const std::filesystem::path& file);
    // The same from the file's bytes.
    static std::expected<Tokenizer, std::string> parse(std::string_view json);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;
    ~Tokenizer();

    // The content tokens of `text`, without the special tokens of the
    // template. Invalid UTF-8 is read with each bad sequence as U+FFFD.
    std::vector<Token> tokenize(std::string_view text) const;

    // The windows of `text` for the model: its content tokens cut into runs
    // of kMaxWindowTokens minus the template's special tokens (510 for
    // "<s> $A </s>"), in text order without overlap, each framed by the
    // special tokens. Always at least one window: an empty text gives the
    // special tokens alone.
    std::vector<Window> encode(std::string_view text) const;

  private:
    struct Tables;
    explicit Tokenizer(std::unique_ptr<const Tables> tables);
    std::unique_ptr<const Tables> tables_;
};

}  // namespace tw::desktop::semantic_search
