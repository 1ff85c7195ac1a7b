#include "server/handlers/fs.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "server-common/ascii.hpp"
#include "server-common/json_writer.hpp"
#include "server-common/revision.hpp"
#include "server-common/space/disk.hpp"
#include "server-common/unicode.hpp"
#include "server-merge/diff3.hpp"
#include "server-merge/markers.hpp"
#include "server/async/blocking.hpp"
#include "server/auth/authorizer.hpp"
#include "server/fs_guard.hpp"
#include "server/handlers/byte_range.hpp"
#include "server/handlers/handlers.hpp"
#include "server/revisions/engine.hpp"
#include "server/revisions/read.hpp"

namespace tw::server::handlers::fs {

namespace {

using common::FileMeta;
using common::SpaceError;

using http::is_safe_header_value;
using http::text_header;

using common::ascii::trim;

// A media type's essence: trimmed, lower-cased and cut at ';'.
std::string media_essence(std::string_view content_type) {
    std::string essence = common::ascii::to_lower(trim(content_type));
    if (auto semicolon = essence.find(';'); semicolon != std::string::npos)
        essence.resize(semicolon);
    return std::string(trim(essence));
}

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
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return 0;
    return value;
}

void add_if_safe(http::Response& response, std::string_view name, std::string_view value) {
    if (http::is_writable_header_value(value)) response.headers.add(name, value);
}

}  // namespace

bool wants_octet_stream(const http::Headers& headers) {
    auto accept = text_header(headers, "Accept");
    return accept && accept->find("application/octet-stream") != std::string_view::npos;
}

bool is_inline_type(std::string_view content_type) {
    return is_inline_essence(media_essence(content_type));
}

bool is_html_document(std::string_view content_type) {
    return is_html_essence(media_essence(content_type));
}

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
        raw.contentType = "application/octet-stream";
        set_file_meta_headers(response, raw);
    } else {
        set_file_meta_headers(response, meta);
    }
    add_if_safe(response, "X-Content-Type", content_type);
    response.headers.add("Accept-Ranges", "bytes");
    response.headers.add("Cache-Control", "no-cache");
    response.headers.add("Vary", "Accept");
    if (hash) add_if_safe(response, "ETag", common::etag_for_hash(*hash));
    if (std::string date = http_date(meta.lastModified); !date.empty())
        response.headers.add("Last-Modified", date);
    if (octet_stream) return response;
    const std::string essence = media_essence(content_type);
    if (!is_inline_essence(essence)) {
        response.headers.add("Content-Disposition", "attachment");
        response.headers.add("X-Content-Type-Options", "nosniff");
    } else if (is_html_essence(essence)) {
        response.headers.add("Content-Security-Policy", "sandbox");
    }
    return response;
}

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
    if (!value || value->empty() || value->size() > 64) return std::nullopt;
    return std::string(*value);
}

std::optional<std::string> source_header(const http::Headers& headers) {
    auto value = headers.get("X-Source");
    if (value && (*value == "sync" || *value == "external" || *value == "editor"))
        return std::string(*value);
    return std::nullopt;
}

PreconditionOutcome evaluate_preconditions(common::SpacePrimitives& space, FsGuard& guard,
                                           std::string_view path,
                                           const std::optional<std::string>& if_match,
                                           const std::optional<std::string>& if_none_match) {
    if (if_none_match) {
        if (trim(*if_none_match) != "*") return PreconditionFailed{};
        if (auto meta = space.get_file_meta(path)) {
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
    auto wanted = common::hash_from_etag(*if_match);
    if (!wanted) return PreconditionFailed{};
    auto meta = space.get_file_meta(path);
    if (!meta) return PreconditionFailed{};
    auto current = guard.hash_for(space, path);
    if (!current) return current.error();
    if (*current == *wanted) return PreconditionPass{};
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

// ---- Routes ------------------------------------------------------------------

namespace {

// A PUT body up to this size is collected in memory and written by the
// storage's write_file; beyond it the body goes to the storage's streaming
// write piece by piece.
constexpr std::size_t kStreamThreshold = 1024 * 1024;
// Bytes handed to one blocking append while streaming.
constexpr std::size_t kStreamChunk = 1024 * 1024;
// Pieces of a streamed body queued for hashing and writing at once.
constexpr std::size_t kPiecesInFlight = 3;

// Blocking jobs are always named before they are awaited
// (`auto job = [...]{...}; co_await async::run_blocking(std::move(job))`): g++ 12
// destroys a capturing lambda temporary twice when it is built inside the
// co_await expression itself.

template <class T>
common::SpaceResult<T> joined(std::expected<common::SpaceResult<T>, async::BlockingError> result) {
    if (!result) return std::unexpected(async::blocking_join_error(result.error()));
    return std::move(*result);
}

// The route's decoded {*path}; the router always supplies it. Nothing for a
// path into the repository folder, which the file API never reaches.
std::optional<std::string> path_param(const http::Request& request) {
    auto it = request.params.find("path");
    if (it == request.params.end() || revisions::read::names_repository_folder(it->second))
        return std::nullopt;
    return it->second;
}

http::Response missing_path(const http::Request& request) {
    if (request.params.contains("path")) return http::Response::text(404, "Not found");
    return http::Response::text(400, "Missing path parameter");
}

http::Response missing_actor() {
    return http::Response::text(500,
                                "Missing request extension: the caller record was not attached");
}

std::optional<std::string> precondition_header(const http::Headers& headers,
                                               std::string_view name) {
    auto value = headers.get(name);
    if (!value) return std::nullopt;
    // A value that is not text is taken as the empty string, which never matches.
    return is_safe_header_value(*value) ? std::string(*value) : std::string();
}

void notify_saved(const ServerState& state) {
    if (state.revisions) state.revisions->notify_file_saved();
}

}  // namespace

http::Task<common::SpaceResult<FileMeta>> get_file_meta(StateHandle state, std::string name) {
    auto job = [space = state->space, name = std::move(name)] {
        return space->get_file_meta(name);
    };
    co_return joined(co_await async::run_blocking(std::move(job)));
}

http::Task<http::Response> handle_fs_list(StateHandle state, http::Request&) {
    auto job = [space = state->space] { return space->fetch_file_list(); };
    auto list = joined(co_await async::run_blocking(std::move(job)));
    if (!list) {
        http::Response response;
        response.status = 500;
        response.body = list.error().message();
        co_return response;
    }
    std::string body;
    // About 150 bytes per record: one allocation for most listings.
    body.reserve(128 + list->size() * 160);
    try {
        common::json::JsonWriter json(body);
        json.begin_array();
        for (const FileMeta& meta : *list) common::write_file_meta(json, meta);
        json.end_array();
    } catch (const std::exception& e) {
        spdlog::error("failed to serialize file list: {}", e.what());
        body = "[]";
    }
    http::Response response;
    response.headers.add("Content-Type", "application/json");
    add_if_safe(response, "X-Space-Path", state->space_path);
    response.headers.add("Cache-Control", "no-cache");
    response.body = std::move(body);
    co_return response;
}

namespace {

// One version of a file, as a read answers it: its metadata, its content hash
// when known, and for a whole-file GET its content (small files in memory,
// larger ones through the storage's reader, sent from the file). Everything
// a read answers comes from one Version, so the hash always belongs to the
// metadata it is sent with.
struct Version {
    FileMeta meta;
    std::optional<std::string> hash;
    common::Bytes data;                          // the content, when held in memory
    std::shared_ptr<common::FileReader> reader;  // else where it is read from
};

// What a read needs of the version.
enum class Need {
    Meta,        // the metadata only
    CachedHash,  // the metadata and the hash the cache holds for it
    Hash,        // the metadata and the hash, computed on a cache miss
    Content,     // the metadata, the hash and the content
};

// Streamed answers are read in pieces of this size, so any number of large
// downloads holds only a piece each in memory.
constexpr std::size_t kServePiece = 256 * 1024;
// Files up to this size may be read on the I/O thread when that costs no wait.
constexpr std::uint64_t kReadNowLimit = 256 * 1024;

// The reader's content hash, read through in pieces.
common::SpaceResult<std::string> hash_reader(common::FileReader& reader) {
    common::Sha256Hasher hasher;
    const auto size = static_cast<std::uint64_t>(reader.meta().size);
    for (std::uint64_t offset = 0; offset < size;) {
        auto piece = reader.read_at(offset, kServePiece);
        if (!piece) return std::unexpected(std::move(piece.error()));
        if (piece->empty()) return std::unexpected(common::range_read_error(reader.meta().name));
        hasher.update(*piece);
        offset += piece->size();
    }
    return hasher.finish_hex();
}

// The whole file's version on the blocking pool: the hash from the cache, or
// computed from the content (in pieces for a large file) and recorded.
http::Task<common::SpaceResult<Version>> open_whole(StateHandle state, std::string path) {
    auto job = [space = state->space, guard = state->fs_guard,
                path = std::move(path)]() -> common::SpaceResult<Version> {
        auto reader = space->open_read(path);
        if (!reader) return std::unexpected(std::move(reader.error()));
        Version opened{(*reader)->meta(), {}, {}, nullptr};
        const auto size = static_cast<std::uint64_t>(opened.meta.size);
        auto cached = guard->cached_hash(path, opened.meta);
        // A file whose hash is known and that can be sent straight from the
        // disk is not read here at all.
        const bool send_from_file = size > kReadNowLimit && (*reader)->native_handle() >= 0;
        if (size <= kServeInMemory && !(cached && send_from_file)) {
            auto data = (*reader)->read_at(0, static_cast<std::size_t>(size));
            if (!data) return std::unexpected(std::move(data.error()));
            if (data->size() != size) return std::unexpected(common::range_read_error(path));
            opened.data = std::move(*data);
            if (!(*reader)->unchanged()) {
                // Written into while read: the bytes may belong to no version
                // the metadata or the cache describes. They go out under the
                // hash of exactly these bytes, which is recorded nowhere.
                opened.hash = common::sha256_hex(opened.data);
                return opened;
            }
            if (!cached) cached = common::sha256_hex(opened.data);
        } else if (!cached) {
            auto hash = hash_reader(**reader);
            if (!hash) return std::unexpected(std::move(hash.error()));
            cached = std::move(*hash);
            // Written into while hashed: the hash names no version, and the
            // answer is cut short when the change is seen after sending.
            if (!(*reader)->unchanged()) {
                opened.hash = std::move(*cached);
                opened.reader = std::move(*reader);
                return opened;
            }
        }
        guard->record(path, opened.meta, *cached);
        opened.hash = std::move(*cached);
        if (opened.data.empty() && size > 0) opened.reader = std::move(*reader);
        return opened;
    };
    co_return joined(co_await async::run_blocking(std::move(job)));
}

// The progress of one streamed answer.
struct StreamedFile {
    std::shared_ptr<common::FileReader> reader;
    std::uint64_t offset;
    std::uint64_t end;
};

http::Task<std::optional<std::string>> next_piece(std::shared_ptr<StreamedFile> file) {
    if (file->offset >= file->end) co_return std::nullopt;
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kServePiece, file->end - file->offset));
    auto job = [reader = file->reader, offset = file->offset, want] {
        return reader->read_at(offset, want);
    };
    auto piece = joined(co_await async::run_blocking(std::move(job)));
    if (!piece || piece->empty()) {
        spdlog::error("read of {} failed while sending it: {}", file->reader->meta().name,
                      piece ? std::string("the file ended early") : piece.error().message());
        file->offset = file->end;
        co_return std::nullopt;
    }
    file->offset += piece->size();
    // The last piece goes out only while the file is the version the
    // answer's headers name; else the body ends short and the connection
    // closes.
    if (file->offset >= file->end && !file->reader->unchanged()) {
        spdlog::warn("{} changed while it was sent; the answer is cut short",
                     file->reader->meta().name);
        co_return std::nullopt;
    }
    co_return std::move(*piece);
}

}  // namespace

void stream_file(http::Response& response, std::shared_ptr<common::FileReader> reader,
                 std::uint64_t first, std::uint64_t end) {
    if (const int fd = reader->native_handle(); fd >= 0) {
        auto body = std::make_shared<http::FileBody>();
        body->fd = fd;
        body->offset = first;
        body->length = end - first;
        body->unchanged = [reader = reader.get()] { return reader->unchanged(); };
        body->owner = reader;
        response.file = std::move(body);
    }
    auto file = std::make_shared<StreamedFile>(StreamedFile{std::move(reader), first, end});
    response.stream = [file] { return next_piece(file); };
    response.stream_size = end - first;
}

namespace {

// The version of the file that a read answers, in one step: on the I/O
// thread when the storage has what is needed without waiting and the cache
// holds the hash (a small cached file, or metadata), else on the blocking
// pool. A failure to compute the hash for Need::Hash only loses the hash.
http::Task<common::SpaceResult<Version>> resolve_version(StateHandle state, std::string path,
                                                         Need need) {
    if (need == Need::Content) {
        if (auto file = state->space->read_file_now(path, kReadNowLimit)) {
            if (auto hash = state->fs_guard->cached_hash(path, file->meta))
                co_return Version{std::move(file->meta), std::move(*hash), std::move(file->data),
                                  nullptr};
        }
        co_return co_await open_whole(std::move(state), std::move(path));
    }
    if (auto meta = state->space->get_file_meta_now(path)) {
        Version version{std::move(*meta), std::nullopt, {}, nullptr};
        if (need == Need::Meta) co_return version;
        version.hash = state->fs_guard->cached_hash(path, version.meta);
        if (version.hash || need == Need::CachedHash) co_return version;
    }
    auto job = [space = state->space, guard = state->fs_guard, path = std::move(path),
                need]() -> common::SpaceResult<Version> {
        auto meta = space->get_file_meta(path);
        if (!meta) return std::unexpected(std::move(meta.error()));
        Version version{std::move(*meta), std::nullopt, {}, nullptr};
        if (need == Need::CachedHash) version.hash = guard->cached_hash(path, version.meta);
        if (need == Need::Hash) {
            if (auto computed = guard->hash_for(*space, path)) {
                version.hash = std::move(*computed);
            } else {
                spdlog::debug("fs_guard hash_for {} failed: {}", path, computed.error().message());
            }
        }
        return version;
    };
    co_return joined(co_await async::run_blocking(std::move(job)));
}

http::Response meta_only_response(const FileMeta& meta, const std::optional<std::string>& hash) {
    http::Response response;
    set_file_meta_headers(response, meta);
    response.headers.add("Cache-Control", "no-store");
    if (hash) add_if_safe(response, "ETag", common::etag_for_hash(*hash));
    return response;
}

common::SpaceError changed_while_reading() {
    return common::SpaceError::io(common::IoError::custom(common::IoErrorKind::Other,
                                                          "file changed while reading byte range"));
}

bool is_unexpected_eof(const common::SpaceError& error) {
    return error.kind() == common::SpaceError::Kind::Io && error.io_error() &&
           error.io_error()->kind == common::IoErrorKind::UnexpectedEof;
}

// The 206 answer without its body: the file-answer headers, then
// Content-Range "bytes {first}-{last}/{size}" and Content-Length. The builder
// gets the file's own content type even with the octet-stream choice, so
// X-Content-Type keeps naming the file's type.
http::Response partial_response(const common::FileMeta& meta, std::uint64_t first,
                                std::uint64_t last, std::uint64_t size, bool octet_stream,
                                const std::optional<std::string>& hash) {
    http::Response response =
        file_response_builder(206, meta, meta.contentType, octet_stream, hash);
    response.headers.add("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
    response.headers.add("Content-Length", std::to_string(last - first + 1));
    return response;
}

// The 416 answer: the file-answer headers, Content-Range "bytes */{size}",
// Content-Length "0" and an empty body.
http::Response unsatisfiable_response(const common::FileMeta& meta, std::uint64_t size,
                                      bool octet_stream, const std::optional<std::string>& hash) {
    http::Response response =
        file_response_builder(416, meta, meta.contentType, octet_stream, hash);
    response.headers.add("Content-Range", fmt::format("bytes */{}", size));
    response.headers.add("Content-Length", "0");
    return response;
}

// The range step of a GET with a Range header. Answers nullopt when the
// whole file is to be served (several Range headers, a value outside the
// supported subset, an If-Range that does not match); else the 206 or 416
// answer, or the storage error to answer. Only the requested bytes are read,
// and no hash is computed: the ETag comes from the hash cache alone. A file
// whose size changes between the metadata read and the ranged read, or that
// ends early, is read once more with fresh metadata; if that fails again the
// answer is the Io error "file changed while reading byte range".
http::Task<std::optional<common::SpaceResult<http::Response>>> range_response(
    std::shared_ptr<const ServerState> state, std::string path, const http::Headers& headers,
    bool octet_stream) {
    using Outcome = std::optional<common::SpaceResult<http::Response>>;
    const auto ranges = headers.get_all("Range");
    if (ranges.size() != 1) co_return Outcome{};
    const std::string range_value(ranges.front());
    std::optional<std::string> if_range;
    if (auto value = headers.get("If-Range")) if_range = std::string(*value);
    auto if_range_view = [&]() -> std::optional<std::string_view> {
        if (if_range) return std::string_view(*if_range);
        return std::nullopt;
    };

    auto version = co_await resolve_version(state, path, Need::CachedHash);
    if (!version) co_return Outcome(std::unexpected(version.error()));

    for (int attempt = 1; attempt <= 2; ++attempt) {
        const FileMeta* meta = &version->meta;
        const std::optional<std::string>& hash = version->hash;
        if (meta->size < 0) co_return Outcome(std::unexpected(changed_while_reading()));
        const auto size = static_cast<std::uint64_t>(meta->size);
        const byte_range::ParsedRange parsed = byte_range::parse_range_header(range_value, size);
        if (parsed.kind == byte_range::ParsedRange::Kind::NoRange) co_return Outcome{};
        if (!byte_range::if_range_matches(if_range_view(), *meta, hash)) co_return Outcome{};
        if (parsed.kind == byte_range::ParsedRange::Kind::Unsatisfiable) {
            co_return Outcome(unsatisfiable_response(*meta, size, octet_stream, hash));
        }

        const std::uint64_t length = parsed.last - parsed.first + 1;
        if (length > kServeInMemory) {
            // A large range streams from one opened version of the file.
            auto open = [space = state->space, path] { return space->open_read(path); };
            auto reader = joined(co_await async::run_blocking(std::move(open)));
            if (!reader) co_return Outcome(std::unexpected(reader.error()));
            const common::FileMeta& now = (*reader)->meta();
            if (now.size != meta->size) {
                if (attempt == 2) break;
                version = Version{now, state->fs_guard->cached_hash(path, now), {}, nullptr};
                continue;
            }
            const auto read_hash = state->fs_guard->cached_hash(path, now);
            if (!byte_range::if_range_matches(if_range_view(), now, read_hash)) co_return Outcome{};
            http::Response response =
                partial_response(now, parsed.first, parsed.last, size, octet_stream, read_hash);
            stream_file(response, std::shared_ptr<common::FileReader>(std::move(*reader)),
                        parsed.first, parsed.last + 1);
            co_return Outcome(std::move(response));
        }
        auto read_range = [space = state->space, path, first = parsed.first, length] {
            return space->read_file_range(path, first, length);
        };
        auto read = joined(co_await async::run_blocking(std::move(read_range)));

        // The file shrank below the range, or its size moved: one more
        // attempt with fresh metadata, then give up.
        const bool changed = read ? read->meta.size != meta->size : is_unexpected_eof(read.error());
        if (changed) {
            if (attempt == 2) break;
            auto again = [space = state->space, guard = state->fs_guard,
                          path]() -> common::SpaceResult<Version> {
                auto meta = space->get_file_meta(path);
                if (!meta) return std::unexpected(std::move(meta.error()));
                auto hash = guard->cached_hash(path, *meta);
                return Version{std::move(*meta), std::move(hash), {}, nullptr};
            };
            version = joined(co_await async::run_blocking(std::move(again)));
            if (!version) co_return Outcome(std::unexpected(version.error()));
            continue;
        }
        if (!read) co_return Outcome(std::unexpected(read.error()));
        if (read->data.size() != length)
            co_return Outcome(std::unexpected(changed_while_reading()));

        const auto read_hash = state->fs_guard->cached_hash(path, read->meta);
        if (!byte_range::if_range_matches(if_range_view(), read->meta, read_hash))
            co_return Outcome{};
        http::Response response =
            partial_response(read->meta, parsed.first, parsed.last, size, octet_stream, read_hash);
        response.body = std::move(read->data);
        co_return Outcome(std::move(response));
    }
    co_return Outcome(std::unexpected(changed_while_reading()));
}

}  // namespace

// One straight line: the path, then metadata and hash, then the decision
// between metadata only, 304, a range and the whole file, then the answer.
http::Task<http::Response> handle_fs_get(StateHandle state, http::Request& request) {
    auto path = path_param(request);
    if (!path) co_return missing_path(request);
    const http::Headers& headers = request.headers;

    // 1. Metadata only.
    if (auto get_meta = headers.get("X-Get-Meta")) {
        const bool cheap =
            is_safe_header_value(*get_meta) && common::ascii::iequals(*get_meta, "cheap");
        auto version = co_await resolve_version(state, *path, cheap ? Need::Meta : Need::Hash);
        if (!version) co_return space_error_response(std::move(version.error()));
        co_return meta_only_response(version->meta, version->hash);
    }

    // 2. Not modified: only the exact date text this server writes matches.
    if (auto since = text_header(headers, "If-Modified-Since")) {
        const std::string wanted(*since);
        if (auto version = co_await resolve_version(state, *path, Need::Meta)) {
            std::string date = http_date(version->meta.lastModified);
            if (!date.empty() && date == wanted) {
                http::Response response;
                response.status = 304;
                response.headers.add("Last-Modified", date);
                response.headers.add("Vary", "Accept");
                co_return response;
            }
        }
    }

    // 3. and 4. The octet-stream choice, then a byte range.
    const bool octet_stream = wants_octet_stream(headers);
    if (headers.contains("Range")) {
        auto ranged = co_await range_response(state, *path, headers, octet_stream);
        if (ranged) {
            if (!*ranged) co_return space_error_response(std::move(ranged->error()));
            co_return std::move(**ranged);
        }
    }

    // 5. The whole file, with the hash of exactly the bytes served.
    auto opened = co_await resolve_version(state, *path, Need::Content);
    if (!opened) co_return space_error_response(std::move(opened.error()));
    const FileMeta& meta = opened->meta;
    http::Response response =
        file_response_builder(200, meta,
                              octet_stream ? std::string_view("application/octet-stream")
                                           : std::string_view(meta.contentType),
                              octet_stream, opened->hash);
    response.headers.add("Content-Length", std::to_string(meta.size));
    if (opened->reader) {
        stream_file(response, std::move(opened->reader), 0, static_cast<std::uint64_t>(meta.size));
    } else {
        response.body = std::move(opened->data);
    }
    co_return response;
}

http::Task<http::Response> handle_fs_head(StateHandle state, http::Request& request) {
    auto path = path_param(request);
    if (!path) co_return missing_path(request);
    const bool octet_stream = wants_octet_stream(request.headers);
    auto version = co_await resolve_version(state, *path, Need::CachedHash);
    if (!version) co_return space_error_response(std::move(version.error()));
    const FileMeta* meta = &version->meta;
    const auto& hash = version->hash;
    http::Response response =
        file_response_builder(200, *meta,
                              octet_stream ? std::string_view("application/octet-stream")
                                           : std::string_view(meta->contentType),
                              octet_stream, hash);
    response.headers.add("Content-Length", std::to_string(meta->size));
    co_return response;
}

namespace {

struct Stored {
    FileMeta meta;
    std::string hash;
};
using WriteOutcome = std::variant<Stored, PreconditionFailed, common::SpaceError>;

// A PUT body on its way to storage. A body up to kStreamThreshold is kept in
// memory and written by write_file; a larger one goes to the storage's
// streaming write (open_write) piece by piece, hashed as it goes. Nothing
// touches the disk before the preconditions passed: the streaming write is
// opened only after a check under the write locks, and a refused body is read
// to its end and dropped.
//
// While earlier pieces are hashed and written, the next one is read from the
// connection: the body's transfer, its hash and its write overlap. Each piece
// gets a hash job and a write job; hash jobs run one after another in the
// order of the pieces, and so do write jobs (one strand of the blocking pool
// each), so neither waits for the request task between two pieces. At most
// kPiecesInFlight pieces wait or run, plus the one being read.
class BodySink {
  public:
    BodySink(StateHandle state, std::string path, std::optional<std::string> if_match,
             std::optional<std::string> if_none_match)
        : state_(std::move(state)),
          path_(std::move(path)),
          if_match_(std::move(if_match)),
          if_none_match_(std::move(if_none_match)) {}

    // Where the next bytes of the body go: the free part of the piece being
    // read (the buffers of pieces written are used again).
    std::span<char> room() {
        if (!buffer_) {
            if (spares_.empty()) {
                buffer_ = std::make_shared<std::string>();
            } else {
                buffer_ = std::move(spares_.back());
                spares_.pop_back();
            }
        }
        if (buffer_->size() != kStreamChunk)
            common::fill_uninitialized(*buffer_, kStreamChunk,
                                       [](char*, std::size_t n) { return n; });
        return {buffer_->data() + used_, kStreamChunk - used_};
    }

    // Takes the `n` bytes just written to room(); starts or feeds the
    // streaming write once the body is large. An error spoils the write.
    http::Task<common::SpaceResult<void>> filled(std::size_t n) {
        used_ += n;
        if (refused_) used_ = 0;
        if (used_ < (writer_ ? kStreamChunk : kStreamThreshold))
            co_return common::SpaceResult<void>{};
        co_return co_await flush();
    }

    // Drops an unfinished streaming write (on the blocking pool, as it touches
    // the disk) once the piece in flight is done with it.
    http::Task<void> abandon() {
        co_await settle();
        if (!writer_) co_return;
        auto drop = [writer = std::move(writer_)]() mutable { writer.reset(); };
        co_await async::run_blocking(std::move(drop));
    }

    // The locked job: preconditions (again, for a streamed body: the file may
    // have changed while the body arrived), then the write, the records and
    // the history notice.
    http::Task<WriteOutcome> finish(FileMeta header_meta, Attribution who) {
        if (refused_) co_return std::move(*refused_);
        if (auto settled = co_await settle(); !settled) {
            co_await abandon();
            co_return std::move(settled.error());
        }
        if (buffer_) buffer_->resize(used_);
        auto job =
            [state = state_, path = path_, buffer = std::move(buffer_), writer = std::move(writer_),
             hasher = std::move(hasher_), meta = std::move(header_meta), if_match = if_match_,
             if_none_match = if_none_match_, who = std::move(who)]() mutable -> WriteOutcome {
            static const std::string kEmpty;
            WriteOutcome outcome =
                write_locked(*state, path, buffer ? *buffer : kEmpty, writer.get(), hasher.get(),
                             meta, if_match, if_none_match, who);
            // An uncommitted streaming write is gone before the answer is sent.
            writer.reset();
            return outcome;
        };
        auto result = co_await async::run_blocking(std::move(job));
        if (!result) co_return async::blocking_join_error(result.error());
        co_return std::move(*result);
    }

  private:
    static WriteOutcome write_locked(const ServerState& state, const std::string& path,
                                     const std::string& buffer, common::FileWriter* writer,
                                     common::Sha256Hasher* hasher, const FileMeta& meta,
                                     const std::optional<std::string>& if_match,
                                     const std::optional<std::string>& if_none_match,
                                     const Attribution& who) {
        auto lock = state.fs_guard->lock_for_write(path);

        auto outcome =
            evaluate_preconditions(*state.space, *state.fs_guard, path, if_match, if_none_match);
        if (auto* error = std::get_if<common::SpaceError>(&outcome)) return std::move(*error);
        if (auto* failed = std::get_if<PreconditionFailed>(&outcome)) return std::move(*failed);

        std::string hash;
        common::SpaceResult<FileMeta> stored;
        if (writer) {
            if (!buffer.empty()) {
                hasher->update(buffer);
                if (auto appended = writer->append(buffer); !appended) return appended.error();
            }
            hash = hasher->finish_hex();
            stored = writer->commit(meta);
        } else {
            hash = common::sha256_hex(buffer);
            stored = state.space->write_file(path, buffer, meta);
        }
        if (!stored) return stored.error();

        state.fs_guard->record(path, *stored, hash);
        state.fs_guard->record_expected_write_with_meta(
            path, hash, who.actor, who.client_id, who.source, stored->size, stored->lastModified);
        notify_saved(state);
        return Stored{std::move(*stored), std::move(hash)};
    }

    // Opens the streaming write once the preconditions pass under the write
    // locks; a refusal is kept for the answer and the rest of the body dropped.
    http::Task<common::SpaceResult<void>> start() {
        auto executor = co_await boost::asio::this_coro::executor;
        async::BlockingPool* pool = async::blocking_pool_of(executor);
        if (pool == nullptr)
            co_return std::unexpected(async::blocking_join_error(async::BlockingError::no_pool()));
        using Started = std::variant<std::shared_ptr<common::FileWriter>, PreconditionFailed,
                                     common::SpaceError>;
        auto begin = [state = state_, path = path_, if_match = if_match_,
                      if_none_match = if_none_match_]() -> Started {
            auto lock = state->fs_guard->lock_for_write(path);
            auto outcome = evaluate_preconditions(*state->space, *state->fs_guard, path, if_match,
                                                  if_none_match);
            if (auto* error = std::get_if<common::SpaceError>(&outcome)) return std::move(*error);
            if (auto* failed = std::get_if<PreconditionFailed>(&outcome)) return std::move(*failed);
            auto writer = state->space->open_write(path);
            if (!writer) return std::move(writer.error());
            return std::shared_ptr<common::FileWriter>(std::move(*writer));
        };
        auto begun = co_await async::run_blocking(std::move(begin));
        if (!begun) co_return std::unexpected(async::blocking_join_error(begun.error()));
        if (auto* error = std::get_if<common::SpaceError>(&*begun))
            co_return std::unexpected(std::move(*error));
        if (auto* failed = std::get_if<PreconditionFailed>(&*begun)) {
            refused_ = std::move(*failed);
            used_ = 0;
            co_return common::SpaceResult<void>{};
        }
        writer_ = std::get<std::shared_ptr<common::FileWriter>>(std::move(*begun));
        hasher_ = std::make_shared<common::Sha256Hasher>();
        hash_strand_.emplace(boost::asio::make_strand(pool->executor()));
        write_strand_.emplace(boost::asio::make_strand(pool->executor()));
        co_return common::SpaceResult<void>{};
    }

    // The hash and write jobs of one piece; each drops its handles (writer,
    // hasher, piece) before it completes, so the sink holds the only ones
    // whenever the request task runs.
    struct InFlight {
        std::shared_ptr<std::string> chunk;
        async::StartedJob<common::SpaceResult<void>> written;
        async::StartedJob<void> hashed;
    };
    using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

    // Waits until the oldest piece in flight is hashed and written and keeps
    // its buffer for reuse; its error spoils the write.
    http::Task<common::SpaceResult<void>> settle_oldest() {
        InFlight& oldest = in_flight_.front();
        auto written = co_await oldest.written.result();
        auto hashed = co_await oldest.hashed.result();
        spares_.push_back(std::move(oldest.chunk));
        in_flight_.pop_front();
        if (!written) co_return std::unexpected(async::blocking_join_error(written.error()));
        if (!hashed) co_return std::unexpected(async::blocking_join_error(hashed.error()));
        co_return std::move(*written);
    }

    // Waits for every piece in flight; the first error wins.
    http::Task<common::SpaceResult<void>> settle() {
        common::SpaceResult<void> outcome;
        while (!in_flight_.empty()) {
            auto settled = co_await settle_oldest();
            if (outcome && !settled) outcome = std::move(settled);
        }
        co_return outcome;
    }

    http::Task<common::SpaceResult<void>> flush() {
        if (!writer_) {
            if (auto started = co_await start(); !started) co_return started;
            if (refused_) co_return common::SpaceResult<void>{};
        }
        if (in_flight_.size() >= kPiecesInFlight) {
            if (auto settled = co_await settle_oldest(); !settled) co_return settled;
        }
        auto chunk = std::move(buffer_);
        chunk->resize(std::exchange(used_, 0));
        auto write = [writer = writer_, chunk]() mutable {
            auto appended = writer->append(*chunk);
            writer.reset();
            chunk.reset();
            return appended;
        };
        auto hash = [hasher = hasher_, chunk]() mutable {
            hasher->update(*chunk);
            hasher.reset();
            chunk.reset();
        };
        auto written = async::start_blocking_on(*write_strand_, std::move(write));
        auto hashed = async::start_blocking_on(*hash_strand_, std::move(hash));
        in_flight_.push_back(InFlight{std::move(chunk), std::move(written), std::move(hashed)});
        co_return common::SpaceResult<void>{};
    }

    StateHandle state_;
    std::string path_;
    std::optional<std::string> if_match_;
    std::optional<std::string> if_none_match_;
    std::shared_ptr<std::string> buffer_;               // the piece being read
    std::size_t used_ = 0;                              // its bytes read so far
    std::vector<std::shared_ptr<std::string>> spares_;  // buffers of pieces written
    std::deque<InFlight> in_flight_;                    // oldest first
    std::optional<Strand> hash_strand_;
    std::optional<Strand> write_strand_;
    std::shared_ptr<common::FileWriter> writer_;
    std::shared_ptr<common::Sha256Hasher> hasher_;
    std::optional<PreconditionFailed> refused_;
};

}  // namespace

http::Task<http::Response> handle_fs_put(StateHandle state, http::Request& request) {
    auto path = path_param(request);
    if (!path) co_return missing_path(request);
    const auto* actor = request.extensions.get<server::auth::Actor>();
    if (!actor) co_return missing_actor();
    const http::Headers& headers = request.headers;

    FileMeta header_meta = file_meta_from_headers(headers, *path);
    auto if_match = precondition_header(headers, "If-Match");
    auto if_none_match = precondition_header(headers, "If-None-Match");
    Attribution who{*actor, client_id_header(headers), source_header(headers)};

    auto write_failed = [](common::SpaceError error) {
        spdlog::error("write failed: {}", error.message());
        return space_error_response(std::move(error));
    };

    BodySink sink(state, *path, std::move(if_match), std::move(if_none_match));
    if (request.body_reader) {
        for (;;) {
            const std::span<char> room = sink.room();
            auto got = co_await request.body_reader->read_into(room);
            if (!got) {
                co_await sink.abandon();
                co_return http::body_error_response(got.error());
            }
            if (*got == 0) break;
            if (auto added = co_await sink.filled(*got); !added) {
                co_await sink.abandon();
                co_return write_failed(std::move(added.error()));
            }
        }
    }

    auto outcome = co_await sink.finish(std::move(header_meta), std::move(who));
    if (auto* failed = std::get_if<PreconditionFailed>(&outcome))
        co_return precondition_failed_response(failed->current);
    if (auto* error = std::get_if<common::SpaceError>(&outcome))
        co_return write_failed(std::move(*error));
    auto& stored = std::get<Stored>(outcome);
    http::Response response;
    set_file_meta_headers(response, stored.meta);
    response.headers.add("Cache-Control", "no-store");
    response.headers.add("ETag", common::etag_for_hash(stored.hash));
    response.body = "OK";
    co_return response;
}

http::Task<http::Response> handle_fs_delete(StateHandle state, http::Request& request) {
    auto path = path_param(request);
    if (!path) co_return missing_path(request);
    const auto* actor = request.extensions.get<server::auth::Actor>();
    if (!actor) co_return missing_actor();
    auto if_match = precondition_header(request.headers, "If-Match");
    Attribution who{*actor, client_id_header(request.headers), source_header(request.headers)};

    using DeleteOutcome = std::variant<std::monostate, PreconditionFailed, common::SpaceError>;
    auto job = [state, path = *path, if_match = std::move(if_match),
                who = std::move(who)]() -> DeleteOutcome {
        auto lock = state->fs_guard->lock_for_write(path);

        auto outcome =
            evaluate_preconditions(*state->space, *state->fs_guard, path, if_match, std::nullopt);
        if (auto* error = std::get_if<common::SpaceError>(&outcome)) return std::move(*error);
        if (auto* failed = std::get_if<PreconditionFailed>(&outcome)) return std::move(*failed);

        auto prior_hash = state->fs_guard->hash_for(*state->space, path);
        auto prior_meta = state->space->get_file_meta(path);
        if (auto deleted = state->space->delete_file(path); !deleted) return deleted.error();
        state->fs_guard->forget(path);
        if (prior_hash) {
            std::optional<std::int64_t> size;
            std::optional<std::int64_t> modified;
            if (prior_meta) {
                size = prior_meta->size;
                modified = prior_meta->lastModified;
            }
            state->fs_guard->record_expected_write_at(path, *prior_hash, who.actor, who.client_id,
                                                      who.source, size, modified,
                                                      state->fs_guard->now());
        }
        notify_saved(*state);
        return std::monostate{};
    };
    auto result = co_await async::run_blocking(std::move(job));
    if (!result) co_return space_error_response(async::blocking_join_error(result.error()));
    if (auto* failed = std::get_if<PreconditionFailed>(&*result))
        co_return precondition_failed_response(failed->current);
    if (auto* error = std::get_if<common::SpaceError>(&*result))
        co_return space_error_response(std::move(*error));
    http::Response response;
    response.body = "OK";
    co_return response;
}

// ---- Reconcile ---------------------------------------------------------------

namespace {

http::Response plain_refusal(int status, std::string message) {
    http::Response response;
    response.status = status;
    response.headers.add("Content-Type", "text/plain");
    response.headers.add("Cache-Control", "no-store");
    response.body = std::move(message);
    return response;
}

common::ReconcileRevision revision_of(const std::string& hash, const FileMeta& meta) {
    return common::ReconcileRevision{"sha256", hash, meta.size, meta.lastModified};
}

bool is_not_found(const SpaceError& error) { return error.kind() == SpaceError::Kind::NotFound; }

struct BadRequest {
    std::string message;
};
struct TooLarge {
    std::string message;
};
using ReconcileOutcome = std::variant<common::ReconcileResponse, BadRequest, TooLarge,
                                      ReconcileConflict, common::SpaceError>;

}  // namespace

http::Response reconcile_response(const common::ReconcileResponse& response) {
    http::Response answer;
    answer.headers.add("Content-Type", "application/json");
    add_if_safe(answer, "ETag", common::etag_for_hash(response.revision.hash));
    answer.headers.add("Cache-Control", "no-store");
    answer.body = common::reconcile_response_to_json_text(response);
    return answer;
}

http::Response bad_request(std::string message) { return plain_refusal(400, std::move(message)); }
http::Response too_large(std::string message) { return plain_refusal(413, std::move(message)); }
http::Response reconcile_conflict(std::string message) {
    return plain_refusal(409, std::move(message));
}

common::SpaceResult<std::pair<FileMeta, common::ReconcileRevision>> write_and_record(
    const ServerState& state, const std::string& path, std::string_view bytes,
    const std::string& hash, const Attribution& who) {
    auto stored = state.space->write_file(path, bytes, std::nullopt);
    if (!stored) return std::unexpected(stored.error());
    state.fs_guard->record(path, *stored, hash);
    state.fs_guard->record_expected_write_with_meta(path, hash, who.actor, who.client_id,
                                                    who.source, stored->size, stored->lastModified);
    auto revision = revision_of(hash, *stored);
    return std::pair{std::move(*stored), std::move(revision)};
}

std::variant<common::ReconcileResponse, ReconcileConflict, common::SpaceError> reconcile_locked(
    const ServerState& state, const std::string& path, const common::ReconcileRequest& request,
    const Attribution& who) {
    using Result = std::variant<common::ReconcileResponse, ReconcileConflict, common::SpaceError>;
    auto store_proposal = [&]() -> Result {
        auto written =
            write_and_record(state, path, request.proposedText, request.proposedHash, who);
        if (!written) return written.error();
        return common::ReconcileResponse::applied(std::move(written->second), request.proposedText);
    };

    auto current = state.space->read_file(path);
    for (int pass = 1; pass <= kReconcilePasses; ++pass) {
        if (pass > 1) current = state.space->read_file(path);
        if (!current) {
            if (is_not_found(current.error())) return store_proposal();
            return current.error();
        }
        const std::string current_hash = common::sha256_hex(current->data);
        if (current_hash == request.proposedHash) {
            state.fs_guard->record(path, current->meta, current_hash);
            return common::ReconcileResponse::applied(revision_of(current_hash, current->meta),
                                                      request.proposedText);
        }
        if (current_hash == request.baseHash) return store_proposal();
        if (!common::unicode::is_valid_utf8(current->data))
            return ReconcileConflict{"Current file is not valid UTF-8"};
        if (current->data.size() > kReconcileTextLimit) {
            return ReconcileConflict{"Current file exceeds the reconciliation size limit"};
        }
        if (merge::markers::contains_conflict_markers(current->data)) {
            return ReconcileConflict{"Current file already contains TW conflict markers"};
        }
        merge::MergeOutcome outcome = merge::diff3::merge(request.baseText, request.proposedText,
                                                          current->data, state.merge_work_units);
        // A merge whose diffs the work budget cut short would store conflict
        // blocks spanning far more than the real disagreement (a whole page
        // duplicated inside markers): like too many blocks, it is refused and
        // nothing is written.
        if (!outcome.clean() && (outcome.hunks > kMaxConflictHunks || outcome.budget_ran_out)) {
            return ReconcileConflict{"Too many conflicting hunks"};
        }

        // The merged text is stored only if the file still holds what the
        // merge started from; a writer that bypasses the path lock (another
        // program) makes the merge start over from a fresh read.
        auto again = state.space->read_file(path);
        if (!again) {
            if (!is_not_found(again.error())) return again.error();
            if (pass < kReconcilePasses) continue;
            return store_proposal();
        }
        const std::string again_hash = common::sha256_hex(again->data);
        if (again_hash == current_hash) {
            const std::string merged_hash = common::sha256_hex(outcome.text);
            auto written = write_and_record(state, path, outcome.text, merged_hash, who);
            if (!written) return written.error();
            if (outcome.clean())
                return common::ReconcileResponse::merged(std::move(written->second),
                                                         std::move(outcome.text));
            return common::ReconcileResponse::conflicted(std::move(written->second),
                                                         std::move(outcome.text));
        }
        if (pass == kReconcilePasses)
            return common::ReconcileResponse::retry(revision_of(again_hash, again->meta));
        current = std::move(again);
    }
    return common::ReconcileResponse::retry({});  // not reached: the last pass always answers
}

http::Task<http::Response> handle_fs_reconcile(StateHandle state, http::Request& request) {
    auto path = path_param(request);
    if (!path) co_return missing_path(request);
    const auto* actor = request.extensions.get<server::auth::Actor>();
    if (!actor) co_return missing_actor();
    Attribution who{*actor, client_id_header(request.headers), source_header(request.headers)};
    auto body = co_await request.read_body();
    if (!body) co_return http::body_error_response(body.error());

    auto job = [state, path = *path, who = std::move(who),
                body = std::move(*body)]() -> ReconcileOutcome {
        // Validation takes no lock.
        auto parsed = common::parse_reconcile_request(body);
        if (!parsed) return BadRequest{"Malformed JSON body"};
        const common::ReconcileRequest& req = *parsed;
        if (common::sha256_hex(req.baseText) != req.baseHash) {
            return BadRequest{"baseHash does not match sha256(baseText)"};
        }
        if (common::sha256_hex(req.proposedText) != req.proposedHash) {
            return BadRequest{"proposedHash does not match sha256(proposedText)"};
        }
        const std::size_t larger = std::max(req.baseText.size(), req.proposedText.size());
        if (larger > kReconcileTextLimit)
            return TooLarge{"Text exceeds the reconciliation size limit"};
        if (!common::space::is_merge_eligible(path, larger)) {
            return ReconcileConflict{"Path is not eligible for reconciliation"};
        }
        if (merge::markers::contains_conflict_markers(req.baseText) ||
            merge::markers::contains_conflict_markers(req.proposedText)) {
            return ReconcileConflict{"Input already contains TW conflict markers"};
        }

        auto lock = state->fs_guard->lock_for_write(path);
        auto locked = reconcile_locked(*state, path, req, who);
        if (!std::holds_alternative<common::SpaceError>(locked)) notify_saved(*state);
        return std::visit([](auto&& value) -> ReconcileOutcome { return std::move(value); },
                          std::move(locked));
    };
    auto result = co_await async::run_blocking(std::move(job));
    if (!result) co_return space_error_response(async::blocking_join_error(result.error()));

    if (auto* response = std::get_if<common::ReconcileResponse>(&*result))
        co_return reconcile_response(*response);
    if (auto* bad = std::get_if<BadRequest>(&*result))
        co_return bad_request(std::move(bad->message));
    if (auto* large = std::get_if<TooLarge>(&*result))
        co_return too_large(std::move(large->message));
    if (auto* conflict = std::get_if<ReconcileConflict>(&*result))
        co_return reconcile_conflict(std::move(conflict->message));
    auto& error = std::get<common::SpaceError>(*result);
    if (is_not_found(error)) co_return reconcile_conflict("File vanished during reconciliation");
    co_return space_error_response(std::move(error));
}

}  // namespace tw::server::handlers::fs
