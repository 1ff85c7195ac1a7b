// The embedding model: turns a text, marked as a search query or as a passage
// of a page, into one unit-length vector of 384 floats with the
// multilingual-e5-small model, run on this machine through ONNX Runtime.
// Nothing leaves the machine; after the model files are present, nothing is
// downloaded.
//
// A loaded Model holds the tokenizer of the model directory's
// "tokenizer.json" and one inference session of "onnx/model_int8.onnx" with
// 2 threads per operation and 1 between operations, idle threads not spinning.
// Dropping the Model releases both and hands the freed memory back to the
// operating system.
//
// Thread safety: `embed` may be called from several threads at once, though
// the search service serialises its calls. `load` blocks the calling thread
// for the whole download, verification and loading.
//
// Errors are texts shown as they are: "Semantic search is disabled", the texts
// of the model files (model_files.hpp), the tokenizer's and the runtime's own
// texts (a runtime library that cannot be loaded answers the loader's
// `dlerror` text), "Unexpected model output shape" and "Invalid embedding
// produced by model".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-services/semantic_search/model_files.hpp"
#include "desktop-services/semantic_search/onnx_runtime.hpp"
#include "desktop-services/semantic_search/tokenizer.hpp"

namespace tw::desktop::semantic_search {

inline constexpr std::size_t kEmbeddingSize = 384;
using Embedding = std::array<float, kEmbeddingSize>;

inline constexpr std::string_view kUnexpectedOutputShape = "Unexpected model output shape";
inline constexpr std::string_view kInvalidEmbedding = "Invalid embedding produced by model";

class Model {
  public:
    // Makes sure the model files of `files` are present and verified in
    // `model_dir` (downloading what is missing), then, unless `is_active`
    // turned false, publishes the phase "loading" and opens the model. A
    // switch-off while loading discards the new model and fails with
    // "Semantic search is disabled".
    static std::expected<Model, std::string> load(const ModelFiles& files,
                                                  const std::filesystem::path& model_dir,
                                                  const IsActive& is_active,
                                                  const OnPhase& on_phase);
    static std::expected<Model, std::string> load(const std::filesystem::path& model_dir,
                                                  const IsActive& is_active,
                                                  const OnPhase& on_phase) {
        return load(ModelFiles::production(), model_dir, is_active, on_phase);
    }

    // Opens the model files already in `model_dir` without checking their
    // digests: the tokenizer of "tokenizer.json" (windows of at most 512
    // tokens, special tokens included) and the inference session of
    // "onnx/model_int8.onnx".
    static std::expected<Model, std::string> open(const std::filesystem::path& model_dir,
                                                  const onnx::SessionSettings& settings = {});

    // The embedding of "query: {text}" (`is_query`) or "passage: {text}":
    // the token vectors of every window of the marked text summed and
    // divided by the norm of the sum, so every token counts once (the
    // special tokens once per window) and no part of a long text is lost.
    std::expected<Embedding, std::string> embed(std::string_view text, bool is_query) const;

    // The same over windows already tokenised: one run per window, in order,
    // every token attended. Fails with "Unexpected model output shape" unless
    // the first output is [batch, n, 384] for a window of n tokens (batch at
    // least 1), and with "Invalid embedding produced by model" when the sum is
    // all zeros or not finite.
    std::expected<Embedding, std::string> embed_windows(std::span<const Window> windows) const;

  private:
    // What the model receives for each of its declared inputs.
    enum class Feed { TokenIds, AttentionMask, TokenTypes, Unknown };

    Model(Tokenizer tokenizer, std::unique_ptr<onnx::Session> session);

    Tokenizer tokenizer_;
    std::unique_ptr<const onnx::Session> session_;
    std::vector<Feed> feeds_;  // one per input name of the session, in its order
};

}  // namespace tw::desktop::semantic_search
