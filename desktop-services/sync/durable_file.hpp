// Crash-safe replacement of the small files of desktop sync (configuration,
// baseline, credential, merge bases): after a crash or power loss at any
// moment the target holds either its previous bytes or the new ones, never a
// mixture or a cut-short file.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "server-common/types.hpp"

namespace tw::desktop::sync::durable_file {

// Writes `bytes` to `temporary` (created exclusively with `mode`), flushes it
// to stable storage, renames it over `target` and flushes the directory so the
// rename itself survives a power loss. On any failure the temporary file is
// removed (as far as that succeeds), `target` is unchanged, and the error of
// the failing call is answered.
std::expected<void, common::IoError> replace(const std::filesystem::path& temporary,
                                             const std::filesystem::path& target,
                                             std::string_view bytes, mode_t mode);

// replace() through a temporary sibling "{name}.tmp.{pid}.{n}", n a
// process-wide counter.
std::expected<void, common::IoError> replace(const std::filesystem::path& target,
                                             std::string_view bytes, mode_t mode);

// Flushes a directory's entries (a rename or a new name in it) to stable
// storage.
std::expected<void, common::IoError> sync_directory(const std::filesystem::path& directory);

}  // namespace tw::desktop::sync::durable_file
