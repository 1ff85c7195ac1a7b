/*
 * Checks the HTML placed in a space window's head in two states of the process-wide resources: the
 * runtime marker alone before they are configured, then the marker followed by the deferred
 * scripts.
 */
#include "desktop-backend/space_window.hpp"

#include <gtest/gtest.h>

#include <string>

#include "desktop-services/resources.hpp"
#include "server-common/revision.hpp"
#include "support/temp_dir.hpp"

namespace tw::backend {
namespace {

constexpr std::string_view kRuntimeScript =
    "<script>globalThis.twRuntime = {headless:true};</script>";

// The resources are configured once per process, so both states are checked
// in one test, in order.
TEST(SpaceWindowHeadHtml, RuntimeMarkerThenDeferredAssetsInFixedOrder) {
    // Has to run before configure() below, which changes the state for the rest of the process.
    EXPECT_EQ(space_window_head_html(), kRuntimeScript);

    test::TempDir dir;
    dir.write("bundle/client/index.html", "<html></html>");
    dir.write("bundle/base_fs/Library/Base.md", "# Base");
    dir.write("docs/index.md", "# Help");
    // Present among the assets but absent from the expected HTML: a file in the directory is not
    // included just because it is there.
    dir.write("assets/semantic-search.js", "search()");
    dir.write("assets/titlebar.js", "title()");
    dir.write("assets/electron_menus.js", "menus()");
    dir.write("assets/sync_status.js", "status()");
    auto configured = desktop::resources::configure({(dir.path() / "bundle").string(),
                                                     (dir.path() / "docs").string(),
                                                     (dir.path() / "assets").string()});
    ASSERT_TRUE(configured) << configured.error();

    // The address carries a SHA-256 of the content, so a changed script gets a new address.
    auto script = [](std::string_view stem, std::string_view content) {
        return "<script defer src=\"/.brisel/assets/" + std::string(stem) + "." +
               common::sha256_hex(content) + ".js\"></script>";
    };
    // The order is neither alphabetical nor that of the files above. Underscores in file names
    // become hyphens: sync_status.js is served as "sync-status".
    EXPECT_EQ(space_window_head_html(),
              std::string(kRuntimeScript) + script("titlebar", "title()") +
                  script("sync-status", "status()") + script("electron-menus", "menus()"));
}

}  // namespace
}  // namespace tw::backend
