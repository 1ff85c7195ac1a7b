// Letter case on case-insensitive volumes. Where lookups ignore case
// (Page.md and page.md name one file), a folder space keeps the on-disk case
// equal to the name of the last write, never reports a file under a name whose
// case differs from the disk, and never deletes a file because another name
// matches it case-insensitively. These are the operations it uses for that.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "server-common/types.hpp"

namespace tw::common::space {

// Whether lookups in `folder` ignore letter case. Creates the empty probe file
// ".tw-case-probe-{pid}-{counter}" (unique per process and call), looks up
// its upper-cased name without following links, and removes it again. A
// folder where the probe cannot be created counts as case-sensitive.
bool detect_case_insensitive(const std::filesystem::path& folder);

// `relative` (below `root`) with every component in the letter case stored on
// disk; none when the path does not exist. Found by reading each folder along
// the path: an entry equal byte for byte is taken at once, otherwise the last
// listed entry equal to the component ignoring ASCII letter case. Symbolic
// links along the path are followed. A folder that cannot be read is an error.
std::expected<std::optional<std::filesystem::path>, IoError> true_relative_path(
    const std::filesystem::path& root, const std::filesystem::path& relative);

// Renames (current absolute path, new absolute path), outermost component
// first; each assumes the ones before it have been carried out.
using RecasePlan = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;

// The renames that bring `on_disk` to the letter case of `requested` (both
// relative to `root`). Empty when the two have different numbers of
// components or already agree byte for byte.
RecasePlan plan_recase(const std::filesystem::path& root, const std::filesystem::path& on_disk,
                       const std::filesystem::path& requested);

// Carries out a plan in order. Stops at the first component that cannot be
// examined, is a symbolic link (it may point outside the space) or cannot be
// renamed; such a stop is logged at debug level and otherwise not reported:
// the caller writes through the existing name.
void apply_recase(const RecasePlan& plan);

}  // namespace tw::common::space
