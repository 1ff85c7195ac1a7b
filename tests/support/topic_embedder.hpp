// An embedding model for tests of search queries: a text's vector is the unit
// vector of the first topic word it contains, so texts about the same topic
// are exactly alike (dot product 1) and texts about different topics are
// unrelated (0), whatever words they share. A hook runs before every
// embedding, so a test can hold an embedding in progress.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop-services/semantic_search/state.hpp"
#include "server-common/unicode.hpp"

namespace tw::test {

class TopicEmbedder final : public desktop::semantic_search::Embedder {
  public:
    // Topic i is the set of words topics[i]; a text without any of them gets
    // the topic after the last.
    explicit TopicEmbedder(std::vector<std::vector<std::string>> topics,
                           std::function<void(std::string_view, bool)> before = {})
        : topics_(std::move(topics)), before_(std::move(before)) {}

    std::expected<desktop::semantic_search::Embedding, std::string> embed(
        std::string_view text, bool is_query) const override {
        if (before_) before_(text, is_query);
        const std::string lower = common::unicode::to_lower(text);
        std::size_t topic = 0;
        for (; topic < topics_.size(); ++topic) {
            bool found = false;
            for (const std::string& word : topics_[topic]) found = found || lower.contains(word);
            if (found) break;
        }
        desktop::semantic_search::Embedding vector{};
        vector[topic] = 1.0f;
        return vector;
    }

  private:
    std::vector<std::vector<std::string>> topics_;
    std::function<void(std::string_view, bool)> before_;
};

}  // namespace tw::test
