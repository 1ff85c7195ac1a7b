// Space resolution and restore: the pipe commands "resolve_space" (find or
// register the space of a folder or of one Markdown file chosen in the shell)
// and "restore_spaces" (the registered spaces that can be reopened), and the
// path matching that the dashboard shares with them.
//
// A folder is matched to a registered space first by the exact text of its
// canonical path, then by comparing canonical paths, so a space registered
// through a symbolic link or with a trailing separator is still found under
// its real path. Every check that can fail runs before anything is
// registered, so a refused resolution leaves no half-registered space.
//
// The functions read and write the registry (which takes its own locks) and
// block on the file system; the supervisor runs them one command at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-services/space_registry.hpp"

namespace tw::backend::resolution {

using Json = nlohmann::ordered_json;

// The path made absolute with every symbolic link resolved; the path must
// exist. Error: the operating system's text ("No such file or directory
// (os error 2)").
std::expected<std::filesystem::path, std::string> canonicalize(const std::filesystem::path& path);

// True when two paths have the same components, so a trailing or doubled
// separator makes no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The path as text, every byte sequence that is not valid UTF-8 replaced by
// U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The registered entry for a path (normally a canonical one): the entry whose
// "folderPath" is exactly its text (the built-in Help entry first), else the
// first entry, in registry order and then Help, whose folder canonicalises to
// the same path as it. Entries whose folder cannot be canonicalised are
// skipped. None when nothing matches or the path does not canonicalise.
std::optional<desktop::SpaceEntry> registered_space(const std::filesystem::path& path);

// "resolve_space": {"id", "folder" (the "folderPath" as stored), "single_file"
// (the requested flag)} of the space of `path`, registering it when no entry
// matches: a folder with only its name and path, a Markdown file as a
// single-file space whose index page is the file's stem (set on a
// best-effort basis). Errors: the operating system's text when the path does
// not canonicalise; "Single-file space must be an existing Markdown file"
// (extension "md" in any letter case); "Space folder must be an existing
// directory"; "Space name must be valid UTF-8"; "Space registration does not
// match the requested storage mode" when the matching entry was registered
// in the other mode; the registry's error text. A path holding a NUL byte
// is refused first, with "Invalid folder: " and the path reader's
// description (see common::json::as_path): the system's calls would stop at
// the NUL and register the folder before it.
std::expected<Json, std::string> resolve_space(std::string_view path, bool single_file);

// "restore_spaces": [{"id", "folderPath"}] of every registered entry with a
// folder, in registry order, the built-in Help entry last; single-file
// spaces included.
Json restore_spaces();

}  // namespace tw::backend::resolution
