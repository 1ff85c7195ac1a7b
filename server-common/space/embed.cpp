/*
 * Turns a folder on disk into a read-only space and stacks one space over another. One folder walk
 * serves both the timestamp, computed once at construction, and each later listing; lookups by
 * name ask the system again on every call, so only that timestamp is remembered. Reads by name
 * check that the name stays inside the root before joining it to the root path, then describe the
 * file through one shared metadata builder. The overlay holds nothing but its two layers: reads
 * try the upper one first, and changes look the name up before the upper layer may take them.
 */
#include "server-common/space/embed.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <unordered_set>

#include "server-common/fd.hpp"
#include "server-common/space/disk.hpp"
#include "server-common/unicode.hpp"

namespace tw::common::space {

namespace fs = std::filesystem;

namespace {

// __DATE__ is "Mmm dd yyyy" and __TIME__ "hh:mm:ss"; read as UTC.
constexpr int two_digits(const char* s) {
    // A leading space counts as zero because __DATE__ pads days below 10 that way: " 5" gives 5
    // and "17" gives 17.
    return (s[0] == ' ' ? 0 : s[0] - '0') * 10 + (s[1] - '0');
}

// Counts days from 1970-01-01 in the Gregorian calendar, using 400-year eras of 146097 days.
// Everything is integer arithmetic, so it can run at compile time.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the very end of a year; January and
    // February therefore belong to the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0. For 1970-01-01 the year is 1969, so era is 4, yoe 369,
    // doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0. For months after February the -3
    // is converted to unsigned and wraps, which still gives the right small number.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Picks the fields by fixed position: the day at 4, the two halves of the year at 7 and 9, and the
// hours, minutes and seconds at 0, 3 and 6 of the time. A month name that is not in the table
// would count as January.
constexpr std::int64_t compiled_at_millis(const char* date, const char* time) {
    constexpr const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    unsigned month = 1;
    for (unsigned i = 0; i < 12; ++i) {
        if (months[i * 3] == date[0] && months[i * 3 + 1] == date[1] &&
            months[i * 3 + 2] == date[2])
            month = i + 1;
    }
    const unsigned day = static_cast<unsigned>(two_digits(date + 4));
    // The first product is small enough for int: "2025" becomes 20 * 100 + 25.
    const std::int64_t year = two_digits(date + 7) * 100 + two_digits(date + 9);
    const std::int64_t seconds = days_from_civil(year, month, day) * 86400 +
                                 two_digits(time) * 3600 + two_digits(time + 3) * 60 +
                                 two_digits(time + 6);
    return seconds * 1000;
}

// The macros expand where this source is compiled, so the value changes only when this source is
// compiled again. The assertion stops a build whose clock stands at or before the epoch, keeping
// the fallback timestamp positive like the ones taken from files.
constexpr std::int64_t kBuildTimestamp = compiled_at_millis(__DATE__, __TIME__);
static_assert(kBuildTimestamp > 0);

// Milliseconds of a modification time; none before the epoch.
std::optional<std::int64_t> millis_of(const struct timespec& t) {
    if (t.tv_sec < 0) return std::nullopt;
    // Clamps before multiplying, since a larger second count could overflow the signed product.
    // The spare 1 leaves room for the up to 999 milliseconds added from tv_nsec.
    if (t.tv_sec > std::numeric_limits<std::int64_t>::max() / 1000 - 1)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool is_plug(std::string_view name) { return name.ends_with(".plug.js"); }

// Calls `visit(relative name, lstat)` for every entry below `folder` that is
// not a real folder, depth first in the order the system lists entries, and
// descends into real folders only (links to folders are not entered). The
// folder itself is opened with links followed. Unreadable entries are skipped.
template <class Visit>
void walk(const fs::path& folder, const std::string& prefix, Visit&& visit) {
    // The error_code overloads keep a folder that cannot be opened from throwing: its walk just
    // ends, and the recursive call returns to the parent, which goes on with its next entry.
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path& path = it->path();
        // lstat describes a link itself, so a link to a folder fails the S_ISDIR test below and is
        // visited as an entry. This is also what keeps link cycles from recursing forever.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        // Names grow from the prefix on the way down: below "a/", the entry "b.txt" is visited as
        // "a/b.txt".
        std::string name = prefix + unicode::to_valid_utf8_lossy(path.filename().native());
        if (S_ISDIR(st.st_mode)) {
            walk(path, name + "/", visit);
        } else {
            visit(std::move(name), st);
        }
    }
}

}  // namespace

std::int64_t build_timestamp_millis() { return kBuildTimestamp; }

std::optional<std::int64_t> newest_mtime_millis(const fs::path& folder) {
    std::optional<std::int64_t> newest;
    walk(folder, "", [&](std::string, const struct stat& st) {
        // Links arrive here described by themselves, so this test drops them along with sockets,
        // devices and the like.
        if (!S_ISREG(st.st_mode)) return;
        auto ms = millis_of(st.st_mtim);
        if (ms && (!newest || *ms > *newest)) newest = ms;
    });
    // A folder whose files are all dated exactly at the epoch counts as undated, which lets
    // create() fall back to the build timestamp.
    if (newest && *newest > 0) return newest;
    return std::nullopt;
}

SpaceResult<std::shared_ptr<ReadOnlyDirSpacePrimitives>> ReadOnlyDirSpacePrimitives::create(
    const fs::path& root) {
    std::error_code ec;
    // Must come before the walk, which silently finds nothing in a missing folder and would yield
    // the build timestamp instead of an error. A failure to examine the root also makes this false
    // and gives the same message.
    if (!fs::is_directory(root, ec)) {
        return std::unexpected(SpaceError::io(IoError::custom(
            IoErrorKind::NotFound, fmt::format("no such directory: {}", root.string()))));
    }
    const std::int64_t timestamp = newest_mtime_millis(root).value_or(build_timestamp_millis());
    // The constructor is private, which std::make_shared cannot reach, hence the plain new.
    return std::shared_ptr<ReadOnlyDirSpacePrimitives>(
        new ReadOnlyDirSpacePrimitives(root, timestamp));
}

FileMeta ReadOnlyDirSpacePrimitives::meta_for(std::string name, std::int64_t size,
                                              std::optional<std::int64_t> own_mtime) const {
    FileMeta meta;
    meta.contentType = lookup_content_type(name);
    meta.created = timestamp_;
    // A plug without a usable time of its own, such as one dated before the epoch, takes the
    // shared timestamp. The name is moved away only after the content type and this test have read
    // it.
    meta.lastModified = is_plug(name) ? own_mtime.value_or(timestamp_) : timestamp_;
    meta.name = std::move(name);
    meta.size = size;
    meta.perm = "ro";
    return meta;
}

SpaceResult<std::vector<FileMeta>> ReadOnlyDirSpacePrimitives::fetch_file_list() {
    std::vector<FileMeta> out;
    walk(root_, "", [&](std::string name, const struct stat& st) {
        // Listed names use "/" as their only separator: "a\b" is listed as "a/b".
        for (char& c : name) {
            if (c == '\\') c = '/';
        }
        out.push_back(meta_for(std::move(name), st.st_size, millis_of(st.st_mtim)));
    });
    return out;
}

SpaceResult<FileMeta> ReadOnlyDirSpacePrimitives::get_file_meta(std::string_view name) {
    // Has to precede the join below: in std::filesystem, appending an absolute path with "/"
    // discards the left side, so the root would be dropped altogether.
    if (escapes_root(name)) return std::unexpected(SpaceError::path_outside_root());
    struct stat st {};
    // stat follows links, so the size and time of a link are those of its target here, while the
    // listing reports those of the link.
    if (::stat((root_ / name).c_str(), &st) != 0) return std::unexpected(SpaceError::not_found());
    return meta_for(std::string(name), st.st_size, millis_of(st.st_mtim));
}

SpaceResult<FileData> ReadOnlyDirSpacePrimitives::read_file(std::string_view name) {
    if (escapes_root(name)) return std::unexpected(SpaceError::path_outside_root());
    UniqueFd fd(::open((root_ / name).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(SpaceError::not_found());
    Bytes data;
    char buffer[65536];
    // Reads until end of file instead of relying on a size taken beforehand, so a file that grows
    // or shrinks meanwhile is still read to its current end.
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal can interrupt a read before any data arrives; the read is then repeated.
            // Other errors end the call, among them reading a folder, which can be opened but not
            // read.
            if (errno == EINTR) continue;
            return std::unexpected(SpaceError::not_found());
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    // Looks the name up a second time after the content is in hand, so a file removed in between
    // gives NotFound.
    auto meta = get_file_meta(name);
    if (!meta) return std::unexpected(meta.error());
    return FileData{std::move(data), std::move(*meta)};
}

SpaceResult<FileData> ReadOnlyDirSpacePrimitives::read_file_range(std::string_view name,
                                                                  std::uint64_t offset,
                                                                  std::uint64_t length) {
    if (escapes_root(name)) return std::unexpected(SpaceError::path_outside_root());
    UniqueFd fd(::open((root_ / name).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(SpaceError::not_found());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(SpaceError::io(IoError::from_errno(errno)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Comparing with size - offset avoids the sum offset + length, which could wrap around; the
    // first test keeps the subtraction from going below zero. With size 10 and offset 4, length 6
    // passes and 7 is refused; offset 10 with length 0 passes.
    if (offset > size || length > size - offset) return std::unexpected(range_read_error(name));

    auto data = read_exact_at(fd.get(), offset, length);
    if (!data) return std::unexpected(std::move(data.error()));
    auto meta = get_file_meta(name);
    if (!meta) return std::unexpected(meta.error());
    return FileData{std::move(*data), std::move(*meta)};
}

// The name is only echoed in the message, so even one that escapes the root gets ReadOnly, not
// PathOutsideRoot. The same goes for the other refusals below.
SpaceResult<FileMeta> ReadOnlyDirSpacePrimitives::write_file(std::string_view name,
                                                             std::string_view,
                                                             const std::optional<FileMeta>&) {
    return std::unexpected(
        SpaceError::read_only(fmt::format("Cannot write to read-only space: {}", name)));
}

SpaceResult<void> ReadOnlyDirSpacePrimitives::delete_file(std::string_view name) {
    return std::unexpected(
        SpaceError::read_only(fmt::format("Cannot delete from read-only space: {}", name)));
}

SpaceResult<std::unique_ptr<FileWriter>> ReadOnlyDirSpacePrimitives::open_write(
    std::string_view name) {
    return std::unexpected(
        SpaceError::read_only(fmt::format("Cannot write to read-only space: {}", name)));
}

SpaceResult<std::unique_ptr<FileReader>> ReadOnlyDirSpacePrimitives::open_read(
    std::string_view name) {
    if (escapes_root(name)) return std::unexpected(SpaceError::path_outside_root());
    UniqueFd fd(::open((root_ / name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(SpaceError::not_found());
    struct stat st {};
    // The size and time come from the open descriptor, so they describe the very file that the
    // reader will deliver even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(SpaceError::io(IoError::from_errno(errno)));
    // Opening a folder for reading succeeds, so it must be turned away explicitly here, before a
    // reader is built.
    if (S_ISDIR(st.st_mode)) return std::unexpected(SpaceError::not_found());
    return fd_file_reader(std::move(fd),
                          meta_for(std::string(name), st.st_size, millis_of(st.st_mtim)));
}

SpaceResult<std::vector<FileMeta>> FallthroughSpacePrimitives::fetch_file_list() {
    auto upper = primary_->fetch_file_list();
    if (!upper) return std::unexpected(upper.error());
    // Holds copies of the names, not views, because appending to the upper list below may
    // reallocate it and move its strings.
    std::unordered_set<std::string> names;
    names.reserve(upper->size());
    for (const auto& meta : *upper) names.insert(meta.name);

    auto lower = fallback_->fetch_file_list();
    if (!lower) return std::unexpected(lower.error());
    for (auto& meta : *lower) {
        // Upper [a, b] over lower [b, c] gives [a, b, c]. The set holds upper names only, so the
        // lower layer's own entries are not compared with each other.
        if (!names.contains(meta.name)) upper->push_back(std::move(meta));
    }
    return upper;
}

SpaceResult<FileMeta> FallthroughSpacePrimitives::get_file_meta(std::string_view name) {
    auto meta = primary_->get_file_meta(name);
    if (meta) return meta;
    return fallback_->get_file_meta(name);
}

SpaceResult<FileData> FallthroughSpacePrimitives::read_file(std::string_view name) {
    auto file = primary_->read_file(name);
    if (file) return file;
    return fallback_->read_file(name);
}

SpaceResult<FileData> FallthroughSpacePrimitives::read_file_range(std::string_view name,
                                                                  std::uint64_t offset,
                                                                  std::uint64_t length) {
    // A range error falls through like any other, so a range outside the primary's file is tried
    // on the fallback's file of that name.
    auto file = primary_->read_file_range(name, offset, length);
    if (file) return file;
    return fallback_->read_file_range(name, offset, length);
}

SpaceResult<FileMeta> FallthroughSpacePrimitives::write_file(std::string_view name,
                                                             std::string_view data,
                                                             const std::optional<FileMeta>& meta) {
    // The fallback is asked only if the primary's lookup fails. A name found in neither layer
    // passes and is created in the primary; without this test a write could place a new file over
    // one that only the fallback holds.
    if (!primary_->get_file_meta(name) && fallback_->get_file_meta(name)) {
        return std::unexpected(
            SpaceError::read_only(fmt::format("Cannot write file {}: read-only", name)));
    }
    return primary_->write_file(name, data, meta);
}

SpaceResult<std::unique_ptr<FileWriter>> FallthroughSpacePrimitives::open_write(
    std::string_view name) {
    // Decided before a writer exists, so a refused name never starts a stream.
    if (!primary_->get_file_meta(name) && fallback_->get_file_meta(name)) {
        return std::unexpected(
            SpaceError::read_only(fmt::format("Cannot write file {}: read-only", name)));
    }
    return primary_->open_write(name);
}

SpaceResult<std::unique_ptr<FileReader>> FallthroughSpacePrimitives::open_read(
    std::string_view name) {
    auto reader = primary_->open_read(name);
    if (reader) return reader;
    return fallback_->open_read(name);
}

SpaceResult<void> FallthroughSpacePrimitives::delete_file(std::string_view name) {
    // A name found in neither layer goes on to the primary, whose own answer is returned.
    if (!primary_->get_file_meta(name) && fallback_->get_file_meta(name)) {
        return std::unexpected(
            SpaceError::read_only(fmt::format("Cannot delete file {}: read-only", name)));
    }
    return primary_->delete_file(name);
}

}  // namespace tw::common::space
