/*
 * Runs one pass over a space: `refresh` takes over the stored index, lists the files, drops
 * entries that left the listing and hands each remaining page to `update_page`. That step compares
 * time, size and then hash, and only new bytes reach `index_text`, which embeds them. Worker and
 * queries share the index behind `index_mutex` and the progress behind `status_mutex`. The
 * generation `g` is checked again around the slow steps; a stale one ends the pass as a success,
 * while errors travel up as text.
 */
#include "desktop-services/semantic_search/refresh.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "desktop-services/semantic_search/index_file.hpp"
#include "server-common/revision.hpp"
#include "server-common/unicode.hpp"

namespace tw::desktop::semantic_search {

namespace {

// The built-in library pages about search itself, which a composed space
// lists through its read-only library layer.
constexpr std::array<std::string_view, 4> kExcludedPages{
    "Library/Brisel.md",
    "Library/Brisel/Semantic Search.md",
    "Library/Brisel/Semantic Search/API.md",
    "Library/Brisel/Semantic Search/Views.md",
};

// Needs a name of at least three bytes, which `eligible` ensures before any name gets here:
// "notes/a.md" gives "notes/a".
std::string page_name(std::string_view file_name) {
    return std::string(file_name.substr(0, file_name.size() - 3));
}

// The first `count` characters (Unicode scalar values) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    // `pos` counts bytes while `seen` counts characters, so the cut falls between characters: two
    // characters of "aéb" are three bytes. Shorter text comes back whole.
    for (std::size_t seen = 0; seen < count && pos < text.size(); ++seen)
        (void)common::unicode::next_code_point(text, pos);
    return text.substr(0, pos);
}

// The space is closed once nobody but this refresh holds its storage.
bool closed(const common::SpaceHandle& storage) { return storage.use_count() <= 1; }

// `Stale` is a value and not an error, so a generation change ends the pass without being reported
// as a failure.
enum class Embedded { Done, Stale };

// What one refresh did, for its log line.
struct Work {
    std::size_t read = 0;      // pages read
    std::size_t embedded = 0;  // model calls
};

// Embeds `text` as a passage under the model lock, unless the work went stale.
std::expected<std::pair<Embedded, Embedding>, std::string> embed_passage(SearchService& service,
                                                                         std::uint64_t g,
                                                                         std::string_view text,
                                                                         Work& work) {
    // Held from the generation check through the model call, and released between passages so that
    // a waiting query can get its turn at the model.
    std::lock_guard lock(service.model_mutex);
    if (!service.is_current(g)) return std::pair{Embedded::Stale, Embedding{}};
    if (!service.model) return std::unexpected(std::string(kModelNotReady));
    ++work.embedded;
    auto vector = service.model->embed(text, false);
    if (!vector) return std::unexpected(std::move(vector.error()));
    return std::pair{Embedded::Done, *vector};
}

// Takes the index file of the space once per registration. Every problem with
// the file is silent: the pages are indexed again. Fails only when the file's
// passages would pass the limit across all spaces.
std::expected<void, std::string> take_index_file(SearchService& service, std::string_view key,
                                                 Space& space) {
    // The flag is set before the file is read, so a missing file or one over the limit is not
    // tried again by a later pass.
    if (space.cache_loaded.exchange(true)) return {};
    auto stored = index_file::read(service.index_path(key));
    if (!stored) return {};
    std::size_t passages = 0;
    for (const auto& [name, page] : stored->pages) passages += page.chunks.size();
    if (service.passage_count() + passages > kMaxTotalPassages)
        return std::unexpected(std::string(kTooManyPassages));
    {
        std::lock_guard lock(space.index_mutex);
        space.index = std::move(*stored);
    }
    // Memory now equals the file, so there is nothing to write back; the new revision still marks
    // that the index changed.
    space.dirty.store(false);
    space.revision.fetch_add(1);
    return {};
}

enum class Step { Next, Stop };

// Indexes the text of page `name`: cuts it into passages, checks the limits,
// embeds every passage and the page, and stores the page.
std::expected<Step, std::string> index_text(SearchService& service, Space& space, std::uint64_t g,
                                            const std::string& name, const std::string& text,
                                            Page page, Work& work) {
    std::vector<Chunk> passages = index::chunk(text);
    // `old` holds the passages this page has now, which the new ones replace, so they must not
    // count against the limits. With 19,990 in other pages, 10 new passages just fit the limit of
    // 20,000 and 11 fail.
    std::size_t others = 0;
    std::size_t old = 0;
    {
        std::lock_guard lock(space.index_mutex);
        for (const auto& [other, entry] : space.index.pages) {
            if (other == name)
                old = entry.chunks.size();
            else
                others += entry.chunks.size();
        }
    }
    if (others + passages.size() > kMaxSpacePassages)
        return std::unexpected(std::string(kTooManySpacePassages));
    const std::size_t total = service.passage_count();
    // The total is taken after the index lock is released, so it may be below `old`; the test
    // keeps the unsigned subtraction from wrapping. A total of 49,995 with 20 old and 25 new
    // passages gives 50,000, which still passes.
    if ((total > old ? total - old : 0) + passages.size() > kMaxTotalPassages)
        return std::unexpected(std::string(kTooManyPassages));

    std::string input;
    for (Chunk& passage : passages) {
        // The page name goes in front of the passage for the model only; `passage.text` stays as
        // it was cut.
        input.assign(name);
        input += '\n';
        input += passage.text;
        auto embedded = embed_passage(service, g, input, work);
        if (!embedded) return std::unexpected(std::move(embedded.error()));
        // Nothing has been stored yet, so stopping here leaves the page's earlier entry whole
        // instead of half replaced.
        if (embedded->first == Embedded::Stale) return Step::Stop;
        passage.vector.assign(embedded->second.begin(), embedded->second.end());
        std::this_thread::yield();
    }
    // The page vector comes from the start of the text without the name, so a page of n passages
    // costs n + 1 model calls.
    auto embedded = embed_passage(service, g, first_chars(text, kPageVectorChars), work);
    if (!embedded) return std::unexpected(std::move(embedded.error()));
    // The generation may have changed during the last model call, so it is checked once more
    // before the entry is replaced.
    if (embedded->first == Embedded::Stale || !service.is_current(g)) return Step::Stop;
    page.vector = std::vector<float>(embedded->second.begin(), embedded->second.end());
    page.chunks = std::move(passages);
    std::lock_guard lock(space.index_mutex);
    space.index.pages.insert_or_assign(name, std::move(page));
    return Step::Next;
}

// Brings page `meta` up to date: unchanged pages are skipped, changed ones
// re-read, and re-embedded only when their bytes changed.
std::expected<Step, std::string> update_page(SearchService& service, Space& space, std::uint64_t g,
                                             common::SpacePrimitives& storage,
                                             const common::FileMeta& meta, Work& work) {
    const std::string name = page_name(meta.name);
    {
        std::lock_guard lock(space.index_mutex);
        const auto found = space.index.pages.find(name);
        if (found != space.index.pages.end() && found->second.modified == meta.lastModified &&
            found->second.size == meta.size)
            return Step::Next;
    }
    // Set before any change, so that work left by a later failure or stop is still marked as
    // unsaved.
    space.dirty.store(true);
    ++work.read;
    auto read = storage.read_file(meta.name);
    if (!read) {
        // An unreadable page loses its entry but does not fail the pass; with no entry to match,
        // the next pass tries it again.
        std::lock_guard lock(space.index_mutex);
        space.index.pages.erase(name);
        space.revision.fetch_add(1);
        return Step::Next;
    }
    Page page;
    // The hash must be taken before `read->data` is moved into `readable`. Time and size come from
    // the read and not the listing, so they belong to the bytes hashed even if the file changed in
    // between.
    page.hash = common::sha256_hex(read->data);
    page.modified = read->meta.lastModified;
    page.size = read->meta.size;
    std::expected<Step, std::string> outcome = Step::Next;
    bool same_bytes = false;
    {
        std::lock_guard lock(space.index_mutex);
        const auto found = space.index.pages.find(name);
        if (found != space.index.pages.end() && found->second.hash == page.hash) {
            // Only the time and size are renewed, so the next pass can skip the page without
            // reading it; its passages and vectors stay.
            found->second.modified = page.modified;
            found->second.size = page.size;
            same_bytes = true;
        }
    }
    if (!same_bytes) {
        auto text = readable(std::move(read->data));
        if (!text) {
            // Text that cannot be indexed still gets an entry, without passages, so the page is
            // not read again until its time or size changes.
            std::lock_guard lock(space.index_mutex);
            space.index.pages.insert_or_assign(name, std::move(page));
        } else {
            outcome = index_text(service, space, g, name, *text, std::move(page), work);
        }
    }
    space.revision.fetch_add(1);
    return outcome;
}

}  // namespace

bool eligible(const common::FileMeta& meta) {
    for (const std::string_view excluded : kExcludedPages)
        if (meta.name == excluded) return false;
    if (meta.name.size() < 3 || meta.name.size() > 1024 || !meta.name.ends_with(".md"))
        return false;
    if (meta.size < 0 || static_cast<std::uint64_t>(meta.size) > kMaxPageBytes) return false;
    return meta.perm.find('r') != std::string::npos;
}

std::expected<std::string, std::string> readable(common::Bytes bytes) {
    // The size is tested again on the real bytes, since the file may have grown after it was
    // listed.
    if (bytes.size() > kMaxPageBytes)
        return std::unexpected(std::string("Page exceeds search size limit"));
    if (!common::unicode::is_valid_utf8(bytes))
        return std::unexpected(std::string("Page is not UTF-8"));
    const std::string not_markdown = "Page is not readable Markdown";
    // A NUL byte is valid UTF-8, so the check above lets it through.
    if (bytes.find('\0') != std::string::npos) return std::unexpected(not_markdown);
    std::size_t colons = 0;
    bool white_space = false;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const char32_t c = common::unicode::next_code_point(bytes, pos);
        colons += c == U':' ? 1 : 0;
        white_space = white_space || common::unicode::is_white_space(c);
    }
    // "a:b:c" is refused, while "a:b: c" and "a:b" pass.
    if (colons == 2 && !white_space) return std::unexpected(not_markdown);
    return bytes;
}

std::expected<void, std::string> refresh(SearchService& service, std::string_view key, Space& space,
                                         std::uint64_t g) {
    // Holding the handle keeps the storage alive during the pass, and is the one use that `closed`
    // allows for. An empty handle means the space is already gone, which is a success with nothing
    // to do.
    const common::SpaceHandle storage = space.storage.lock();
    if (!storage) return {};
    // Must be read before `take_index_file`, which sets the flag.
    const bool first = !space.cache_loaded.load();
    if (auto taken = take_index_file(service, key, space); !taken) return taken;

    auto listing = storage->fetch_file_list();
    if (!listing) return std::unexpected(listing.error().message());
    // These pointers lead into `listing`, which must stay unchanged until the loop below has
    // ended.
    std::vector<const common::FileMeta*> pages;
    for (const auto& meta : *listing)
        if (eligible(meta)) pages.push_back(&meta);
    if (pages.size() > kMaxSpacePages) return std::unexpected(std::string(kTooManyPages));

    {
        std::set<std::string, std::less<>> names;
        for (const auto* meta : pages) names.insert(page_name(meta->name));
        std::lock_guard lock(space.index_mutex);
        const std::size_t before = space.index.pages.size();
        index::keep_only(space.index, names);
        if (space.index.pages.size() != before) {
            space.dirty.store(true);
            space.revision.fetch_add(1);
        }
    }
    {
        std::lock_guard lock(space.status_mutex);
        // Checked under the status lock, so a stale pass does not put "indexing" over a newer
        // status.
        if (!service.is_current(g)) return {};
        space.space_status = SearchStatus{.revision = 0,
                                          .enabled = true,
                                          .phase = "indexing",
                                          .completedPages = 0,
                                          .totalPages = pages.size(),
                                          .error = std::nullopt};
    }

    auto timer = service.now();
    std::size_t number = 0;
    Work work;
    for (const common::FileMeta* meta : pages) {
        ++number;
        // Leaves without a checkpoint, even when pages were updated since the last one.
        if (!service.is_current(g) || closed(storage)) return {};
        auto step = update_page(service, space, g, *storage, *meta, work);
        if (!step) return std::unexpected(std::move(step.error()));
        if (*step == Step::Stop) return {};
        {
            std::lock_guard lock(space.status_mutex);
            if (service.is_current(g)) ++space.space_status.completedPages;
        }
        // The time is looked at only between pages, and either trigger restarts it. `number` also
        // counts skipped pages, so 120 quick pages save after 50, after 100 and at the end.
        if (number % kCheckpointPages == 0 || service.now() - timer >= kCheckpointInterval) {
            if (auto saved = service.save_checkpoint(space, key, g); !saved) return saved;
            timer = service.now();
        }
    }
    // Saved before the phase becomes "ready", so a failed write is returned as an error and the
    // phase is not set.
    if (auto saved = service.save_checkpoint(space, key, g); !saved) return saved;
    // Later passes that read no page stay out of the log.
    if (first || work.read > 0)
        spdlog::info("[search] {}: {} pages indexed, {} read, {} embeddings", key, pages.size(),
                     work.read, work.embedded);
    std::lock_guard lock(space.status_mutex);
    if (service.is_current(g)) space.space_status.phase = "ready";
    return {};
}

}  // namespace tw::desktop::semantic_search
