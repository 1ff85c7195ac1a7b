// Where the read-only material shipped with the desktop application lies (the
// browser client bundle with its base files, the Help documentation, the
// desktop script assets), where the backend keeps its own writable data, and
// the welcome page that seeds an empty space.
//
// The shipped material is settled once, at start-up, by `configure`; the
// result lives in one process-wide, once-initialised record that every later
// reader shares without a lock and that never changes afterwards. The data
// directories are computed anew from the environment at every call.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-services/brisel_assets.hpp"
#include "server-common/types.hpp"

namespace tw::desktop::resources {

// The three folders exactly as the environment holds them
// (TW_APP_CLIENT_BUNDLE, TW_APP_DOCS, TW_APP_ASSETS).
struct ResourcePaths {
    std::string client_bundle;  // with the sub-folders "client" and "base_fs"
    std::string docs;           // the documentation served as the Help space
    std::string assets;         // the desktop script assets
};

// The settled resources: canonical folders and the loaded asset catalog.
struct ResolvedResources {
    std::filesystem::path client_ui;  // "client" inside the client bundle
    std::filesystem::path base_fs;    // "base_fs" inside the client bundle
    std::filesystem::path docs;
    brisel_assets::AssetCatalog assets;
};

// Checks the three folders, in this order, with the labels "client bundle",
// "client UI" ("client" inside the canonical bundle), "base filesystem"
// ("base_fs" inside it), "Help docs" and "Brisel assets"; loads the asset
// catalog; and stores the result process-wide. Fails with the first error of
// `directory`, the catalog's "Cannot load asset {}: {}", or "Resource paths
// are already configured" when an earlier call succeeded (that result stays).
// Safe to call from any thread; readers never see a half-built record.
std::expected<void, std::string> configure(const ResourcePaths& paths);

// The stored resources, or nullptr before a successful `configure`.
const ResolvedResources* resolved();

// The canonical path (absolute, symbolic links resolved) of an existing
// directory. Errors: "Cannot resolve {label} at {path}: {os error}" and
// "{label} is not a directory: {path}", the path as passed in.
std::expected<std::filesystem::path, std::string> directory(const std::filesystem::path& path,
                                                            std::string_view label);

// The application data directory: TW_APP_DATA when set and not empty, else
// "Library/Application Support/{application id}" in the home directory (or
// below "." when there is no home directory). Not created here.
std::filesystem::path app_data_dir();

// The directory that holds the registry's folder and the local token key:
// TW_APP_DATA when set and not empty, else XDG_CONFIG_HOME when set, valid
// UTF-8 and not empty, else ".config" in the home directory, else none.
// Not created here.
std::optional<std::filesystem::path> shared_config_dir();

// Makes sure a space has at least one Markdown page: when its listing holds no
// name ending in ".md" (exactly, lower case), writes "index.md" with the
// welcome page. The look ends at the first page and is bounded
// (SpacePrimitives::scan_file_list with the default ScanBounds): a walk that
// reaches a bound first writes nothing. A failed write is ignored; when the
// listing itself fails, nothing is written (an existing "index.md" is never
// replaced).
void ensure_index(common::SpacePrimitives& storage);

// The welcome page written by ensure_index.
std::string_view welcome_page();

}  // namespace tw::desktop::resources
