/*
 * Serves script assets by rebuilding the full URL from the file name and looking that up in the
 * in-memory catalog. The handler only finds the catalog and the name; the lookup and the headers
 * are in answer, which needs no request.
 */
#include "desktop-services/http_server/assets.hpp"

#include <string>

#include "desktop-services/resources.hpp"

namespace tw::desktop::http_server::assets {

namespace http = server::http;

http::Response answer(const brisel_assets::AssetCatalog* catalog, std::string_view filename) {
    if (catalog == nullptr) return http::Response::empty(404);
    std::string url = "/.brisel/assets/";
    url += filename;
    const brisel_assets::Asset* asset = catalog->find_by_url(url);
    // An entry whose bytes are absent counts as not found; the dereference below relies on this
    // check.
    if (asset == nullptr || !asset->bytes) return http::Response::empty(404);
    http::Response response;
    response.status = 200;
    response.headers.set("Content-Type", asset->content_type);
    response.headers.set("Cache-Control", kCacheControl);
    response.headers.set("X-Content-Type-Options", "nosniff");
    response.body = *asset->bytes;
    return response;
}

http::Task<http::Response> get(std::shared_ptr<const SpaceAppState> app, http::Request& request) {
    (void)app;
    const resources::ResolvedResources* resolved = resources::resolved();
    auto filename = request.params.find("filename");
    // Guards against a route registered without a "filename" parameter, where dereferencing the
    // end iterator would be undefined.
    if (filename == request.params.end()) co_return http::Response::empty(404);
    co_return answer(resolved ? &resolved->assets : nullptr, filename->second);
}

}  // namespace tw::desktop::http_server::assets
