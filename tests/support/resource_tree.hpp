// The process-wide resource paths for tests that need them configured (the
// registry's Help entry, the asset URLs, the library pages): a complete set
// of small resource folders, configured once per test process and kept until
// it ends.
#pragma once

#include <filesystem>

#include "desktop-services/resources.hpp"

namespace tw::test {

// Configures the resources on first call (a failure throws) and returns them.
// The asset "semantic-search.js" holds "export {}".
const desktop::resources::ResolvedResources& configured_resources();

}  // namespace tw::test
