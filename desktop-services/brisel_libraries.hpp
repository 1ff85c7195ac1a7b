// The built-in library pages under "Library/": read-only Markdown pages
// compiled into the program and shown in every open space while the feature
// they belong to is enabled. A SpacePrimitives layer, shared by all spaces.
//
// The pages follow the semantic-search setting: off, the layer lists nothing
// and answers NotFound; on, all four pages are visible. When the feature is
// switched, every space that registered its file-event channel with `watch`
// gets one "resync" event so its clients re-list the space.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server-common/types.hpp"
#include "server/watcher.hpp"

namespace tw::desktop {

enum class Feature { SemanticSearch };

namespace brisel_libraries {

// The four page names, in listing order, whatever the feature state.
const std::array<std::string_view, 4>& paths();

// The last-modified time of every page until the feature is first switched
// (ms since the epoch).
inline constexpr std::int64_t kInitialLastModified = 1790643043710;

// The placeholder in the pages that stands for the search module's URL.
inline constexpr std::string_view kModuleUrlPlaceholder = "__SEMANTIC_SEARCH_MODULE_URL__";

}  // namespace brisel_libraries

// Safe for concurrent use from any thread: reads share a reader-writer lock
// that set_enabled takes exclusively for the change alone; the list of
// registered event channels has a mutex of its own, and the two are never
// held together. Shared through std::shared_ptr (see `shared`).
class BriselLibraries final : public common::SpacePrimitives {
  public:
    // `module_url` replaces the placeholder in the pages that load the
    // search client module.
    BriselLibraries(bool semantic_search_enabled, std::string module_url);
    BriselLibraries(const BriselLibraries&) = delete;
    BriselLibraries& operator=(const BriselLibraries&) = delete;

    // The page's content (placeholder replaced) with its metadata: content
    // type "text/markdown", permission "ro", created 0. NotFound for any
    // other name (exact, case-sensitive) and while the page's feature is off.
    common::SpaceResult<common::FileData> read(std::string_view name) const;

    // Switches the feature; a real change moves the pages' last-modified time
    // strictly forward (to the current time, or one millisecond later than
    // before when the clock has not moved on) and then sends one resync
    // event to every registered channel that is still open, dropping those
    // that closed. Setting the current value changes nothing and sends nothing.
    void set_enabled(bool enabled);

    // Registers a space's file-event channel for resync events. Only a weak
    // handle is kept, so the channel still closes with its space; no
    // duplicate check is made (a channel registered twice gets two events).
    void watch(const server::FsEventSender& sender);

    common::SpaceResult<std::vector<common::FileMeta>> fetch_file_list() override;
    common::SpaceResult<common::FileMeta> get_file_meta(std::string_view name) override;
    common::SpaceResult<common::FileData> read_file(std::string_view name) override;
    common::SpaceResult<common::FileData> read_file_range(std::string_view name,
                                                          std::uint64_t offset,
                                                          std::uint64_t length) override;
    // Always ReadOnly with the name; nothing is stored.
    common::SpaceResult<common::FileMeta> write_file(
        std::string_view name, std::string_view data,
        const std::optional<common::FileMeta>& meta) override;
    common::SpaceResult<void> delete_file(std::string_view name) override;
    // Refused as write_file, before any content is taken.
    common::SpaceResult<std::unique_ptr<common::FileWriter>> open_write(
        std::string_view name) override;

  private:
    mutable std::shared_mutex mutex_;
    const std::string module_url_;
    bool semantic_search_ = false;
    std::int64_t last_modified_ = brisel_libraries::kInitialLastModified;

    std::mutex watchers_mutex_;
    std::vector<server::WeakFsEventSender> watchers_;
};

namespace brisel_libraries {

// The process-wide instance, created on first call from the stored
// semantic-search setting and the URL of the asset "semantic-search.js".
// The resource paths must be configured first: calling it before stops the
// process with "resource paths must be configured before loading Brisel
// libraries".
std::shared_ptr<BriselLibraries> shared();

}  // namespace brisel_libraries

}  // namespace tw::desktop
