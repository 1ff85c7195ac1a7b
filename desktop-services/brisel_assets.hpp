// The desktop script assets: the title bar, the shell menus, the sync status
// display and the semantic-search client module that every space window loads
// besides the browser client.
//
// They are read from the asset folder once, at start-up, and kept in memory;
// each gets a URL carrying the SHA-256 of its content
// ("/.brisel/assets/{stem}.{hash}.{extension}"), so a client may cache an
// asset for good: a changed file gets a new URL. A file changed on disk while
// the process runs is not read again.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::desktop::brisel_assets {

// Content type of every asset.
inline constexpr std::string_view kContentType = "text/javascript; charset=utf-8";

// One loaded asset.
struct Asset {
    std::string name;          // e.g. "electron-menus.js": the name the URL is formed from
    std::string url;           // "/.brisel/assets/electron-menus.{sha256}.js"
    std::string content_type;  // kContentType
    // The file's whole content as read at start-up; shared, never modified.
    std::shared_ptr<const std::string> bytes;
};

// The loaded assets in their fixed order: "semantic-search.js", "titlebar.js",
// "electron-menus.js", "sync-status.js" (read from the files
// "semantic-search.js", "titlebar.js", "electron_menus.js", "sync_status.js").
// Immutable once loaded; safe to share between threads without a lock.
class AssetCatalog {
  public:
    // Reads and hashes every asset of the folder. A missing or unreadable file
    // fails the whole load with "Cannot load asset {file name}: {os error}";
    // no partial catalog is returned.
    static std::expected<AssetCatalog, std::string> load(const std::filesystem::path& folder);

    const std::vector<Asset>& assets() const { return assets_; }
    // The first asset whose name (or URL) equals the argument byte for byte.
    const Asset* find_by_name(std::string_view name) const;
    const Asset* find_by_url(std::string_view url) const;

  private:
    std::vector<Asset> assets_;
};

// The content-hashed URL of the named asset from the process-wide resources;
// none before the resources are configured or for a name not in the catalog
// (the file name "electron_menus.js" is not a name).
std::optional<std::string> url(std::string_view name);

}  // namespace tw::desktop::brisel_assets
