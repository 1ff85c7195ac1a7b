/*
 * Appends script elements to one string; the inline marker comes first and runs while the page is
 * parsed, so it is set before the deferred scripts run.
 */
#include "desktop-backend/space_window.hpp"

#include <fmt/format.h>

#include <string_view>

#include "desktop-services/brisel_assets.hpp"

namespace tw::backend {

std::string space_window_head_html() {
    std::string html = "<script>globalThis.twRuntime = {headless:true};</script>";
    for (std::string_view name : {"titlebar.js", "sync-status.js", "electron-menus.js"}) {
        if (auto url = desktop::brisel_assets::url(name))
            html += fmt::format("<script defer src=\"{}\"></script>", *url);
    }
    return html;
}

}  // namespace tw::backend
