/*
 * Common ground for the file handlers: it turns file metadata into response headers and back,
 * evaluates If-Match and If-None-Match, and reads the path and small request headers. File answers
 * are built in one place, which picks the browser restrictions from the content type's essence.
 * Preconditions end in a pass, a failure that may carry the current state, or an error; the
 * failure's state goes into the 412 answer through the same metadata headers as a normal file
 * answer.
 */
#include "server/handlers/fs.hpp"

#include <algorithm>
#include <charconv>

#include "server-common/ascii.hpp"
#include "server-common/revision.hpp"
#include "server/fs_guard.hpp"
#include "server/handlers/fs_internal.hpp"
#include "server/handlers/handlers.hpp"
#include "server/revisions/engine.hpp"
#include "server/revisions/read.hpp"

namespace tw::server::handlers::fs {

namespace {

using common::FileMeta;
using common::SpaceError;

using http::is_safe_header_value;
using http::text_header;

using detail::add_if_safe;

using common::ascii::trim;

// A media type's essence: trimmed, lower-cased and cut at ';'.
std::string media_essence(std::string_view content_type) {
    std::string essence = common::ascii::to_lower(trim(content_type));
    if (auto semicolon = essence.find(';'); semicolon != std::string::npos)
        essence.resize(semicolon);
    // The second trim removes blanks left before the semicolon: " Text/HTML ; charset=utf-8"
    // becomes "text/html " after the cut and "text/html" here.
    return std::string(trim(essence));
}

// Expects an essence already lower-cased and cut. SVG is the one image type left out, because it
// can carry script; HTML is let in, and the response builder sandboxes it.
bool is_inline_essence(std::string_view essence) {
    if (essence.starts_with("image/")) return essence != "image/svg+xml";
    if (essence.starts_with("video/") || essence.starts_with("audio/")) return true;
    return essence == "application/pdf" || essence == "text/css" || essence == "text/html" ||
           essence == "text/javascript" || essence == "application/javascript";
}

bool is_html_essence(std::string_view essence) {
    return essence == "text/html" || essence == "application/xhtml+xml";
}

// Signed 64-bit decimal: an optional single sign, then one or more digits.
std::int64_t parse_i64_or_zero(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    // Only one sign is taken off, so "+-5" keeps a "-" among its digits and yields 0. A plus is
    // not put back below, since std::from_chars does not accept one.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    // Parse with the sign attached so that the most negative value fits.
    std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    auto [end, ec] =
        std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    // Overflow gives 0 rather than a clamped value: "-9223372036854775808" parses, while
    // "9223372036854775808" is one too large and becomes 0.
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return 0;
    return value;
}

}  // namespace

bool wants_octet_stream(const http::Headers& headers) {
    auto accept = text_header(headers, "Accept");
    // A plain substring test: the type counts wherever it stands in the list, and quality values
    // are not weighed.
    return accept && accept->find("application/octet-stream") != std::string_view::npos;
}

bool is_inline_type(std::string_view content_type) {
    return is_inline_essence(media_essence(content_type));
}

bool is_html_document(std::string_view content_type) {
    return is_html_essence(media_essence(content_type));
}

// Text values that cannot be written as a header are left out, so a reader must cope with their
// absence. X-Content-Length gives the file's size whatever the body holds: a 412 answer has a
// 19-byte body but still reports the file's size here.
void set_file_meta_headers(http::Response& response, const FileMeta& meta) {
    add_if_safe(response, "Content-Type", meta.contentType);
    response.headers.add("X-Created", std::to_string(meta.created));
    response.headers.add("X-Last-Modified", std::to_string(meta.lastModified));
    response.headers.add("X-Content-Length", std::to_string(meta.size));
    add_if_safe(response, "X-Permission", meta.perm);
}

http::Response file_response_builder(int status, const FileMeta& meta,
                                     std::string_view content_type, bool octet_stream,
                                     const std::optional<std::string>& hash) {
    http::Response response;
    response.status = status;
    // The most fields a file answer carries, with Content-Length or Content-Range.
    response.headers.reserve(16);
    if (octet_stream) {
        // The raw-bytes type takes the metadata's place, keeping the header order.
        FileMeta raw = meta;
        // Only the copy's Content-Type changes; the real type still reaches the client in
        // X-Content-Type below.
        raw.contentType = "application/octet-stream";
        set_file_meta_headers(response, raw);
    } else {
        set_file_meta_headers(response, meta);
    }
    add_if_safe(response, "X-Content-Type", content_type);
    response.headers.add("Accept-Ranges", "bytes");
    response.headers.add("Cache-Control", "no-cache");
    // The same path answers with a different Content-Type depending on Accept, so caches must keep
    // the variants apart.
    response.headers.add("Vary", "Accept");
    // Without a known hash the answer simply has no ETag.
    if (hash) add_if_safe(response, "ETag", common::etag_for_hash(*hash));
    if (std::string date = http_date(meta.lastModified); !date.empty())
        response.headers.add("Last-Modified", std::move(date));
    // Raw-bytes answers stop here, since the restrictions below concern types a browser would
    // render.
    if (octet_stream) return response;
    const std::string essence = media_essence(content_type);
    if (!is_inline_essence(essence)) {
        // Types not on the inline list are downloaded instead of opened, and nosniff keeps the
        // browser from guessing a renderable type.
        response.headers.add("Content-Disposition", "attachment");
        response.headers.add("X-Content-Type-Options", "nosniff");
    } else if (is_html_essence(essence)) {
        // The sandbox policy opens the page in an opaque origin without scripts. Only text/html
        // gets this far: XHTML is not an inline type and already left as an attachment.
        response.headers.add("Content-Security-Policy", "sandbox");
    }
    return response;
}

// The reverse of `set_file_meta_headers`. Missing or malformed numbers become 0, and a missing
// permission becomes "ro", the more restrictive reading.
FileMeta file_meta_from_headers(const http::Headers& headers, std::string_view name) {
    FileMeta meta;
    meta.name = std::string(name);
    auto integer = [&](std::string_view header) -> std::optional<std::int64_t> {
        auto value = text_header(headers, header);
        if (!value) return std::nullopt;
        return parse_i64_or_zero(*value);
    };
    meta.created = integer("X-Created").value_or(0);
    meta.lastModified = integer("X-Last-Modified").value_or(0);
    meta.contentType = std::string(text_header(headers, "Content-Type").value_or(""));
    // Presence decides, not validity: an X-Content-Length of "abc" gives 0 and does not fall back
    // to Content-Length.
    if (auto size = integer("X-Content-Length")) {
        meta.size = *size;
    } else {
        meta.size = integer("Content-Length").value_or(0);
    }
    auto perm = text_header(headers, "X-Permission");
    meta.perm = perm ? std::string(*perm) : std::string("ro");
    return meta;
}

std::optional<std::string> client_id_header(const http::Headers& headers) {
    auto value = text_header(headers, "X-Client-Id");
    // An over-long id is dropped whole, not shortened, as two long ids could otherwise become
    // equal. Exactly 64 bytes still pass.
    if (!value || value->empty() || value->size() > 64) return std::nullopt;
    return std::string(*value);
}

std::optional<std::string> source_header(const http::Headers& headers) {
    auto value = headers.get("X-Source");
    // The match is exact and case-sensitive; any other value is treated as if the header were
    // absent.
    if (value && (*value == "sync" || *value == "external" || *value == "editor"))
        return std::string(*value);
    return std::nullopt;
}

PreconditionOutcome evaluate_preconditions(common::SpacePrimitives& space, FsGuard& guard,
                                           std::string_view path,
                                           const std::optional<std::string>& if_match,
                                           const std::optional<std::string>& if_none_match) {
    // When both headers are present, both must hold: this one can only fail or fall through to
    // If-Match.
    if (if_none_match) {
        // Only "*", meaning the file must not exist yet, can pass; a concrete tag fails without
        // looking at the file.
        if (trim(*if_none_match) != "*") return PreconditionFailed{};
        if (auto meta = space.get_file_meta(path)) {
            // A failed hash is tolerated here, because the file's existence has already decided
            // the outcome; the answer then lacks an ETag.
            auto hash = guard.hash_for(space, path);
            return PreconditionFailed{CurrentState{
                std::move(*meta), hash ? std::optional(std::move(*hash)) : std::nullopt}};
        }
        // Any failure to describe the file counts as its absence.
    }
    if (!if_match) return PreconditionPass{};
    if (trim(*if_match) == "*") {
        if (space.get_file_meta(path)) return PreconditionPass{};
        return PreconditionFailed{};
    }
    // A tag that yields no hash cannot match anything, so it fails before the space is read.
    auto wanted = common::hash_from_etag(*if_match);
    if (!wanted) return PreconditionFailed{};
    auto meta = space.get_file_meta(path);
    if (!meta) return PreconditionFailed{};
    auto current = guard.hash_for(space, path);
    // Unlike above, the hash decides the outcome here, so its failure is passed on as an error
    // instead of a 412.
    if (!current) return current.error();
    if (*current == *wanted) return PreconditionPass{};
    // Hands back the current metadata and hash so that the client can see what it conflicts with
    // without another request.
    return PreconditionFailed{CurrentState{std::move(*meta), std::move(*current)}};
}

http::Response precondition_failed_response(const std::optional<CurrentState>& current) {
    http::Response response;
    response.status = 412;
    if (current) {
        set_file_meta_headers(response, current->meta);
        if (current->hash) add_if_safe(response, "ETag", common::etag_for_hash(*current->hash));
    }
    response.headers.add("Cache-Control", "no-store");
    response.body = "Precondition Failed";
    return response;
}

namespace detail {

void add_if_safe(http::Response& response, std::string_view name, std::string_view value) {
    if (http::is_writable_header_value(value)) response.headers.add(name, value);
}

// Chosen for temporary strings, which are moved into the headers; named strings and views take the
// overload above.
void add_if_safe(http::Response& response, std::string_view name, std::string&& value) {
    if (http::is_writable_header_value(value)) response.headers.add(name, std::move(value));
}

// The route's decoded {*path}; the router always supplies it. Nothing for a
// path into the repository folder, which the file API never reaches.
std::optional<std::string> path_param(const http::Request& request) {
    auto it = request.params.find("path");
    // The end test must come first, as the second test reads the entry.
    if (it == request.params.end() || revisions::read::names_repository_folder(it->second))
        return std::nullopt;
    return it->second;
}

http::Response missing_path(const http::Request& request) {
    // Meant for when `path_param` gave nothing: a path that is present was a repository path and
    // looks like a missing file, while no path at all is a 400.
    if (request.params.contains("path")) return http::Response::text(404, "Not found");
    return http::Response::text(400, "Missing path parameter");
}

http::Response missing_actor() {
    return http::Response::text(500,
                                "Missing request extension: the caller record was not attached");
}

void notify_saved(const ServerState& state) {
    // Without a history engine this does nothing, so callers need no check of their own.
    if (state.revisions) state.revisions->notify_file_saved();
}

}  // namespace detail

}  // namespace tw::server::handlers::fs
