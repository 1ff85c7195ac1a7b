#include "server-common/types.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "server-common/strict_json.hpp"

namespace tw::common {

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r returns the message, which may or may not use the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, code);
}

IoError IoError::from_errno(int code) {
    IoErrorKind kind = IoErrorKind::Other;
    switch (code) {
        case ENOENT:
            kind = IoErrorKind::NotFound;
            break;
        case EACCES:
        case EPERM:
            kind = IoErrorKind::PermissionDenied;
            break;
        case EEXIST:
            kind = IoErrorKind::AlreadyExists;
            break;
        default:
            break;
    }
    return IoError{kind, os_error_text(code), code};
}

IoError IoError::custom(IoErrorKind kind, std::string text) { return IoError{kind, std::move(text), 0}; }

SpaceError SpaceError::io(IoError error) {
    SpaceError e(Kind::Io, error.text);
    e.io_ = std::move(error);
    return e;
}

std::string SpaceError::message() const {
    switch (kind_) {
        case Kind::NotFound:
            return "Not found";
        case Kind::PathOutsideRoot:
            return "Path not in space";
        case Kind::Unauthorized:
            return "Unauthorized";
        case Kind::WriteError:
            return "Could not write file: " + detail_;
        case Kind::ReadOnly:
            return "Read-only: " + detail_;
        case Kind::Io:
            return "IO error: " + detail_;
        case Kind::PreconditionFailed:
            return "Precondition failed";
        case Kind::ReconcileIneligible:
            return "Reconcile ineligible";
    }
    return {};
}

SpaceError range_read_error(std::string_view name) {
    return SpaceError::io(
        IoError::custom(IoErrorKind::UnexpectedEof, fmt::format("could not read requested range from {}", name)));
}

nlohmann::ordered_json file_meta_to_json(const FileMeta& meta) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = meta.name;
    j["created"] = meta.created;
    j["lastModified"] = meta.lastModified;
    j["contentType"] = meta.contentType;
    j["size"] = meta.size;
    j["perm"] = meta.perm;
    return j;
}

std::string file_meta_to_json_text(const FileMeta& meta) { return json::to_compact(file_meta_to_json(meta)); }

std::expected<FileMeta, std::string> file_meta_from_json(const nlohmann::ordered_json& value) {
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct FileMeta"));
    FileMeta meta;
    auto name = json::get_string(value, "name");
    if (!name) return std::unexpected(name.error());
    auto created = json::get_i64(value, "created");
    if (!created) return std::unexpected(created.error());
    auto modified = json::get_i64(value, "lastModified");
    if (!modified) return std::unexpected(modified.error());
    auto type = json::get_string(value, "contentType");
    if (!type) return std::unexpected(type.error());
    auto size = json::get_i64(value, "size");
    if (!size) return std::unexpected(size.error());
    auto perm = json::get_string(value, "perm");
    if (!perm) return std::unexpected(perm.error());
    meta.name = std::move(*name);
    meta.created = *created;
    meta.lastModified = *modified;
    meta.contentType = std::move(*type);
    meta.size = *size;
    meta.perm = std::move(*perm);
    return meta;
}

}  // namespace tw::common
