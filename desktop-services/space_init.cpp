#include "desktop-services/space_init.hpp"

#include <spdlog/spdlog.h>

#include <utility>

namespace tw::desktop::space_init {

namespace {
constexpr std::string_view kSeedName = "index.md";
}

IndexPageResolution resolve_index_page(common::SpacePrimitives& storage,
                                       std::string_view index_page,
                                       const common::ScanBounds& bounds) {
    using Kind = IndexPageResolution::Kind;
    auto failed_listing = [](const common::SpaceError& error) {
        spdlog::warn("resolve_index_page: fetch_file_list failed: {}", error.message());
        return IndexPageResolution{Kind::Failed, {}};
    };

    // The three named pages are looked up one by one; only the question
    // whether any Markdown exists needs a walk, which ends at the first one.
    const std::string target = std::string(index_page) + ".md";
    const std::pair<std::string_view, IndexPageResolution> named[] = {
        {target, {Kind::Existing, {}}},
        {"README.md", {Kind::Adopted, "README"}},
        {"readme.md", {Kind::Adopted, "readme"}},
    };
    for (const auto& [name, outcome] : named) {
        auto listed = storage.get_listed_file_meta(name);
        if (!listed) return failed_listing(listed.error());
        if (*listed) return outcome;
    }

    auto scan = storage.scan_file_list(
        [](const common::FileMeta& meta) {
            return !(meta.name.size() >= 3 && meta.name.ends_with(".md"));
        },
        bounds);
    if (!scan) return failed_listing(scan.error());
    if (*scan == common::ScanEnd::Complete) return {Kind::NoMarkdown, {}};
    if (*scan == common::ScanEnd::OutOfBounds) {
        spdlog::warn(
            "resolve_index_page: no Markdown file within {} entries or {} ms; nothing written",
            bounds.max_entries, bounds.max_time.count());
        return {Kind::Failed, {}};
    }

    // The seed is only ever a new file. The listing may not show an existing
    // "index.md" (an ignore pattern, another letter case on a case-insensitive
    // volume), so the storage is asked for the name itself.
    auto current = storage.get_file_meta(kSeedName);
    if (current) {
        spdlog::warn("resolve_index_page: index.md already exists; not seeding over it");
        return {Kind::Failed, {}};
    }
    if (current.error().kind() != common::SpaceError::Kind::NotFound) {
        spdlog::warn("resolve_index_page: failed to seed index.md: {}", current.error().message());
        return {Kind::Failed, {}};
    }

    auto written = storage.write_file(kSeedName, kSeedIndexText, std::nullopt);
    if (!written) {
        spdlog::warn("resolve_index_page: failed to seed index.md: {}", written.error().message());
        return {Kind::Failed, {}};
    }
    return {Kind::Seeded, {}};
}

}  // namespace tw::desktop::space_init
