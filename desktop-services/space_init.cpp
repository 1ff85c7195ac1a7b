#include "desktop-services/space_init.hpp"

#include <spdlog/spdlog.h>

namespace tw::desktop::space_init {

namespace {
constexpr std::string_view kSeedName = "index.md";
}

IndexPageResolution resolve_index_page(common::SpacePrimitives& storage,
                                       std::string_view index_page) {
    using Kind = IndexPageResolution::Kind;

    auto files = storage.fetch_file_list();
    if (!files) {
        spdlog::warn("resolve_index_page: fetch_file_list failed: {}", files.error().message());
        return {Kind::Failed, {}};
    }

    const std::string target = std::string(index_page) + ".md";
    bool found = false;
    bool upper_readme = false;
    bool lower_readme = false;
    bool any_markdown = false;
    for (const auto& meta : *files) {
        const std::string& name = meta.name;
        found = found || name == target;
        upper_readme = upper_readme || name == "README.md";
        lower_readme = lower_readme || name == "readme.md";
        any_markdown = any_markdown || (name.size() >= 3 && name.ends_with(".md"));
    }

    if (found) return {Kind::Existing, {}};
    if (upper_readme) return {Kind::Adopted, "README"};
    if (lower_readme) return {Kind::Adopted, "readme"};
    if (!any_markdown) return {Kind::NoMarkdown, {}};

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
