// Queries against one registered space (`SearchService::search`): text
// queries by words and meaning ("hybrid"), by words alone ("words"), and
// related-page queries that look for pages like a given one. The status
// reports and the reset of the service are state.hpp's.
//
// A query reads the space's listing and its in-memory index and changes
// nothing: the only effect it may have is waking the worker when a related
// page is not indexed in its current version yet. Only pages indexed in the
// version the listing shows take part, so a page edited since it was indexed
// is left out until the worker has indexed it again.
//
// Blocking (listing, reading the related page, embedding the query): callers
// run it on the blocking pool. It never waits for a model being obtained or
// loaded: until a model is ready, a text query in the mode "hybrid" only tries
// the model lock and, finding it busy or the model absent, answers no
// results with the current status. Once a model is ready it waits for at
// most one embedding. A reset, a switch-off or a new generation while it
// runs makes it fail with "Semantic search is disabled" instead of answering.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop-services/semantic_search/scoring.hpp"
#include "desktop-services/semantic_search/state.hpp"
#include "server-common/strict_json.hpp"

namespace tw::desktop::semantic_search {

inline constexpr std::size_t kMaxQueryBytes = 4096;
inline constexpr std::size_t kMaxPageNameBytes = 1024;
inline constexpr std::uint64_t kMaxResults = 100;

// One query.
struct SearchRequest {
    std::string query = {};                // the search text
    std::optional<std::string> page = {};  // a related page's name (without ".md")
    std::string mode = "hybrid";           // "hybrid" or "words"
    std::uint64_t limit = 20;              // the most pages wanted, 1 to 100
};

// The answer to one query.
struct SearchResponse {
    // True only when a related page is not yet indexed in its current version.
    bool waitingForIndex = false;
    std::vector<SearchResult> results;  // best first
    SearchStatus status;                // the queried space's status when answered
};

// {"page","pos","heading","excerpt","score"}, in this order.
common::json::Json to_json(const SearchResult& result);
// {"waitingForIndex","results","status"}, in this order.
common::json::Json to_json(const SearchResponse& response);

}  // namespace tw::desktop::semantic_search
