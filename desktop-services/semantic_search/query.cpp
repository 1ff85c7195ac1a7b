/*
 * Answers one search over a space, either for a text or for pages related to a given page. The
 * storage is listed anew each time, and only index entries whose time and size match that listing
 * take part. The mode "words" searches by text; "hybrid" uses a vector, embedded from the query or
 * copied from the related page's index entry. The generation read at the start is checked again
 * before results go out. The mutexes for spaces, model and index are taken one after another,
 * never nested by this code.
 */
#include "desktop-services/semantic_search/query.hpp"

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

#include "desktop-services/semantic_search/refresh.hpp"
#include "server-common/unicode.hpp"

namespace tw::desktop::semantic_search {

namespace {

using common::json::Json;

constexpr std::string_view kInvalidRequest = "Invalid search request";
constexpr std::string_view kSpaceNotAvailable = "Space is not available";
constexpr std::string_view kSpaceClosed = "Space is closed";
constexpr std::string_view kPageNotAvailable = "Page is not available for search";
// A related page in the mode "words" is looked for by this many of its
// first characters.
constexpr std::size_t kRelatedTextChars = 6000;

// The eligible pages of the listing, by file name.
using Listing = std::map<std::string, common::FileMeta, std::less<>>;

std::unexpected<std::string> failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Sizes are counted in bytes. An empty query passes and later gets an empty result. Because other
// modes are refused here, search() can treat everything that is not "hybrid" as "words".
bool within_bounds(const SearchRequest& request) {
    return request.query.size() <= kMaxQueryBytes &&
           (!request.page || request.page->size() <= kMaxPageNameBytes) && request.limit >= 1 &&
           request.limit <= kMaxResults && (request.mode == "words" || request.mode == "hybrid");
}

// Cuts between code points, not inside one: in UTF-8, the first 2 characters of "äbc" are the 3
// bytes of "äb". The result is a view into `text`.
std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; seen < count && at < text.size(); ++seen)
        (void)common::unicode::next_code_point(text, at);
    return text.substr(0, at);
}

// The index page `name` holds the version the listing shows.
bool is_fresh(const Listing& listing, const std::string& name, const Page& page) {
    // Index names lack the extension that listing names carry: "notes" is looked up as "notes.md".
    const auto entry = listing.find(name + ".md");
    return entry != listing.end() && entry->second.lastModified == page.modified &&
           entry->second.size == page.size;
}

// The query vector of a text query in the mode "hybrid"; none when no model
// can embed it now. A model still being obtained holds the model lock for
// the whole download and load, so until a model is ready the lock is only
// tried: a query never waits minutes for a download.
std::expected<std::optional<Embedding>, std::string> embed_query(SearchService& service,
                                                                 std::uint64_t g,
                                                                 std::string_view text) {
    std::unique_lock lock(service.model_mutex, std::defer_lock);
    if (service.model_ready.load()) {
        lock.lock();
    } else if (!lock.try_lock()) {
        return std::nullopt;
    }
    // Checked once the lock is held, since search may have been switched off during the wait for
    // it.
    if (!service.is_current(g)) return failure(kSearchDisabled);
    if (!service.model) return std::nullopt;
    // The lock stays held while embedding, so queries use the model one at a time.
    auto vector = service.model->embed(text, true);
    if (!vector) return std::unexpected(std::move(vector.error()));
    return *vector;
}

Json score_json(float score) {
    // The shortest decimal text of the float, so the answer shows the ranking
    // value as it was computed and not its widening to a double.
    char text[32];
    // 0.1f widened directly would read 0.10000000149011612; by way of the text "0.1" it reads 0.1.
    // to_chars writes no terminating zero, hence the string that ends at written.ptr.
    const auto written = std::to_chars(std::begin(text), std::end(text), score);
    return Json(std::strtod(std::string(text, written.ptr).c_str(), nullptr));
}

}  // namespace

Json to_json(const SearchResult& result) {
    Json value = Json::object();
    value["page"] = result.page;
    value["pos"] = result.pos;
    value["heading"] = result.heading;
    value["excerpt"] = result.excerpt;
    value["score"] = score_json(result.score);
    return value;
}

Json to_json(const SearchResponse& response) {
    Json value = Json::object();
    value["waitingForIndex"] = response.waitingForIndex;
    Json results = Json::array();
    for (const SearchResult& result : response.results) results.push_back(to_json(result));
    value["results"] = std::move(results);
    value["status"] = to_json(response.status);
    return value;
}

std::expected<SearchResponse, std::string> SearchService::search(std::string_view key,
                                                                 const SearchRequest& request) {
    if (!enabled.load()) return failure(kSearchDisabled);
    if (!within_bounds(request)) return failure(kInvalidRequest);
    const std::uint64_t g = generation.load();

    // The shared pointer is copied out so that the table's lock is free before any storage access,
    // and the space object survives being removed from the table meanwhile.
    std::shared_ptr<Space> space;
    {
        std::lock_guard lock(spaces_mutex);
        const auto found = spaces.find(key);
        if (found == spaces.end()) return failure(kSpaceNotAvailable);
        space = found->second;
    }
    const common::SpaceHandle storage = space->storage.lock();
    if (!storage) return failure(kSpaceClosed);

    auto listed = storage->fetch_file_list();
    if (!listed) return std::unexpected(listed.error().message());
    Listing listing;
    for (common::FileMeta& meta : *listed) {
        // The key is copied from meta.name before meta is moved from, as a pair builds its first
        // member first.
        if (eligible(meta)) listing.emplace(meta.name, std::move(meta));
    }

    const auto answer = [&](std::vector<SearchResult> results, bool waiting) {
        return SearchResponse{.waitingForIndex = waiting,
                              .results = std::move(results),
                              .status = status_for_space(key)};
    };

    std::string text(common::unicode::trim_white_space(request.query));
    std::optional<std::vector<float>> vector;
    const bool hybrid = request.mode == "hybrid";
    if (!request.page) {
        if (hybrid && !text.empty()) {
            auto embedded = embed_query(*this, g, text);
            if (!embedded) return std::unexpected(std::move(embedded.error()));
            // Having no usable model is not a failure: the answer is empty and is not marked as
            // waiting for the index.
            if (!*embedded) return answer({}, false);
            vector.emplace((*embedded)->begin(), (*embedded)->end());
        }
    } else {
        const std::string& page = *request.page;
        const auto entry = listing.find(page + ".md");
        if (entry == listing.end()) return failure(kPageNotAvailable);
        // The page's own text becomes the query and replaces request.query. It is read from
        // storage, so the page itself need not be indexed yet.
        if (!hybrid) {
            auto read = storage->read_file(entry->first);
            if (!read) return std::unexpected(read.error().message());
            auto readable_text = readable(std::move(read->data));
            if (!readable_text) return std::unexpected(std::move(readable_text.error()));
            text = first_chars(*readable_text, kRelatedTextChars);
        } else {
            std::unique_lock lock(space->index_mutex);
            const auto indexed = space->index.pages.find(page);
            if (indexed == space->index.pages.end() ||
                indexed->second.modified != entry->second.lastModified ||
                indexed->second.size != entry->second.size) {
                // Released first, so that wake_worker and the status lookup in `answer` run
                // without the index lock.
                lock.unlock();
                wake_worker();
                return answer({}, true);
            }
            if (!indexed->second.vector) return failure(kPageNotAvailable);
            // Copied, because the index may change between the release of this lock and the search
            // below, which locks again.
            vector = *indexed->second.vector;
            text.clear();
        }
        if (entry->second.size == 0) return answer({}, false);
    }
    // A related page in "hybrid" is the one case that goes on without text: its vector is the
    // whole query.
    if (text.empty() && !(request.page && hybrid)) return answer({}, false);

    std::vector<SearchResult> results;
    {
        std::lock_guard lock(space->index_mutex);
        // Built under the same lock as the search, so both see one state of the index. A page that
        // the listing shows as changed or no longer has is left out of the set.
        PageNames fresh;
        for (const auto& [name, page] : space->index.pages) {
            if (is_fresh(listing, name, page)) fresh.insert(fresh.end(), name);
        }
        std::optional<std::span<const float>> query_vector;
        if (vector) query_vector = std::span<const float>(*vector);
        std::optional<std::string_view> exclude;
        if (request.page) exclude = *request.page;
        results = space->index.search(text, query_vector, exclude, request.limit, &fresh);
    }
    if (!is_current(g)) return failure(kSearchDisabled);
    return answer(std::move(results), false);
}

}  // namespace tw::desktop::semantic_search
