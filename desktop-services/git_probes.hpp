// The two questions about git that the registry's folder check asks: is a
// usable git program present, and does a path lie inside a git repository.
//
// They sit behind this small injectable table so that the backend can point
// them at its git runner and repository store, and tests can answer them
// without git. The default table answers on its own: `available` runs
// "git --version" once per process (argument list, no shell, standard input
// from /dev/null, output discarded, descriptors 3 and up closed, 10 s limit)
// and reuses the answer; `discover_repo_root` walks up from the canonical
// path looking for an entry ".git".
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

// The default implementations, usable on their own.
bool run_git_version();  // not cached
std::optional<std::filesystem::path> find_repo_root(const std::filesystem::path& path);

}  // namespace tw::desktop::git_probes
