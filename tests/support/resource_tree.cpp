/*
 * Writes a small set of resource files to a temporary folder and configures the process-wide
 * resources with it, unless they are configured already.
 */
#include "support/resource_tree.hpp"

#include <stdexcept>

#include "support/temp_dir.hpp"

namespace tw::test {

const desktop::resources::ResolvedResources& configured_resources() {
    // The initialiser runs once, even with several threads calling. If it throws, the next call
    // runs it again.
    static const desktop::resources::ResolvedResources* resolved = [] {
        // An existing configuration is returned as it is, so its files may differ from the ones
        // written below.
        if (const auto* already = desktop::resources::resolved()) return already;
        // Kept for the whole process: the resources point into it.
        static TempDir dir;
        dir.write("bundle/client/index.html", "<html></html>");
        dir.write("bundle/base_fs/Library/Base.md", "# Base");
        dir.write("docs/Manual.md", "# Help");
        dir.write("assets/semantic-search.js", "export {}");
        dir.write("assets/titlebar.js", "title()");
        dir.write("assets/electron_menus.js", "menus()");
        dir.write("assets/sync_status.js", "status()");
        auto configured = desktop::resources::configure({(dir.path() / "bundle").string(),
                                                         (dir.path() / "docs").string(),
                                                         (dir.path() / "assets").string()});
        if (!configured) throw std::runtime_error(configured.error());
        return desktop::resources::resolved();
    }();
    return *resolved;
}

}  // namespace tw::test
