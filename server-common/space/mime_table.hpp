// The extension → MIME type table of the storage layer, embedded so that a
// file's content type never depends on the machine's own mime.types.
#pragma once

#include <optional>
#include <string_view>

namespace tw::common::space {

// The MIME type registered for a file extension (without the dot). The
// extension is compared case-insensitively (ASCII). None for an unknown one.
std::optional<std::string_view> mime_type_for_extension(std::string_view extension);

}  // namespace tw::common::space
