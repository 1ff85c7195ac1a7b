// What the desktop adds to the pages of a space window.
#pragma once

#include <string>

namespace tw::backend {

// The head HTML of a space window, handed to the space server as its
// `additional_head_html`: the script element that marks the client runtime as
// headless, then one deferred script element for each of the desktop assets
// titlebar.js, sync-status.js and electron-menus.js, in this order, with the
// asset's content-hashed URL. An asset without a URL (resources not yet
// configured) gets no element.
std::string space_window_head_html();

}  // namespace tw::backend
