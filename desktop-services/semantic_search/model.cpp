/*
 * Turns text into one unit-length vector by tokenising it, running each window through the ONNX
 * session and normalising the summed token vectors. Loading first has the model files ensured,
 * then opens the tokenizer before the session, and asks whether the work is still wanted between
 * the steps. The constructor fixes once what each declared model input receives, and every later
 * run follows that table by position.
 */
#include "desktop-services/semantic_search/model.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace tw::desktop::semantic_search {

namespace {

using Error = std::unexpected<std::string>;

constexpr std::string_view kModelFile = "onnx/model_int8.onnx";
constexpr std::string_view kTokenizerFile = "tokenizer.json";

}  // namespace

Model::Model(Tokenizer tokenizer, std::unique_ptr<onnx::Session> session)
    : tokenizer_(std::move(tokenizer)), session_(std::move(session)) {
    // Keeps one entry per declared input, unknown names included, so that index i means the same
    // input in `feeds_` and in `input_names()`.
    for (const std::string& name : session_->input_names()) {
        if (name == "input_ids") {
            feeds_.push_back(Feed::TokenIds);
        } else if (name == "attention_mask") {
            feeds_.push_back(Feed::AttentionMask);
        } else if (name == "token_type_ids") {
            feeds_.push_back(Feed::TokenTypes);
        } else {
            // Left out of the run, so the runtime names the missing input.
            feeds_.push_back(Feed::Unknown);
        }
    }
}

std::expected<Model, std::string> Model::load(const ModelFiles& files,
                                              const std::filesystem::path& model_dir,
                                              const IsActive& is_active, const OnPhase& on_phase) {
    if (auto present = files.ensure(model_dir, is_active, on_phase); !present) {
        return Error(std::move(present.error()));
    }
    // Asked again because `ensure` can block for a long download; without it "loading" would be
    // published for work nobody wants.
    if (auto active = model::ensure_active(is_active); !active) {
        return Error(std::move(active.error()));
    }
    on_phase("loading");
    auto model = open(model_dir);
    if (!model) return model;
    // A switch-off while loading discards the new model.
    if (auto active = model::ensure_active(is_active); !active) {
        return Error(std::move(active.error()));
    }
    return model;
}

std::expected<Model, std::string> Model::open(const std::filesystem::path& model_dir,
                                              const onnx::SessionSettings& settings) {
    auto tokenizer = Tokenizer::load(model_dir / kTokenizerFile);
    if (!tokenizer) return Error(std::move(tokenizer.error()));
    auto session = onnx::Session::open(model_dir / kModelFile, settings);
    if (!session) return Error(std::move(session.error()));
    return Model(std::move(*tokenizer), std::move(*session));
}

std::expected<Embedding, std::string> Model::embed(std::string_view text, bool is_query) const {
    // The marker is part of the tokenised text, so the same words give different tokens as a query
    // and as a passage.
    const std::string marked = fmt::format("{}: {}", is_query ? "query" : "passage", text);
    const std::vector<Window> windows = tokenizer_.encode(marked);
    return embed_windows(windows);
}

std::expected<Embedding, std::string> Model::embed_windows(std::span<const Window> windows) const {
    Embedding sum{};
    // Windows add into one sum and are not averaged separately, so a window of 500 tokens weighs
    // more than one of 20. With no windows the sum stays zero and the norm check below refuses it.
    for (const Window& ids : windows) {
        const std::size_t n = ids.size();
        // A window has no padding: the model attends to every token. The
        // inputs borrow these buffers, which live until the run's output has
        // been read.
        const std::vector<std::int64_t> attention_mask(n, 1);
        const std::vector<std::int64_t> token_types(n, 0);
        std::vector<onnx::Input> inputs;
        for (std::size_t i = 0; i < feeds_.size(); ++i) {
            const char* name = session_->input_names()[i].c_str();
            switch (feeds_[i]) {
                case Feed::TokenIds:
                    inputs.push_back({name, ids});
                    break;
                case Feed::AttentionMask:
                    inputs.push_back({name, attention_mask});
                    break;
                case Feed::TokenTypes:
                    inputs.push_back({name, token_types});
                    break;
                case Feed::Unknown:
                    break;
            }
        }
        auto output = session_->run(inputs);
        if (!output) return Error(std::move(output.error()));
        const auto shape = output->shape();
        // The first batch row is read, so the batch must have one.
        if (shape.size() != 3 || shape[0] < 1 || shape[1] != static_cast<std::int64_t>(n) ||
            shape[2] != static_cast<std::int64_t>(kEmbeddingSize)) {
            return Error(std::string(kUnexpectedOutputShape));
        }
        const std::span<const float> values = output->values();
        for (std::size_t token = 0; token < n; ++token) {
            // Rows lie one after another, 384 floats per token: token 2 starts at float 768. The
            // shape check above guarantees that n rows exist.
            const float* row = values.data() + token * kEmbeddingSize;
            for (std::size_t k = 0; k < kEmbeddingSize; ++k) sum[k] += row[k];
        }
    }
    float squares = 0.0F;
    for (float value : sum) squares += value * value;
    const float norm = std::sqrt(squares);
    // Must come before the division: a zero norm would yield NaN, and one NaN or infinite
    // component makes the norm non-finite, so this single test covers all 384.
    if (norm == 0.0F || !std::isfinite(norm)) return Error(std::string(kInvalidEmbedding));
    // For a sum whose only non-zero components are 3 and 4, the norm is 5 and they become 0.6 and
    // 0.8.
    for (float& value : sum) value /= norm;
    return sum;
}

}  // namespace tw::desktop::semantic_search
