// The two questions about git that the registry's folder check asks: is a
// usable git program present, and does a path lie inside a git repository.
//
// They sit behind this small injectable table so that tests can answer them
// without git. The default table asks the revision history's git runner
// (`git::available`, probed once per process and cached) and repository
// store (`store::discover_repo_root`).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace tw::desktop::git_probes {

struct GitProbes {
    // Whether a usable git command-line program is present.
    std::function<bool()> available;
    // The root folder (canonical) of the repository holding the path: the
    // path, canonicalised, or its nearest ancestor with an entry ".git" (file
    // or folder); none when there is none or the path cannot be canonicalised.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>
        discover_repo_root;
};

// The table described above.
GitProbes default_probes();

// The table in use (the default until `install` replaces it). Safe from any
// thread; a replacement takes effect for later calls.
GitProbes current();
void install(GitProbes probes);

}  // namespace tw::desktop::git_probes
