#include "server/handlers/byte_range.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "server-common/ascii.hpp"
#include "server-common/revision.hpp"
#include "server/async/blocking.hpp"
#include "server/fs_guard.hpp"
#include "server/handlers/fs.hpp"
#include "server/handlers/handlers.hpp"

namespace tw::server::handlers::byte_range {

namespace {

// A non-empty run of '0'..'9' that fits 64 unsigned bits; anything else none.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

ParsedRange parse_range_header(std::optional<std::string_view> value, std::uint64_t size) {
    if (!value || !http::is_safe_header_value(*value)) return ParsedRange::none();

    const auto eq = value->find('=');
    if (eq != 5 || !common::ascii::iequals(value->substr(0, 5), "bytes"))
        return ParsedRange::none();
    const std::string_view set = value->substr(eq + 1);
    if (set.find(',') != std::string_view::npos) return ParsedRange::none();

    const auto dash = set.find('-');
    if (dash == std::string_view::npos) return ParsedRange::none();
    const std::string_view before = set.substr(0, dash);
    const std::string_view after = set.substr(dash + 1);
    if (after.find('-') != std::string_view::npos) return ParsedRange::none();

    if (!before.empty()) {
        const auto first = parse_number(before);
        if (!first) return ParsedRange::none();
        std::optional<std::uint64_t> last;
        if (!after.empty()) {
            last = parse_number(after);
            if (!last) return ParsedRange::none();
        }
        if (*first < size && (!last || *last >= *first)) {
            return ParsedRange::satisfiable(*first, last ? std::min(*last, size - 1) : size - 1);
        }
        return ParsedRange::unsatisfiable();
    }

    const auto suffix = parse_number(after);
    if (!suffix) return ParsedRange::none();
    if (size > 0 && *suffix > 0) {
        return ParsedRange::satisfiable(*suffix >= size ? 0 : size - *suffix, size - 1);
    }
    return ParsedRange::unsatisfiable();
}

bool if_range_matches(std::optional<std::string_view> value, const common::FileMeta& meta,
                      const std::optional<std::string>& hash) {
    if (!value) return true;
    if (!http::is_safe_header_value(*value)) return false;
    if (!value->empty() && value->front() == '"') {
        return hash && *value == common::etag_for_hash(*hash);
    }
    const std::string date = http_date(meta.lastModified);
    return !date.empty() && *value == date;
}

namespace {

common::SpaceError changed_while_reading() {
    return common::SpaceError::io(common::IoError::custom(common::IoErrorKind::Other,
                                                          "file changed while reading byte range"));
}

bool is_unexpected_eof(const common::SpaceError& error) {
    return error.kind() == common::SpaceError::Kind::Io && error.io_error() &&
           error.io_error()->kind == common::IoErrorKind::UnexpectedEof;
}

}  // namespace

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

    auto meta = co_await fs::get_file_meta(state, path);
    if (!meta) co_return Outcome(std::unexpected(meta.error()));

    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (meta->size < 0) co_return Outcome(std::unexpected(changed_while_reading()));
        const auto size = static_cast<std::uint64_t>(meta->size);
        const ParsedRange parsed = parse_range_header(range_value, size);
        if (parsed.kind == ParsedRange::Kind::NoRange) co_return Outcome{};
        const auto hash = state->fs_guard->cached_hash(path, *meta);
        if (!if_range_matches(if_range_view(), *meta, hash)) co_return Outcome{};
        if (parsed.kind == ParsedRange::Kind::Unsatisfiable) {
            co_return Outcome(unsatisfiable_response(*meta, size, octet_stream, hash));
        }

        const std::uint64_t length = parsed.last - parsed.first + 1;
        if (length > fs::kServeInMemory) {
            // A large range streams from one opened version of the file.
            auto open = [space = state->space, path] { return space->open_read(path); };
            auto opened = co_await async::run_blocking(std::move(open));
            common::SpaceResult<std::unique_ptr<common::FileReader>> reader =
                opened ? std::move(*opened)
                       : std::unexpected(async::blocking_join_error(opened.error()));
            if (!reader) co_return Outcome(std::unexpected(reader.error()));
            const common::FileMeta& now = (*reader)->meta();
            if (now.size != meta->size) {
                if (attempt == 2) break;
                meta = now;
                continue;
            }
            const auto read_hash = state->fs_guard->cached_hash(path, now);
            if (!if_range_matches(if_range_view(), now, read_hash)) co_return Outcome{};
            http::Response response =
                fs::file_response_builder(206, now, now.contentType, octet_stream, read_hash);
            response.headers.add("Content-Range",
                                 fmt::format("bytes {}-{}/{}", parsed.first, parsed.last, size));
            response.headers.add("Content-Length", std::to_string(length));
            fs::stream_file(response, std::shared_ptr<common::FileReader>(std::move(*reader)),
                            parsed.first, parsed.last + 1);
            co_return Outcome(std::move(response));
        }
        auto read_range = [space = state->space, path, first = parsed.first, length] {
            return space->read_file_range(path, first, length);
        };
        auto joined = co_await async::run_blocking(std::move(read_range));
        common::SpaceResult<common::FileData> read =
            joined ? std::move(*joined)
                   : std::unexpected(async::blocking_join_error(joined.error()));

        // The file shrank below the range, or its size moved: one more
        // attempt with fresh metadata, then give up.
        const bool changed = read ? read->meta.size != meta->size : is_unexpected_eof(read.error());
        if (changed) {
            if (attempt == 2) break;
            meta = co_await fs::get_file_meta(state, path);
            if (!meta) co_return Outcome(std::unexpected(meta.error()));
            continue;
        }
        if (!read) co_return Outcome(std::unexpected(read.error()));
        if (read->data.size() != length)
            co_return Outcome(std::unexpected(changed_while_reading()));

        const auto read_hash = state->fs_guard->cached_hash(path, read->meta);
        if (!if_range_matches(if_range_view(), read->meta, read_hash)) co_return Outcome{};
        co_return Outcome(partial_response(std::move(read->data), read->meta, parsed.first,
                                           parsed.last, size, octet_stream, read_hash));
    }
    co_return Outcome(std::unexpected(changed_while_reading()));
}

http::Response partial_response(std::string bytes, const common::FileMeta& meta,
                                std::uint64_t first, std::uint64_t last, std::uint64_t size,
                                bool octet_stream, const std::optional<std::string>& hash) {
    http::Response response =
        fs::file_response_builder(206, meta, meta.contentType, octet_stream, hash);
    response.headers.add("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
    response.headers.add("Content-Length", std::to_string(bytes.size()));
    response.body = std::move(bytes);
    return response;
}

http::Response unsatisfiable_response(const common::FileMeta& meta, std::uint64_t size,
                                      bool octet_stream, const std::optional<std::string>& hash) {
    http::Response response =
        fs::file_response_builder(416, meta, meta.contentType, octet_stream, hash);
    response.headers.add("Content-Range", fmt::format("bytes */{}", size));
    response.headers.add("Content-Length", "0");
    return response;
}

}  // namespace tw::server::handlers::byte_range
