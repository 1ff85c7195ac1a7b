/*
 * Serves a fixed set of built-in Markdown pages as a read-only space. Listing, metadata, whole
 * reads and range reads go through read, which hides pages whose feature is off and fills in the
 * module URL. set_enabled flips the feature, moves the modification time forward and tells the
 * registered watchers to resync. The switch and the time are guarded by mutex_, the watcher list
 * by watchers_mutex_, and the two locks are not held together. shared builds the process-wide
 * instance and needs the resources to be configured first.
 */
#include "desktop-services/brisel_libraries.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "desktop-services/app_settings.hpp"
#include "desktop-services/brisel_assets.hpp"
#include "desktop-services/file_io.hpp"

namespace tw::desktop {

namespace {

// One built-in page. The content is a template, and read returns it only while the feature is
// enabled.
struct Page {
    std::string_view path;
    std::string_view content;
    Feature feature;
};

// Sample pages: short explanatory texts about the built-in libraries.
constexpr std::string_view kIndexPage = R"(---
tags: meta
---

# Tarnwick

These read-only libraries come with the application. They are available in every open space without adding files to your folders or syncing them to other devices.

* [[Library/Brisel/Semantic Search]] — local search by words and meaning, and related pages.
)";

constexpr std::string_view kSearchPage = R"(---
tags: meta
---

# Semantic Search

Enable **Semantic Search** in the dashboard's **Advanced** tab to use these commands.

* **Semantic Search: Search** searches by words and meaning together. Results show short excerpts with the matching words highlighted; selecting a result opens its passage.
* **Semantic Search: Related Pages** shows up to 10 close matches for the current page. Weak matches are left out, so a page may have fewer suggestions or none.

The model is downloaded once; indexing and searching run on this device. Open spaces are checked for changes from time to time, and indexes stay when a space is closed or the feature is switched off. Space Lua must be enabled for the commands and the API to load.

See [[Library/Brisel/Semantic Search/API]] for Lua examples and [[Library/Brisel/Semantic Search/Views]] for the command definitions. These libraries are read-only and supplied by the application.
)";

// The text of the raw string is the page itself, so an edit changes what clients read and the size
// they are told. The space-lua block imports the module and dispatches "semanticSearch:updated",
// the event both views in kViewsPage refresh on; the name must stay the same in both pages.
constexpr std::string_view kApiPage = R"(---
tags: meta
---

# Semantic Search API

These Lua APIs are available once Semantic Search is enabled and the client's Lua runtime has loaded.

```lua
semanticSearch.status()
semanticSearch.search("forest", {mode = "hybrid", limit = 10})
semanticSearch.search("forest", {mode = "words", limit = 10})
semanticSearch.search("", {page = editor.getCurrentPage(), limit = 10})
```

A search answers `results`, `status` and `waitingForIndex` (true for a related-page query while the page is new or changed and not indexed yet; the results are then empty). `status.revision` changes whenever the indexed data changes. Each result has `page`, `pos` (the passage's UTF-16 position), `heading`, `excerpt` and `score` (a ranking score, not a probability).

Related-page queries in the default hybrid mode rank by closeness in meaning and drop weak matches, so `limit` is a maximum. Hybrid search keeps word matches while dropping weak candidates by meaning; words mode uses word matches only.

## Implementation

```space-lua
-- priority: 99
semanticSearch = js.import("__SEMANTIC_SEARCH_MODULE_URL__")
semanticSearch.start(function() event.dispatch("semanticSearch:updated") end)
```
)";

// Both views get their rows from semanticSearch.rows, the global set by the script in kApiPage.
// The search view passes the typed phrase and no page; the related view passes an empty phrase and
// the current page, and so also refreshes when another page is loaded.
constexpr std::string_view kViewsPage = R"(---
tags: meta
---

# Semantic Search Commands

The application provides these navigator views when Semantic Search is enabled; their source is shown below.

```space-lua
local function openPassage(obj)
  if not obj.page then
    return false
  end
  editor.navigate({path = obj.page .. ".md", details = {type = "position", pos = obj.pos}})
end

view.define {
  name = "semanticSearch.search",
  title = "Search",
  command = "Semantic Search: Search",
  search = "source",
  dock = "modal",
  supportedDocks = {"modal", "lhs", "rhs", "bhs"},
  placeholder = "Search by words or meaning",
  refreshOn = {"semanticSearch:updated"},
  refreshOnOpen = true,
  source = function(ctx) return semanticSearch.rows(ctx.phrase, nil, ctx.dock) end,
  presentation = {type = "row", primary = "primary", description = "description"},
  onSelect = openPassage,
}

view.define {
  name = "semanticSearch.related",
  title = "Related pages",
  command = "Semantic Search: Related Pages",
  search = "source",
  filter = false,
  dock = "rhs",
  supportedDocks = {"modal", "lhs", "rhs", "bhs", "page-top", "page-bottom"},
  placeholder = "Related pages for the current page",
  refreshOn = {"editor:pageLoaded", "semanticSearch:updated"},
  refreshOnOpen = true,
  source = function(ctx) return semanticSearch.rows("", editor.getCurrentPage(), ctx.dock) end,
  presentation = {type = "row", primary = "primary", description = "description"},
  onSelect = openPassage,
}
```
)";

// The paths are the names that read compares byte for byte, including ".md". All four pages belong
// to the same feature, so switching it off empties the whole space. A fifth page also needs
// changes to the array size and to paths().
constexpr std::array<Page, 4> kPages{{
    {"Library/Brisel.md", kIndexPage, Feature::SemanticSearch},
    {"Library/Brisel/Semantic Search.md", kSearchPage, Feature::SemanticSearch},
    {"Library/Brisel/Semantic Search/API.md", kApiPage, Feature::SemanticSearch},
    {"Library/Brisel/Semantic Search/Views.md", kViewsPage, Feature::SemanticSearch},
}};

// Copies the text up to each match, appends `to` and continues behind the match, so inserted text
// is not searched again. With "aXbX", "X" and "YY" the result is "aYYbYY". `from` must not be
// empty: it would match at 0, remove nothing and loop forever.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    for (;;) {
        auto at = text.find(from);
        // When nothing more is found, `at` is npos and substr yields the whole remainder, so the
        // tail is copied before the return.
        out.append(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        out.append(to);
        text.remove_prefix(at + from.size());
    }
}

}  // namespace

const std::array<std::string_view, 4>& brisel_libraries::paths() {
    // The views point at string literals and stay valid for the life of the process. This lists
    // the pages whether or not their feature is enabled.
    static const std::array<std::string_view, 4> names{kPages[0].path, kPages[1].path,
                                                       kPages[2].path, kPages[3].path};
    return names;
}

BriselLibraries::BriselLibraries(bool semantic_search_enabled, std::string module_url)
    : module_url_(std::move(module_url)), semantic_search_(semantic_search_enabled) {}

common::SpaceResult<common::FileData> BriselLibraries::read(std::string_view name) const {
    // A shared lock lets readers run side by side while keeping the switch and the modification
    // time from changing in the middle of a read.
    std::shared_lock lock(mutex_);
    auto page = std::ranges::find(kPages, name, &Page::path);
    if (page == kPages.end()) return std::unexpected(common::SpaceError::not_found());
    // A page that is switched off gives the same error as an unknown name.
    if (page->feature == Feature::SemanticSearch && !semantic_search_) {
        return std::unexpected(common::SpaceError::not_found());
    }
    common::FileData file;
    file.data = replace_all(page->content, brisel_libraries::kModuleUrlPlaceholder, module_url_);
    // Built after the replacement, so the size counts the real URL and not the placeholder, and
    // agrees with the bytes returned.
    file.meta = common::FileMeta{
        .name = std::string(page->path),
        .created = 0,
        .lastModified = last_modified_,
        .contentType = "text/markdown",
        .size = static_cast<std::int64_t>(file.data.size()),
        .perm = "ro",
    };
    return file;
}

void BriselLibraries::set_enabled(bool enabled) {
    {
        std::unique_lock lock(mutex_);
        // Leaves the whole function, so setting the same value again neither changes the time nor
        // sends an event.
        if (semantic_search_ == enabled) return;
        semantic_search_ = enabled;
        // The time rises on every switch even if the clock stands still or goes back. With a last
        // value of 5000 and a clock at 4990 the result is 5001; with a clock at 6000 it is 6000.
        last_modified_ = std::max(last_modified_ + 1, file_io::now_ms());
    }
    // mutex_ has been released by now, so readers are not held up while events go out, and one
    // that reacts to the event sees the new state.
    std::lock_guard lock(watchers_mutex_);
    // One pass both notifies and tidies up: an expired sender is erased, a live one gets the event
    // and stays.
    std::erase_if(watchers_, [](const server::WeakFsEventSender& weak) {
        auto sender = weak.lock();
        if (!sender) return true;
        sender->send(server::FsEvent::resync());  // no subscriber is fine
        return false;
    });
}

void BriselLibraries::watch(const server::FsEventSender& sender) {
    std::lock_guard lock(watchers_mutex_);
    // The list holds the sender weakly, so registering does not keep it alive. Once expired, its
    // entry stays until a later set_enabled that changes the switch.
    watchers_.push_back(sender);
}

// The stored setting is read once, when the instance is first built. A later change of the setting
// reaches the instance only through set_enabled.
std::shared_ptr<BriselLibraries> brisel_libraries::shared() {
    static const std::shared_ptr<BriselLibraries> instance = [] {
        const bool enabled = app_settings::load_settings().semanticSearchEnabled;
        auto url = brisel_assets::url("semantic-search.js");
        // A loaded catalog contains "semantic-search.js", so having no URL means the resources are
        // not configured yet. That is an error in the start-up order, and the process ends here.
        if (!url) {
            std::fputs("resource paths must be configured before loading Brisel libraries\n",
                       stderr);
            std::abort();
        }
        return std::make_shared<BriselLibraries>(enabled, std::move(*url));
    }();
    return instance;
}

common::SpaceResult<std::vector<common::FileMeta>> BriselLibraries::fetch_file_list() {
    std::vector<common::FileMeta> list;
    for (const Page& page : kPages) {
        // A page that read refuses is left out instead of failing the list, so the list is empty
        // while the feature is off.
        if (auto file = read(page.path)) list.push_back(std::move(file->meta));
    }
    return list;
}

common::SpaceResult<common::FileMeta> BriselLibraries::get_file_meta(std::string_view name) {
    auto file = read(name);
    if (!file) return std::unexpected(file.error());
    return std::move(file->meta);
}

common::SpaceResult<common::FileData> BriselLibraries::read_file(std::string_view name) {
    return read(name);
}

common::SpaceResult<common::FileData> BriselLibraries::read_file_range(std::string_view name,
                                                                       std::uint64_t offset,
                                                                       std::uint64_t length) {
    auto file = read(name);
    if (!file) return file;
    std::uint64_t size = file->data.size();
    // Testing the offset first keeps size - offset from wrapping, and the subtraction avoids an
    // overflow in offset + length. For 10 bytes, offset 4 with length 6 passes and length 7 fails;
    // offset 10 with length 0 gives an empty result.
    if (offset > size || length > size - offset)
        return std::unexpected(common::range_read_error(name));
    // Only the data is cut; file->meta keeps the size of the whole page.
    file->data = file->data.substr(offset, length);
    return file;
}

common::SpaceResult<std::unique_ptr<common::FileWriter>> BriselLibraries::open_write(
    std::string_view name) {
    // Refused whatever the name, even one that is not in kPages; write_file and delete_file do the
    // same. This matches the "ro" permission in the metadata.
    return std::unexpected(common::SpaceError::read_only(std::string(name)));
}

common::SpaceResult<common::FileMeta> BriselLibraries::write_file(
    std::string_view name, std::string_view, const std::optional<common::FileMeta>&) {
    return std::unexpected(common::SpaceError::read_only(std::string(name)));
}

common::SpaceResult<void> BriselLibraries::delete_file(std::string_view name) {
    return std::unexpected(common::SpaceError::read_only(std::string(name)));
}

}  // namespace tw::desktop
