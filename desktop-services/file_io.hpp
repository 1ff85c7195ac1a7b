// Small file helpers shared by the desktop's own files (registry, settings,
// sync records, script assets): whole-file reads with the operating system's
// error, and private directory creation.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "server-common/types.hpp"

namespace tw::desktop::file_io {

// The whole file, or the I/O error of the failing call (NotFound for a
// missing file).
std::expected<std::string, common::IoError> read_whole(const std::filesystem::path& path);

// Creates the directory and every missing ancestor, each new one with `mode`;
// existing directories are left as they are.
std::expected<void, common::IoError> create_dirs(const std::filesystem::path& path, mode_t mode);

// Milliseconds since the Unix epoch on the wall clock; 0 before the epoch.
std::int64_t now_ms();

}  // namespace tw::desktop::file_io
