#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "server-common/ascii.hpp"
#include "server-common/json_writer.hpp"
#include "server-common/revision.hpp"
#include "server/async/blocking.hpp"
#include "server/fs_guard.hpp"
#include "server/handlers/byte_range.hpp"
#include "server/handlers/fs.hpp"
#include "server/handlers/fs_internal.hpp"
#include "server/handlers/handlers.hpp"

namespace tw::server::handlers::fs {

namespace {

using common::FileMeta;

using detail::add_if_safe;
using detail::missing_path;
using detail::path_param;
using http::is_safe_header_value;
using http::text_header;

template <class T>
common::SpaceResult<T> joined(std::expected<common::SpaceResult<T>, async::BlockingError> result) {
    if (!result) return std::unexpected(async::blocking_join_error(result.error()));
    return std::move(*result);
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

// The version of the file that a read answers when the storage has what is
// needed without waiting and the cache holds the hash (a small cached file,
// or metadata): on the I/O thread, with no coroutine around it. Nullopt
// sends the read to the blocking pool (version_on_pool).
std::optional<Version> version_now(const ServerState& state, const std::string& path, Need need) {
    if (need == Need::Content) {
        if (auto file = state.space->read_file_now(path, kReadNowLimit)) {
            if (auto hash = state.fs_guard->cached_hash(path, file->meta))
                return Version{std::move(file->meta), std::move(*hash), std::move(file->data),
                               nullptr};
        }
        return std::nullopt;
    }
    if (auto meta = state.space->get_file_meta_now(path)) {
        Version version{std::move(*meta), std::nullopt, {}, nullptr};
        if (need == Need::Meta) return version;
        version.hash = state.fs_guard->cached_hash(path, version.meta);
        if (version.hash || need == Need::CachedHash) return version;
    }
    return std::nullopt;
}

// The version of the file on the blocking pool, in one step. A failure to
// compute the hash for Need::Hash only loses the hash.
http::Task<common::SpaceResult<Version>> version_on_pool(StateHandle state, std::string path,
                                                         Need need) {
    if (need == Need::Content) co_return co_await open_whole(std::move(state), std::move(path));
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

// The version of the file that a read answers: version_now, else
// version_on_pool.
http::Task<common::SpaceResult<Version>> resolve_version(StateHandle state, std::string path,
                                                         Need need) {
    if (auto now = version_now(*state, path, need)) co_return std::move(*now);
    co_return co_await version_on_pool(std::move(state), std::move(path), need);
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

// The version of `length` bytes from `first`, in one step on the blocking
// pool: the metadata they were read with, the hash the cache holds for it,
// and the bytes (a range up to kServeInMemory) or the reader a larger range
// streams from. A range past the end is an unexpected end of file, or fewer
// bytes than asked for.
http::Task<common::SpaceResult<Version>> read_range(StateHandle state, std::string path,
                                                    std::uint64_t first, std::uint64_t length) {
    auto job = [space = state->space, guard = state->fs_guard, path = std::move(path), first,
                length]() -> common::SpaceResult<Version> {
        if (length > kServeInMemory) {
            auto reader = space->open_read(path);
            if (!reader) return std::unexpected(std::move(reader.error()));
            FileMeta meta = (*reader)->meta();
            auto hash = guard->cached_hash(path, meta);
            return Version{std::move(meta), std::move(hash), {}, std::move(*reader)};
        }
        auto read = space->read_file_range(path, first, length);
        if (!read) return std::unexpected(std::move(read.error()));
        auto hash = guard->cached_hash(path, read->meta);
        return Version{std::move(read->meta), std::move(hash), std::move(read->data), nullptr};
    };
    co_return joined(co_await async::run_blocking(std::move(job)));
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

        auto read = co_await read_range(state, path, parsed.first, parsed.last - parsed.first + 1);
        if (!read && !is_unexpected_eof(read.error()))
            co_return Outcome(std::unexpected(read.error()));
        // The file shrank below the range, or its size moved: one more
        // attempt with the version just read, then give up.
        if (!read || read->meta.size != meta->size) {
            if (attempt == 2) break;
            if (read) {
                version = std::move(read);
            } else {
                version = co_await resolve_version(state, path, Need::CachedHash);
                if (!version) co_return Outcome(std::unexpected(version.error()));
            }
            continue;
        }
        if (!read->reader && read->data.size() != parsed.last - parsed.first + 1)
            co_return Outcome(std::unexpected(changed_while_reading()));
        if (!byte_range::if_range_matches(if_range_view(), read->meta, read->hash))
            co_return Outcome{};
        http::Response response =
            partial_response(read->meta, parsed.first, parsed.last, size, octet_stream, read->hash);
        if (read->reader) {
            stream_file(response, std::move(read->reader), parsed.first, parsed.last + 1);
        } else {
            response.body = std::move(read->data);
        }
        co_return Outcome(std::move(response));
    }
    co_return Outcome(std::unexpected(changed_while_reading()));
}

// The 304 answer when `wanted` is exactly the date text this server writes
// for the file's last modification; nothing otherwise.
std::optional<http::Response> not_modified(const FileMeta& meta, std::string_view wanted) {
    std::string date = http_date(meta.lastModified);
    if (date.empty() || date != wanted) return std::nullopt;
    http::Response response;
    response.status = 304;
    response.headers.add("Last-Modified", std::move(date));
    response.headers.add("Vary", "Accept");
    return response;
}

// The 200 answer with the whole file of `opened`, under the hash of exactly
// its bytes.
http::Response whole_file_response(Version opened, bool octet_stream) {
    const FileMeta& meta = opened.meta;
    http::Response response =
        file_response_builder(200, meta,
                              octet_stream ? std::string_view("application/octet-stream")
                                           : std::string_view(meta.contentType),
                              octet_stream, opened.hash);
    response.headers.add("Content-Length", std::to_string(meta.size));
    if (opened.reader) {
        stream_file(response, std::move(opened.reader), 0, static_cast<std::uint64_t>(meta.size));
    } else {
        response.body = std::move(opened.data);
    }
    return response;
}

// Steps 3 to 5 of a GET (see handle_fs_get): a byte range, else the whole
// file. `content_tried`: the storage could not give the whole file without
// waiting just now, so it is read on the pool at once.
http::Task<http::Response> get_range_or_whole(StateHandle state, std::string path,
                                              const http::Request& request, bool content_tried) {
    const http::Headers& headers = request.headers;
    // 3. and 4. The octet-stream choice, then a byte range.
    const bool octet_stream = wants_octet_stream(headers);
    if (headers.contains("Range")) {
        auto ranged = co_await range_response(state, path, headers, octet_stream);
        if (ranged) {
            if (!*ranged) co_return space_error_response(std::move(ranged->error()));
            co_return std::move(**ranged);
        }
    }

    // 5. The whole file, with the hash of exactly the bytes served; from the
    // I/O thread at once when it can be.
    common::SpaceResult<Version> opened = Version{};
    std::optional<Version> now;
    if (!content_tried) now = version_now(*state, path, Need::Content);
    if (now) {
        opened = std::move(*now);
    } else {
        opened = co_await version_on_pool(state, path, Need::Content);
    }
    if (!opened) co_return space_error_response(std::move(opened.error()));
    co_return whole_file_response(std::move(*opened), octet_stream);
}

// Steps 2 to 5 of a GET whose metadata for If-Modified-Since is read on the
// pool: 304 on the exact date, else the rest. A failure to read the metadata
// only skips the 304.
http::Task<http::Response> get_after_dated_meta(StateHandle state, std::string path,
                                                const http::Request& request,
                                                std::string_view wanted) {
    auto version = co_await version_on_pool(state, path, Need::Meta);
    if (version) {
        if (auto response = not_modified(version->meta, wanted)) co_return std::move(*response);
    }
    co_return co_await get_range_or_whole(std::move(state), std::move(path), request, false);
}

// Step 1 of a GET: the metadata and, unless "cheap" is asked for, the hash.
http::Task<http::Response> get_meta_only(StateHandle state, std::string path, bool cheap) {
    auto version = co_await resolve_version(state, path, cheap ? Need::Meta : Need::Hash);
    if (!version) co_return space_error_response(std::move(version.error()));
    co_return meta_only_response(version->meta, version->hash);
}

}  // namespace

// One straight line: the path, then metadata and hash, then the decision
// between metadata only, 304, a range and the whole file, then the answer.
// The steps run at the call for as long as the storage answers without
// waiting (a small cached file, a 304): such a GET has no coroutine of its
// own around it. The first step that has to wait goes on in a coroutine.
http::Task<http::Response> handle_fs_get(StateHandle state, http::Request& request) {
    auto path = path_param(request);
    if (!path) return ready(missing_path(request));
    const http::Headers& headers = request.headers;

    // 1. Metadata only.
    if (auto get_meta = headers.get("X-Get-Meta")) {
        const bool cheap =
            is_safe_header_value(*get_meta) && common::ascii::iequals(*get_meta, "cheap");
        return get_meta_only(std::move(state), std::move(*path), cheap);
    }

    // 2. Not modified: only the exact date text this server writes matches.
    // (The request, and so its headers, outlives this handler.)
    if (auto since = text_header(headers, "If-Modified-Since")) {
        auto now = version_now(*state, *path, Need::Meta);
        if (!now) return get_after_dated_meta(std::move(state), std::move(*path), request, *since);
        if (auto response = not_modified(now->meta, *since)) return ready(std::move(*response));
    }

    // 3. to 5. A byte range, else the whole file.
    if (headers.contains("Range"))
        return get_range_or_whole(std::move(state), std::move(*path), request, false);
    auto now = version_now(*state, *path, Need::Content);
    if (!now) return get_range_or_whole(std::move(state), std::move(*path), request, true);
    return ready(whole_file_response(std::move(*now), wants_octet_stream(headers)));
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
}  // namespace tw::server::handlers::fs
