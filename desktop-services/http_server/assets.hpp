// GET "/.brisel/assets/{filename}": the desktop script assets, served from
// the catalog loaded into memory at start-up. An asset's URL carries the hash
// of its content, so its answer may be cached for good.
#pragma once

#include <memory>
#include <string_view>

#include "desktop-services/brisel_assets.hpp"
#include "server/http/message.hpp"

namespace tw::desktop {
struct SpaceAppState;
}

namespace tw::desktop::http_server::assets {

inline constexpr std::string_view kCacheControl = "private, max-age=31536000, immutable";

// The answer for `filename` (the decoded last path segment) from `catalog`:
// 200 with the asset's Content-Type, Cache-Control kCacheControl,
// X-Content-Type-Options "nosniff" and its bytes, for the first asset whose
// URL is "/.brisel/assets/" + filename; 404 with an empty body when none is
// (a name with an outdated hash included) or there is no catalog.
server::http::Response answer(const brisel_assets::AssetCatalog* catalog,
                              std::string_view filename);

// The route handler: answer() with the process-wide resources' catalog (none
// before the resources are configured). Reads nothing from disk.
server::http::Task<server::http::Response> get(std::shared_ptr<const SpaceAppState> app,
                                               server::http::Request& request);

}  // namespace tw::desktop::http_server::assets
