/*
 * Translates names in both directions around the wrapped space. A request's name goes through
 * inward before the inner space is asked, and the metadata that comes back goes through outward,
 * which puts the exposed name and the read-only mark on it. Listing has no name to map, so it
 * filters and renames the inner entries instead. Errors of the inner space are passed on as they
 * are, and the write operations answer without calling target().
 */
#include "desktop-services/space/path_remap.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tw::desktop::space {

using common::FileData;
using common::FileMeta;
using common::SpaceError;
using common::SpaceResult;

// All inner names are tested before any exposed name, so a name that is the inner side of one rule
// is NotFound even when another rule exposes it. A name that no rule mentions passes through
// unchanged.
SpaceResult<std::string> PathRemapSpacePrimitives::inward(std::string_view name) const {
    for (const auto& rule : rules_) {
        if (rule.inner_name == name) return std::unexpected(SpaceError::not_found());
    }
    for (const auto& rule : rules_) {
        if (rule.exposed_name == name) return rule.inner_name;
    }
    return std::string(name);
}

FileMeta PathRemapSpacePrimitives::outward(FileMeta meta) const {
    for (const auto& rule : rules_) {
        if (rule.inner_name == meta.name) {
            meta.name = rule.exposed_name;
            // Stopping here keeps renames from chaining: the loop compares against meta.name,
            // which has just changed and could match a later rule.
            break;
        }
    }
    // Set outside the loop, so entries that no rule renames are marked as well.
    meta.perm = "ro";
    return meta;
}

SpaceResult<std::vector<FileMeta>> PathRemapSpacePrimitives::fetch_file_list() {
    auto inner = target()->fetch_file_list();
    if (!inner) return std::unexpected(inner.error());
    std::vector<FileMeta> out;
    out.reserve(inner->size());
    for (auto& meta : *inner) {
        // The test needs the inner name, before outward runs; afterwards a renamed entry would
        // match its own rule and be dropped. With CONFIG.md exposed as METACONFIG.md, an inner
        // list of CONFIG.md, METACONFIG.md and a.md becomes METACONFIG.md and a.md.
        bool shadowed = std::ranges::any_of(
            rules_, [&](const RemapRule& r) { return r.exposed_name == meta.name; });
        if (!shadowed) out.push_back(outward(std::move(meta)));
    }
    return out;
}

SpaceResult<FileMeta> PathRemapSpacePrimitives::get_file_meta(std::string_view name) {
    auto inner_name = inward(name);
    if (!inner_name) return std::unexpected(inner_name.error());
    auto meta = target()->get_file_meta(*inner_name);
    if (!meta) return std::unexpected(meta.error());
    return outward(std::move(*meta));
}

SpaceResult<FileData> PathRemapSpacePrimitives::read_file(std::string_view name) {
    auto inner_name = inward(name);
    if (!inner_name) return std::unexpected(inner_name.error());
    auto file = target()->read_file(*inner_name);
    if (!file) return std::unexpected(file.error());
    file->meta = outward(std::move(file->meta));
    return file;
}

SpaceResult<FileData> PathRemapSpacePrimitives::read_file_range(std::string_view name,
                                                                std::uint64_t offset,
                                                                std::uint64_t length) {
    auto inner_name = inward(name);
    if (!inner_name) return std::unexpected(inner_name.error());
    auto file = target()->read_file_range(*inner_name, offset, length);
    if (!file) return std::unexpected(file.error());
    file->meta = outward(std::move(file->meta));
    return file;
}

SpaceResult<FileMeta> PathRemapSpacePrimitives::write_file(std::string_view name, std::string_view,
                                                           const std::optional<FileMeta>&) {
    return std::unexpected(
        SpaceError::write_error(fmt::format("Cannot write file {}: read-only meta layer", name)));
}

SpaceResult<std::unique_ptr<common::FileWriter>> PathRemapSpacePrimitives::open_write(
    std::string_view name) {
    return std::unexpected(
        SpaceError::write_error(fmt::format("Cannot write file {}: read-only meta layer", name)));
}

SpaceResult<std::unique_ptr<common::FileReader>> PathRemapSpacePrimitives::open_read(
    std::string_view name) {
    auto inner_name = inward(name);
    if (!inner_name) return std::unexpected(inner_name.error());
    auto reader = target()->open_read(*inner_name);
    if (!reader) return std::unexpected(reader.error());
    // Taken while the reader is still held here, because the next line gives it away.
    common::FileMeta meta = outward((*reader)->meta());
    return std::make_unique<common::RenamedFileReader>(std::move(*reader), std::move(meta));
}

SpaceResult<void> PathRemapSpacePrimitives::delete_file(std::string_view name) {
    return std::unexpected(
        SpaceError::write_error(fmt::format("Cannot delete file {}: read-only meta layer", name)));
}

}  // namespace tw::desktop::space
