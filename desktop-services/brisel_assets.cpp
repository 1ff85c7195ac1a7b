/*
 * Loads a fixed table of script files into memory and gives each a URL derived from its content.
 * AssetCatalog::load builds the entries, the two find methods scan them in order, and the free
 * function url looks a name up in the catalog held by the process-wide resources.
 */
#include "desktop-services/brisel_assets.hpp"

#include <fmt/format.h>

#include <array>
#include <expected>

#include "desktop-services/file_io.hpp"
#include "desktop-services/resources.hpp"
#include "server-common/revision.hpp"
#include "server-common/types.hpp"

namespace tw::desktop::brisel_assets {

namespace {

struct AssetRow {
    std::string_view name;  // forms the URL
    std::string_view file;  // the file in the asset folder
};

// The order here is the order of the catalog. The array size must match the number of rows, as a
// missing row would be blank and load would still try to read it.
constexpr std::array<AssetRow, 4> kAssetTable{{
    {"semantic-search.js", "semantic-search.js"},
    {"titlebar.js", "titlebar.js"},
    {"electron-menus.js", "electron_menus.js"},
    {"sync-status.js", "sync_status.js"},
}};

}  // namespace

std::expected<AssetCatalog, std::string> AssetCatalog::load(const std::filesystem::path& folder) {
    AssetCatalog catalog;
    catalog.assets_.reserve(kAssetTable.size());
    for (const auto& row : kAssetTable) {
        auto content = file_io::read_whole(folder / row.file);
        if (!content) {
            return std::unexpected(
                fmt::format("Cannot load asset {}: {}", row.file, content.error().text));
        }
        // For "electron-menus.js" the last dot is at index 14, giving the stem "electron-menus"
        // and the extension "js". Each name in the table needs a dot for this split.
        const auto dot = row.name.rfind('.');
        const std::string_view stem = row.name.substr(0, dot);
        const std::string_view extension = row.name.substr(dot + 1);
        Asset asset;
        asset.name = std::string(row.name);
        // The hash has to be taken before the content is moved into asset.bytes below.
        asset.url =
            fmt::format("/.brisel/assets/{}.{}.{}", stem, common::sha256_hex(*content), extension);
        asset.content_type = std::string(kContentType);
        asset.bytes = std::make_shared<const std::string>(std::move(*content));
        catalog.assets_.push_back(std::move(asset));
    }
    return catalog;
}

// The pointer refers into the catalog and is valid only while the catalog lives.
const Asset* AssetCatalog::find_by_name(std::string_view name) const {
    for (const auto& asset : assets_) {
        if (asset.name == name) return &asset;
    }
    return nullptr;
}

// The hash is part of the comparison, so a URL carrying the hash of different content finds
// nothing.
const Asset* AssetCatalog::find_by_url(std::string_view url) const {
    for (const auto& asset : assets_) {
        if (asset.url == url) return &asset;
    }
    return nullptr;
}

std::optional<std::string> url(std::string_view name) {
    const auto* resolved = resources::resolved();
    if (resolved == nullptr) return std::nullopt;
    const auto* asset = resolved->assets.find_by_name(name);
    if (asset == nullptr) return std::nullopt;
    return asset->url;
}

}  // namespace tw::desktop::brisel_assets
