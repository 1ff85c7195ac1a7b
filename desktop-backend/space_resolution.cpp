/*
 * Turns a path chosen in the shell into a registered space and lists the spaces that have a
 * folder. resolve_space canonicalises the path, checks its kind and name, then looks for an entry
 * through registered_space and creates one only when none is found. No state is kept here; entries
 * live in the registry.
 */
#include "desktop-backend/space_resolution.hpp"

#include <system_error>

#include "server-common/ascii.hpp"
#include "server-common/strict_json.hpp"
#include "server-common/types.hpp"
#include "server-common/unicode.hpp"

namespace tw::backend::resolution {

namespace fs = std::filesystem;
using desktop::SpaceEntry;
namespace space_registry = desktop::space_registry;

std::expected<fs::path, std::string> canonicalize(const fs::path& path) {
    std::error_code ec;
    // An empty path names nothing (the current directory is not meant).
    if (path.empty()) return std::unexpected(common::os_error_text(ENOENT));
    auto canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(common::os_error_text(ec.value()));
    return canonical;
}

// For example, "/a/b/" and "/a//b" both reduce to "/", "a", "b" and are equal. Links and ".." are
// not resolved, so callers canonicalise first.
bool same_path(const fs::path& a, const fs::path& b) {
    // Iteration yields an empty element for a trailing separator and none for
    // a doubled one; dropping the empty ones compares components only.
    auto next = [](fs::path::const_iterator it, fs::path::const_iterator end) {
        while (it != end && it->empty()) ++it;
        return it;
    };
    auto ia = next(a.begin(), a.end());
    auto ib = next(b.begin(), b.end());
    while (ia != a.end() && ib != b.end()) {
        if (*ia != *ib) return false;
        ia = next(++ia, a.end());
        ib = next(++ib, b.end());
    }
    // Both must end together: "/a" against "/a/b" leaves "b" over and is unequal.
    return ia == a.end() && ib == b.end();
}

std::string path_text(const fs::path& path) {
    return common::unicode::to_valid_utf8_lossy(path.native());
}

std::optional<SpaceEntry> registered_space(const fs::path& path) {
    // The text lookup comes first because the fallback canonicalises the folder of one entry after
    // another on disk.
    if (auto exact = space_registry::get_space_by_path(path_text(path))) return exact;
    auto again = canonicalize(path);
    if (!again) return std::nullopt;
    for (auto& entry : space_registry::list_spaces()) {
        auto folder = canonicalize(entry.folderPath);
        if (folder && same_path(*folder, *again)) return std::move(entry);
    }
    return std::nullopt;
}

std::expected<Json, std::string> resolve_space(std::string_view path, bool single_file) {
    if (auto checked = common::json::as_path(Json(std::string(path))); !checked)
        return std::unexpected("Invalid folder: " + checked.error());
    auto canonical = canonicalize(fs::path(std::string(path)));
    if (!canonical) return std::unexpected(canonical.error());
    std::error_code ec;
    if (single_file) {
        const auto extension = canonical->extension().native();
        if (!fs::is_regular_file(*canonical, ec) || !common::ascii::iequals(extension, ".md"))
            return std::unexpected(
                std::string("Single-file space must be an existing Markdown file"));
    } else if (!fs::is_directory(*canonical, ec)) {
        return std::unexpected(std::string("Space folder must be an existing directory"));
    }
    const std::string text = path_text(*canonical);
    // The raw bytes are checked, not the repaired text, so a broken name is refused instead of
    // being stored with replacement characters.
    const std::string name = canonical->filename().native();
    if (!common::unicode::is_valid_utf8(name))
        return std::unexpected(std::string("Space name must be valid UTF-8"));

    std::optional<SpaceEntry> entry = registered_space(*canonical);
    if (entry) {
        // An entry is single-file exactly when its ephemeral field is set. A folder entry
        // requested as a single file compares false with true and is refused.
        if (entry->ephemeral.has_value() != single_file)
            return std::unexpected(
                std::string("Space registration does not match the requested storage mode"));
    } else if (single_file) {
        auto created = space_registry::create_ephemeral_space(name, text, name);
        if (!created) return std::unexpected(created.error());
        space_registry::set_index_page(created->id, canonical->stem().native());
        entry = std::move(*created);
    } else {
        desktop::NewSpace request;
        request.name = name;
        request.folderPath = text;
        auto created = space_registry::create_space(request);
        if (!created) return std::unexpected(created.error());
        entry = std::move(*created);
    }
    Json answer = Json::object();
    answer["id"] = entry->id;
    answer["folder"] = entry->folderPath;
    answer["single_file"] = single_file;
    return answer;
}

// Folders are not checked on disk, so one deleted since its registration is still listed.
Json restore_spaces() {
    Json listing = Json::array();
    for (const auto& entry : space_registry::list_spaces()) {
        if (entry.folderPath.empty()) continue;
        Json item = Json::object();
        item["id"] = entry.id;
        item["folderPath"] = entry.folderPath;
        listing.push_back(std::move(item));
    }
    return listing;
}

}  // namespace tw::backend::resolution
