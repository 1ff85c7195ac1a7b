#include "server-common/space/disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "server-common/ascii.hpp"
#include "server-common/deferred_close.hpp"
#include "server-common/fd.hpp"
#include "server-common/space/case.hpp"
#include "server-common/space/mime_table.hpp"
#include "server-common/unicode.hpp"

namespace tw::common::space {

namespace {

std::atomic<std::uint64_t> g_write_counter{0};

// The process id in temporary names, asked of the system once per process:
// a forked child forgets its parent's at the fork.
std::atomic<long> g_process_id{0};

long process_id() {
    static const bool forgotten_at_fork = [] {
        ::pthread_atfork(nullptr, nullptr,
                         [] { g_process_id.store(0, std::memory_order_relaxed); });
        return true;
    }();
    (void)forgotten_at_fork;
    long pid = g_process_id.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<long>(::getpid());
        g_process_id.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// Times a write creates its folder again when a concurrent delete keeps
// removing it; each round needs a delete to empty the folder anew.
constexpr int kFolderAttempts = 100;

constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_BTIME;

DiskFileInfo info_from_statx(const struct statx& sx) {
    DiskFileInfo info;
    info.is_dir = S_ISDIR(sx.stx_mode);
    info.is_regular = S_ISREG(sx.stx_mode);
    info.size = sx.stx_size;
    info.mode = sx.stx_mode & 07777;
    if (sx.stx_mask & STATX_MTIME)
        info.modified = DiskTime{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    if (sx.stx_mask & STATX_BTIME)
        info.created = DiskTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
    return info;
}

std::expected<DiskFileInfo, IoError> stat_at(int dirfd, const char* path, int flags) {
    struct statx sx {};
    if (::statx(dirfd, path, flags, kStatxMask, &sx) != 0)
        return std::unexpected(IoError::from_errno(errno));
    return info_from_statx(sx);
}

// Milliseconds since the epoch; 0 for an absent time or one before the epoch.
std::int64_t to_millis(const std::optional<DiskTime>& t) {
    if (!t || t->seconds < 0) return 0;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (t->seconds > kMax / 1000 - 1) return kMax;
    return t->seconds * 1000 + static_cast<std::int64_t>(t->nanoseconds / 1000000);
}

std::string_view last_component(std::string_view name) {
    std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The lower-cased extension of the last component; none when it has no "."
// after its first character or the extension is not valid UTF-8.
std::optional<std::string> lower_extension(std::string_view name) {
    std::string_view file = last_component(name);
    std::size_t dot = file.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view ext = file.substr(dot + 1);
    bool ascii = true;
    for (char c : ext) {
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    }
    if (ascii) {
        std::string out(ext);
        for (char& c : out) c = ascii::to_lower(c);
        return out;
    }
    if (!unicode::is_valid_utf8(ext)) return std::nullopt;
    return unicode::to_lower(ext);
}

bool has_extension(std::string_view name) {
    std::string_view file = last_component(name);
    std::size_t dot = file.rfind('.');
    return dot != std::string_view::npos && dot != 0;
}

// Parses the process id of a temporary write file name: ".{file}.tw-write-{pid}-{counter}"
// or, for a long file name, ".tw-write-{pid}-{counter}".
std::optional<long> temporary_write_pid(std::string_view component) {
    constexpr std::string_view kMark = "tw-write-";
    if (!component.starts_with('.')) return std::nullopt;
    const std::size_t mark = component.rfind(kMark);
    if (mark == std::string_view::npos || mark == 0 || component[mark - 1] != '.')
        return std::nullopt;
    std::string_view rest = component.substr(mark + kMark.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto digits = [](std::string_view text, std::size_t most) {
        return !text.empty() && text.size() <= most &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // A process id has at most 10 digits (so it always fits), a counter 20.
    if (!digits(rest.substr(0, dash), 10) || !digits(rest.substr(dash + 1), 20))
        return std::nullopt;
    return std::stol(std::string(rest.substr(0, dash)));
}

bool is_temporary_write(std::string_view name) {
    return temporary_write_pid(last_component(name)).has_value();
}

// Removes, below `root`, the temporary files of writes whose process is gone
// (a write cut short by a crash leaves its temporary behind). Every folder is
// visited, dot folders too, since a temporary sits next to its target; links
// are not followed. Failures are skipped: this is only housekeeping.
void remove_stale_temporaries(const std::filesystem::path& root) {
    std::vector<std::string> pending{root.native()};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            continue;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                pending.push_back(folder + "/" + std::string(name));
            } else if (type == DT_REG) {
                auto pid = temporary_write_pid(name);
                if (pid && *pid != static_cast<long>(::getpid()) &&
                    (*pid <= 0 || (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH))) {
                    (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
                }
            }
        }
        ::closedir(dir);
    }
}

// Opens a path of the space for reading. O_NONBLOCK: opening a FIFO would
// otherwise wait for a writer (and reading it for data); on a regular file it
// changes nothing.
UniqueFd open_for_reading(const char* path) {
    return UniqueFd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

// Metadata of an open descriptor, refusing what the space does not serve: a
// folder stays an Io error (EISDIR) as its read would give, any other kind of
// file that is not regular reads as NotFound.
SpaceResult<DiskFileInfo> served_info(int fd) {
    auto info = stat_at(fd, "", AT_EMPTY_PATH);
    if (!info) return std::unexpected(SpaceError::io(std::move(info.error())));
    if (info->is_dir) return std::unexpected(SpaceError::io(IoError::from_errno(EISDIR)));
    if (!info->is_regular) return std::unexpected(SpaceError::not_found());
    return *info;
}

// PathOutsideRoot for a name that escapes the root.
std::optional<SpaceError> validate_name(std::string_view name) {
    if (escapes_root(name)) return SpaceError::path_outside_root();
    return std::nullopt;
}

// Components of a name: '/'-separated, empty and "." parts dropped.
std::vector<std::string_view> name_components(std::string_view name) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") out.push_back(part);
        start = end + 1;
    }
    return out;
}

// A metadata failure as a storage error: not found and unusable paths read as
// NotFound, anything else as Io.
SpaceError meta_error(IoError error) {
    if (error.kind == IoErrorKind::NotFound || is_syntax_error(error))
        return SpaceError::not_found();
    return SpaceError::io(std::move(error));
}

// An open for reading that failed, as a storage error: a socket, or a device
// without a driver (ENXIO), is no file of the space either.
SpaceError open_error(int code) {
    if (code == ENXIO) return SpaceError::not_found();
    return meta_error(IoError::from_errno(code));
}

SpaceError write_failure(std::string_view name, const IoError& error) {
    return SpaceError::write_error(fmt::format("{}: {}", name, error.text));
}

std::string disk_text(std::string_view raw) {
    std::string text = unicode::to_valid_utf8_lossy(raw);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return text;
}

// Asks for huge pages behind a large, not yet touched buffer. Only a hint:
// a refusal changes nothing.
void advise_huge_pages(char* p, std::size_t n) {
    constexpr std::size_t kHuge = 2u << 20;
    if (n < 2 * kHuge) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
    auto end = (reinterpret_cast<std::uintptr_t>(p) + n) / page * page;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The recursive listing. Each folder's entries are read and examined while
// only that folder is open, so the walk holds one descriptor at a time
// whatever the depth. Files go to the visitor as they are found.
//
// A full listing follows every link and skips only a folder already on the
// path from the root (a loop). A bounded walk (`Limits`) also enters no folder
// twice, follows no link whose target lies outside the root, and ends once the
// visitor declines, the entries it examined reach the bound, or its time is up.
class Walker {
  public:
    struct Limits {
        std::filesystem::path root;  // canonical
        ScanBounds bounds;
        std::chrono::steady_clock::time_point deadline;
    };

    Walker(const GitignoreMatcher& matcher, std::function<bool(FileMeta)> visit,
           std::optional<Limits> limits = std::nullopt)
        : matcher_(matcher), visit_(std::move(visit)), limits_(std::move(limits)) {}

    ScanEnd end() const { return end_; }

    void walk(const std::string& abs, const std::string& rel) {
        struct Item {
            std::string name;
            bool is_dir = false;
            std::optional<DiskFileInfo> info;  // files only
        };
        std::vector<Item> items;
        {
            int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return;
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                ::close(fd);
                return;
            }
            // A folder already on the path from the root means a link loop;
            // a bounded walk enters no folder twice.
            const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
            if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end() ||
                (limits_ && !entered_.insert(id).second)) {
                ::close(fd);
                return;
            }
            ancestors_.push_back(id);
            DIR* dir = ::fdopendir(fd);
            if (dir == nullptr) {
                ::close(fd);
                ancestors_.pop_back();
                return;
            }
            const int dfd = ::dirfd(dir);
            while (const dirent* entry = ::readdir(dir)) {
                if (limits_ && !within_bounds()) break;
                const char* raw = entry->d_name;
                if (raw[0] == '.') continue;  // dot files, dot folders, "." and ".."
                Item item;
                item.name = raw;
                if (entry->d_type == DT_DIR) {
                    item.is_dir = true;
                } else if (entry->d_type == DT_REG) {
                    if (!has_extension(item.name)) continue;  // cannot gain one below
                    auto info = stat_at(dfd, raw, AT_SYMLINK_NOFOLLOW);
                    if (!info) continue;
                    item.info = std::move(*info);
                } else {
                    // Links (followed) and entries of unknown type.
                    if (limits_ && (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) &&
                        !leads_inside(abs, raw))
                        continue;
                    auto info = stat_at(dfd, raw, 0);
                    if (!info) continue;  // broken link, loop of links, unreadable
                    // FIFOs, devices and sockets are no files of the space.
                    if (!info->is_dir && !info->is_regular) continue;
                    item.is_dir = info->is_dir;
                    if (!item.is_dir) item.info = std::move(*info);
                }
                items.push_back(std::move(item));
            }
            ::closedir(dir);
        }
        for (Item& item : items) {
            if (end_ != ScanEnd::Complete) break;
            std::string child_rel = rel.empty() ? item.name : rel + "/" + item.name;
            if (item.is_dir) {
                if (!matcher_.empty() && matcher_.is_ignored(disk_text(child_rel), true)) continue;
                walk(abs + "/" + item.name, child_rel);
                continue;
            }
            std::string name = disk_text(child_rel);
            if (!has_extension(name)) continue;
            if (!matcher_.empty() && matcher_.is_ignored(name, false)) continue;
            if (!visit_(file_info_to_meta(std::move(name), *item.info))) end_ = ScanEnd::Stopped;
        }
        ancestors_.pop_back();
    }

  private:
    // Counts one examined entry; false (and the walk ends) once a bound is
    // reached. The clock is read every 256 entries.
    bool within_bounds() {
        if (end_ != ScanEnd::Complete) return false;
        ++examined_;
        if (examined_ > limits_->bounds.max_entries ||
            (examined_ % 256 == 0 && std::chrono::steady_clock::now() >= limits_->deadline)) {
            end_ = ScanEnd::OutOfBounds;
            return false;
        }
        return true;
    }

    // Whether the entry `name` of folder `abs`, with every link on its way
    // resolved, lies inside the root.
    bool leads_inside(const std::string& abs, const char* name) const {
        char* resolved = ::realpath((abs + "/" + name).c_str(), nullptr);
        if (resolved == nullptr) return false;
        const std::string_view target(resolved);
        const std::string& root = limits_->root.native();
        const bool inside = root == "/" || target == root ||
                            (target.starts_with(root) && target[root.size()] == '/');
        std::free(resolved);
        return inside;
    }

    const GitignoreMatcher& matcher_;
    std::function<bool(FileMeta)> visit_;
    std::optional<Limits> limits_;
    ScanEnd end_ = ScanEnd::Complete;
    std::uint64_t examined_ = 0;
    std::vector<std::pair<dev_t, ino_t>> ancestors_;
    std::set<std::pair<dev_t, ino_t>> entered_;
};

}  // namespace

bool escapes_root(std::string_view name) {
    if (name.starts_with('/') || name.find('\0') != std::string_view::npos) return true;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::expected<DiskFileInfo, IoError> read_file_info(const std::filesystem::path& path) {
    return stat_at(AT_FDCWD, path.c_str(), 0);
}

// ---- DiskWrite --------------------------------------------------------------

// Flushes one open file on a thread of its own, one flush at a time: a request
// made while a flush runs is served by the next flush, which covers
// everything written before it starts. Keeps the first failure: the system
// reports a failed write-back once per open file, so a later flush of the
// same descriptor may succeed although data was lost.
class DiskWrite::BackgroundFlush {
  public:
    BackgroundFlush(int fd, std::function<int(int)> flush)
        : fd_(fd), flush_(std::move(flush)), thread_([this](std::stop_token stop) { run(stop); }) {}
    BackgroundFlush(const BackgroundFlush&) = delete;
    BackgroundFlush& operator=(const BackgroundFlush&) = delete;

    // Asks for a flush of everything written so far.
    void request() {
        {
            std::lock_guard lock(mutex_);
            requested_ = true;
        }
        wake_.notify_one();
    }

    // Drops a flush not yet started, waits for the one running and ends the
    // thread; afterwards the descriptor is no longer used. The errno value of
    // the first failed flush, 0 when none failed.
    int finish() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        return failure_;
    }

  private:
    void run(std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "tw-write-flush");
        std::unique_lock lock(mutex_);
        while (wake_.wait(lock, stop, [this] { return requested_; }) && !stop.stop_requested()) {
            requested_ = false;
            lock.unlock();
            const int failure = flush_ ? flush_(fd_) : (::fdatasync(fd_) == 0 ? 0 : errno);
            lock.lock();
            if (failure_ == 0) failure_ = failure;
        }
    }

    const int fd_;
    const std::function<int(int)> flush_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool requested_ = false;  // guarded by mutex_
    int failure_ = 0;         // guarded by mutex_ while the thread runs
    std::jthread thread_;     // last: it starts once the members above exist
};

DiskWrite::DiskWrite(std::string name, std::filesystem::path target, std::filesystem::path temp,
                     int fd, DiskWriteFlush flush)
    : name_(std::move(name)),
      target_(std::move(target)),
      temp_(std::move(temp)),
      fd_(fd),
      flush_(std::move(flush)) {}

DiskWrite::DiskWrite(DiskWrite&& other) noexcept
    : name_(std::move(other.name_)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      write_behind_(other.write_behind_),
      flush_(std::move(other.flush_)),
      unflushed_(other.unflushed_),
      flusher_(std::move(other.flusher_)),
      failed_(std::move(other.failed_)) {}

DiskWrite& DiskWrite::operator=(DiskWrite&& other) noexcept {
    if (this != &other) {
        abandon();
        name_ = std::move(other.name_);
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        fd_ = std::exchange(other.fd_, -1);
        write_behind_ = other.write_behind_;
        flush_ = std::move(other.flush_);
        unflushed_ = other.unflushed_;
        flusher_ = std::move(other.flusher_);
        failed_ = std::move(other.failed_);
    }
    return *this;
}

DiskWrite::~DiskWrite() { abandon(); }

void DiskWrite::grew(std::uint64_t bytes) {
    unflushed_ += bytes;
    if (unflushed_ < flush_.step) return;
    unflushed_ = 0;
    if (!flusher_) {
        try {
            flusher_ = std::make_unique<BackgroundFlush>(fd_, flush_.flush);
        } catch (const std::system_error&) {
            return;  // no thread to spare: the flush at commit does the whole work
        }
    }
    flusher_->request();
}

void DiskWrite::abandon() {
    // A flush still running uses the descriptor: it ends before the close.
    flusher_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlink(temp_.c_str());
    }
}

SpaceResult<void> DiskWrite::append(std::string_view chunk) {
    if (failed_) return std::unexpected(*failed_);
    if (fd_ < 0)
        return std::unexpected(
            SpaceError::write_error(fmt::format("{}: write already finished", name_)));
    const std::uint64_t appended = chunk.size();
    while (!chunk.empty()) {
        ssize_t n = ::write(fd_, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            failed_ = write_failure(name_, IoError::from_errno(errno));
            abandon();
            return std::unexpected(*failed_);
        }
        chunk.remove_prefix(static_cast<std::size_t>(n));
        // A large write goes to the disk while the rest still arrives.
        write_behind_.wrote(fd_, static_cast<std::uint64_t>(n));
    }
    grew(appended);
    return {};
}

SpaceResult<FileMeta> DiskWrite::commit(const std::optional<FileMeta>& meta) {
    if (failed_) return std::unexpected(*failed_);
    if (fd_ < 0)
        return std::unexpected(
            SpaceError::write_error(fmt::format("{}: write already finished", name_)));
    // The file being replaced stays open across the rename, so that its last
    // close, which frees its blocks and may wait for the device to discard
    // them, comes after the caller has its answer (close_later).
    UniqueFd replaced(::open(target_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    const int replaced_error = replaced.valid() ? 0 : errno;
    // A rewrite keeps the permission bits of the file it replaces (of the
    // file a link names, for a link).
    struct stat st {};
    bool described = false;
    if (replaced.valid()) described = ::fstat(replaced.get(), &st) == 0 && !S_ISLNK(st.st_mode);
    if (!described && replaced_error != ENOENT) described = ::stat(target_.c_str(), &st) == 0;
    if (described && S_ISREG(st.st_mode)) ::fchmod(fd_, st.st_mode & 0777);
    if (meta && meta->lastModified > 0) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(meta->lastModified / 1000);
        times[1].tv_nsec = static_cast<long>(meta->lastModified % 1000) * 1000000L;
        ::futimens(fd_, times);  // a failure to set the time is not an error
    }
    // Flushed before the rename: after a crash the target holds the old or the
    // new complete content, never an empty or torn file. A failed background
    // flush fails the write even when this flush succeeds.
    int flush_failure = flusher_ ? flusher_->finish() : 0;
    flusher_.reset();
    if (flush_failure == 0 && ::fsync(fd_) != 0) flush_failure = errno;
    if (flush_failure != 0) {
        failed_ = write_failure(name_, IoError::from_errno(flush_failure));
        abandon();
        return std::unexpected(*failed_);
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        failed_ = write_failure(name_, IoError::from_errno(errno));
        ::unlink(temp_.c_str());
        return std::unexpected(*failed_);
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        failed_ = write_failure(name_, IoError::from_errno(errno));
        ::unlink(temp_.c_str());
        return std::unexpected(*failed_);
    }
    close_later(std::move(replaced));
    auto info = read_file_info(target_);
    if (!info) return std::unexpected(meta_error(std::move(info.error())));
    return file_info_to_meta(name_, *info);
}

// ---- DiskSpacePrimitives ----------------------------------------------------

DiskSpacePrimitives::DiskSpacePrimitives(std::filesystem::path root, std::string ignore_text,
                                         bool case_insensitive, DiskWriteFlush write_flush)
    : root_(std::move(root)),
      ignore_text_(std::move(ignore_text)),
      case_insensitive_(case_insensitive),
      write_flush_(std::move(write_flush)) {}

SpaceResult<std::shared_ptr<DiskSpacePrimitives>> DiskSpacePrimitives::create(
    const std::filesystem::path& root, std::string_view ignore_text, DiskSpaceOptions options) {
    char* resolved = ::realpath(root.c_str(), nullptr);
    if (resolved == nullptr) {
        const int code = errno;
        return std::unexpected(SpaceError::io(IoError{
            IoErrorKind::NotFound, "failed to resolve root path: " + os_error_text(code), code}));
    }
    std::filesystem::path canonical(resolved);
    std::free(resolved);
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(
            SpaceError::io(IoError::custom(IoErrorKind::NotFound, "no such directory")));
    }
    const bool insensitive =
        options.case_insensitive ? *options.case_insensitive : detect_case_insensitive(canonical);
    if (options.remove_stale_writes) remove_stale_temporaries(canonical);
    return std::shared_ptr<DiskSpacePrimitives>(
        new DiskSpacePrimitives(std::move(canonical), std::string(ignore_text), insensitive,
                                std::move(options.write_flush)));
}

std::string DiskSpacePrimitives::path_text(std::string_view name) const {
    const std::string& root = root_.native();
    if (name.empty()) return root;
    // Built in one allocation: every file access of a request starts here.
    std::string path;
    path.reserve(root.size() + 1 + name.size());
    path.append(root);
    if (!path.ends_with('/')) path += '/';
    path.append(name);
    return path;
}

std::filesystem::path DiskSpacePrimitives::path_of(std::string_view name) const {
    return std::filesystem::path(path_text(name));
}

GitignoreMatcher DiskSpacePrimitives::gitignore_matcher() const {
    auto matcher = GitignoreMatcher::from_text(ignore_text_, root_);
    if (!matcher) return GitignoreMatcher(root_);
    return std::move(*matcher);
}

SpaceResult<std::vector<FileMeta>> DiskSpacePrimitives::fetch_file_list() {
    const GitignoreMatcher matcher = gitignore_matcher();
    std::vector<FileMeta> out;
    Walker walker(matcher, [&out](FileMeta meta) {
        out.push_back(std::move(meta));
        return true;
    });
    walker.walk(root_.native(), "");
    return out;
}

SpaceResult<ScanEnd> DiskSpacePrimitives::scan_file_list(
    const std::function<bool(const FileMeta&)>& visit, const ScanBounds& bounds) {
    const GitignoreMatcher matcher = gitignore_matcher();
    Walker walker(
        matcher, [&visit](FileMeta meta) { return visit(meta); },
        Walker::Limits{root_, bounds, std::chrono::steady_clock::now() + bounds.max_time});
    walker.walk(root_.native(), "");
    return walker.end();
}

SpaceResult<std::optional<FileMeta>> DiskSpacePrimitives::get_listed_file_meta(
    std::string_view name) {
    if (escapes_root(name) || is_temporary_write(name)) return std::optional<FileMeta>{};
    // Dot names and what lies below dot folders are never listed, nor what
    // the ignore patterns exclude (a folder of the path as a folder).
    const auto parts = name_components(name);
    if (parts.empty() || disk_text(name) != name) return std::optional<FileMeta>{};
    const GitignoreMatcher matcher = gitignore_matcher();
    std::string prefix;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].starts_with('.')) return std::optional<FileMeta>{};
        if (i > 0) prefix += '/';
        prefix += parts[i];
        const bool last = i + 1 == parts.size();
        if (!matcher.empty() && matcher.is_ignored(prefix, !last)) return std::optional<FileMeta>{};
    }
    // The listing names a file by the components it walked: a name with
    // empty or "." components is not one it would give.
    if (prefix != name) return std::optional<FileMeta>{};
    auto meta = get_file_meta_if_listable(name);
    if (!meta && meta.error().kind() == SpaceError::Kind::NotFound)
        return std::optional<FileMeta>{};
    return meta;
}

SpaceResult<FileMeta> DiskSpacePrimitives::get_file_meta(std::string_view name) {
    if (auto bad = validate_name(name)) return std::unexpected(*bad);
    if (is_temporary_write(name)) return std::unexpected(SpaceError::not_found());
    auto info = read_file_info(path_of(name));
    if (!info) return std::unexpected(meta_error(std::move(info.error())));
    if (!info->is_dir && !info->is_regular) return std::unexpected(SpaceError::not_found());
    return file_info_to_meta(std::string(name), *info);
}

SpaceResult<std::optional<FileMeta>> DiskSpacePrimitives::get_file_meta_if_listable(
    std::string_view name) {
    if (auto bad = validate_name(name)) return std::unexpected(*bad);
    if (is_temporary_write(name)) return std::unexpected(SpaceError::not_found());
    auto info = read_file_info(path_of(name));
    if (!info) return std::unexpected(meta_error(std::move(info.error())));
    if (!info->is_regular || !has_extension(name)) return std::optional<FileMeta>{};
    if (case_insensitive_) {
        auto on_disk = true_relative_path(root_, std::filesystem::path(std::string(name)));
        if (!on_disk) return std::unexpected(SpaceError::io(std::move(on_disk.error())));
        if (!*on_disk || disk_text((*on_disk)->native()) != name) return std::optional<FileMeta>{};
    }
    return std::optional<FileMeta>{file_info_to_meta(std::string(name), *info)};
}

SpaceResult<FileData> DiskSpacePrimitives::read_file(std::string_view name) {
    if (auto bad = validate_name(name)) return std::unexpected(*bad);
    if (is_temporary_write(name)) return std::unexpected(SpaceError::not_found());
    const std::filesystem::path path = path_of(name);
    auto info = read_file_info(path);
    if (!info) return std::unexpected(meta_error(std::move(info.error())));
    // Another kind of file is never opened: opening a device may act on it.
    if (!info->is_dir && !info->is_regular) return std::unexpected(SpaceError::not_found());
    auto read_error = [](int code) {
        IoError e = IoError::from_errno(code);
        return e.kind == IoErrorKind::NotFound ? SpaceError::not_found()
                                               : SpaceError::io(std::move(e));
    };
    UniqueFd fd = open_for_reading(path.c_str());
    if (fd.get() < 0) return std::unexpected(read_error(errno));
    // The path may have been replaced by a FIFO since it was measured.
    if (auto opened = served_info(fd.get());
        !opened && opened.error().kind() == SpaceError::Kind::NotFound) {
        return std::unexpected(std::move(opened.error()));
    }
    std::string data;
    int failure = 0;
    // Fill the buffer straight from the file: no zero-filling first, and large
    // buffers are backed by huge pages where the system offers them, which
    // spares a page fault per 4 KiB of content.
    fill_uninitialized(data, static_cast<std::size_t>(info->size), [&](char* p, std::size_t n) {
        advise_huge_pages(p, n);
        std::size_t filled = 0;
        while (filled < n) {
            ssize_t got = ::read(fd.get(), p + filled, n - filled);
            if (got < 0) {
                if (errno == EINTR) continue;
                failure = errno;
                break;
            }
            if (got == 0) break;  // the file became shorter
            filled += static_cast<std::size_t>(got);
        }
        return filled;
    });
    if (failure != 0) return std::unexpected(read_error(failure));
    // The file may have grown since its size was read: take the rest too.
    char more[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), more, sizeof more);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(read_error(errno));
        }
        if (got == 0) break;
        data.append(more, static_cast<std::size_t>(got));
    }
    return FileData{std::move(data), file_info_to_meta(std::string(name), *info)};
}

std::optional<FileData> DiskSpacePrimitives::read_file_now(std::string_view name,
                                                           std::uint64_t max_size) {
    if (escapes_root(name) || is_temporary_write(name)) return std::nullopt;
    const std::string path = path_text(name);
    constexpr unsigned kMask = kStatxMask | kReadHandleStatxMask;
    struct statx sx {};
    // A descriptor kept from an earlier read stands in for opening the path
    // while the path names the same file, unchanged.
    std::optional<ReadHandles::Kept> kept = read_handles_.find(path);
    if (kept) {
        if (::statx(AT_FDCWD, path.c_str(), 0, kMask, &sx) != 0) {
            read_handles_.forget(path);
            return std::nullopt;
        }
        if (!ReadHandles::still_names(*kept, sx)) {
            read_handles_.forget(path);
            kept.reset();
        }
    }
    UniqueFd opened;
    if (!kept) {
        opened = open_for_reading(path.c_str());
        if (!opened.valid() || ::statx(opened.get(), "", AT_EMPTY_PATH, kMask, &sx) != 0)
            return std::nullopt;
    }
    if (!S_ISREG(sx.stx_mode) || sx.stx_size > max_size) return std::nullopt;
    const int fd = kept ? kept->fd->get() : opened.get();
    const DiskFileInfo info = info_from_statx(sx);
    std::string data;
    bool whole = false;
    // One byte more than measured: a file that grew since is left to read_file,
    // which reads it to its end.
    fill_uninitialized(data, static_cast<std::size_t>(info.size) + 1,
                       [&](char* p, std::size_t n) -> std::size_t {
                           struct iovec iov {
                               p, n
                           };
                           ssize_t got = ::preadv2(fd, &iov, 1, 0, RWF_NOWAIT);
                           whole = got >= 0 && static_cast<std::uint64_t>(got) == info.size;
                           return whole ? static_cast<std::size_t>(got) : 0;
                       });
    if (!whole) return std::nullopt;
    if (opened.valid()) read_handles_.keep(path, sx, std::move(opened));
    return FileData{std::move(data), file_info_to_meta(std::string(name), info)};
}

std::optional<FileMeta> DiskSpacePrimitives::get_file_meta_now(std::string_view name) {
    if (escapes_root(name) || is_temporary_write(name)) return std::nullopt;
    struct statx sx {};
    if (::statx(AT_FDCWD, path_text(name).c_str(), 0, kStatxMask, &sx) != 0 ||
        !S_ISREG(sx.stx_mode))
        return std::nullopt;
    return file_info_to_meta(std::string(name), info_from_statx(sx));
}

SpaceResult<FileData> DiskSpacePrimitives::read_file_range(std::string_view name,
                                                           std::uint64_t offset,
                                                           std::uint64_t length) {
    if (auto bad = validate_name(name)) return std::unexpected(*bad);
    if (is_temporary_write(name)) return std::unexpected(SpaceError::not_found());
    UniqueFd fd = open_for_reading(path_text(name).c_str());
    if (fd.get() < 0) return std::unexpected(open_error(errno));
    auto info = served_info(fd.get());
    if (!info) return std::unexpected(std::move(info.error()));
    if (offset > std::numeric_limits<std::uint64_t>::max() - length ||
        offset + length > info->size) {
        return std::unexpected(range_read_error(name));
    }
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::unexpected(SpaceError::io(IoError::from_errno(EINVAL)));
    }
    auto data = read_exact_at(fd.get(), offset, length);
    if (!data) return std::unexpected(std::move(data.error()));
    return FileData{std::move(*data), file_info_to_meta(std::string(name), *info)};
}

namespace {

// What a write into a file changes: its size and its modification and change
// times (the change time cannot be set back by the writer). The link count
// tells a change of the names only (an atomic replace unlinks the version a
// reader holds), which moves the change time but not the content.
struct ContentStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
    std::uint32_t links = 0;

    // Whether `now` describes the same content: size and modification time
    // equal, and the change time too unless the link count moved with it.
    bool same_content(const ContentStamp& now) const {
        if (size != now.size || mtime_sec != now.mtime_sec || mtime_nsec != now.mtime_nsec)
            return false;
        return (ctime_sec == now.ctime_sec && ctime_nsec == now.ctime_nsec) || links != now.links;
    }
};

constexpr unsigned kStampMask = STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_NLINK;

// The stamp in a statx answer; none when it lacks either time or the link count.
std::optional<ContentStamp> stamp_of(const struct statx& sx) {
    if ((sx.stx_mask & (STATX_MTIME | STATX_CTIME | STATX_NLINK)) !=
        (STATX_MTIME | STATX_CTIME | STATX_NLINK))
        return std::nullopt;
    return ContentStamp{sx.stx_size,         sx.stx_mtime.tv_sec,  sx.stx_mtime.tv_nsec,
                        sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec, sx.stx_nlink};
}

std::optional<ContentStamp> content_stamp(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, kStampMask, &sx) != 0) return std::nullopt;
    return stamp_of(sx);
}

class FdFileReader final : public FileReader {
  public:
    // `stamp`: the file's stamp taken with `meta`; none when it could not be.
    FdFileReader(UniqueFd fd, FileMeta meta, std::optional<ContentStamp> stamp)
        : fd_(std::move(fd)), meta_(std::move(meta)), stamp_(stamp) {}
    const FileMeta& meta() const override { return meta_; }
    SpaceResult<Bytes> read_at(std::uint64_t offset, std::size_t max) override {
        const auto size = static_cast<std::uint64_t>(meta_.size);
        if (offset >= size) return Bytes();
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(max, size - offset));
        return read_exact_at(fd_.get(), offset, length);
    }
    // A write sets both times as it begins: equal stamps before and after
    // the reads mean that no write began in between.
    bool unchanged() const override {
        if (!stamp_) return false;
        auto now = content_stamp(fd_.get());
        return now && stamp_->same_content(*now);
    }
    int native_handle() const override { return fd_.get(); }

  private:
    UniqueFd fd_;
    FileMeta meta_;
    std::optional<ContentStamp> stamp_;
};

}  // namespace

std::unique_ptr<FileReader> fd_file_reader(UniqueFd fd, FileMeta meta) {
    // Taken after the caller's metadata: a change between the two goes
    // unnoticed only when it kept the size and the millisecond of the
    // modification time.
    auto stamp = content_stamp(fd.get());
    if (stamp && (stamp->size != static_cast<std::uint64_t>(meta.size))) stamp.reset();
    return std::make_unique<FdFileReader>(std::move(fd), std::move(meta), stamp);
}

SpaceResult<std::unique_ptr<FileWriter>> DiskSpacePrimitives::open_write(std::string_view name) {
    auto write = begin_write(name);
    if (!write) return std::unexpected(std::move(write.error()));
    return std::make_unique<DiskWrite>(std::move(*write));
}

SpaceResult<std::unique_ptr<FileReader>> DiskSpacePrimitives::open_read(std::string_view name) {
    if (auto bad = validate_name(name)) return std::unexpected(*bad);
    if (is_temporary_write(name)) return std::unexpected(SpaceError::not_found());
    UniqueFd fd = open_for_reading(path_text(name).c_str());
    if (!fd.valid()) return std::unexpected(open_error(errno));
    // The metadata and the stamp from one statx call.
    struct statx sx {};
    if (::statx(fd.get(), "", AT_EMPTY_PATH, kStatxMask | kStampMask, &sx) != 0)
        return std::unexpected(SpaceError::io(IoError::from_errno(errno)));
    const DiskFileInfo info = info_from_statx(sx);
    if (info.is_dir) return std::unexpected(SpaceError::io(IoError::from_errno(EISDIR)));
    if (!info.is_regular) return std::unexpected(SpaceError::not_found());
    return std::make_unique<FdFileReader>(std::move(fd), file_info_to_meta(std::string(name), info),
                                          stamp_of(sx));
}

SpaceResult<Bytes> read_exact_at(int fd, std::uint64_t offset, std::uint64_t length) {
    Bytes data;
    int failure = 0;
    bool short_read = false;
    // Filled straight from the file, without zero-filling the buffer first.
    fill_uninitialized(data, static_cast<std::size_t>(length), [&](char* p, std::size_t n) {
        std::size_t filled = 0;
        while (filled < n) {
            ssize_t got = ::pread(fd, p + filled, n - filled, static_cast<off_t>(offset + filled));
            if (got < 0) {
                if (errno == EINTR) continue;
                failure = errno;
                break;
            }
            if (got == 0) {
                short_read = true;
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        return filled;
    });
    if (failure != 0) return std::unexpected(SpaceError::io(IoError::from_errno(failure)));
    if (short_read) {
        return std::unexpected(SpaceError::io(
            IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
    }
    return data;
}

void DiskSpacePrimitives::recase_for_write(std::string_view name) const {
    const std::filesystem::path requested{std::string(name)};
    auto on_disk = true_relative_path(root_, requested);
    if (on_disk && *on_disk) {
        if ((*on_disk)->native() != requested.native())
            apply_recase(plan_recase(root_, **on_disk, requested));
        return;
    }
    // The file does not exist (or the lookup failed): bring its existing
    // parent folders to the requested case.
    const auto parts = name_components(name);
    if (parts.size() < 2) return;
    std::string parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i > 0) parent += '/';
        parent += parts[i];
    }
    auto parent_on_disk = true_relative_path(root_, std::filesystem::path(parent));
    if (parent_on_disk && *parent_on_disk && (*parent_on_disk)->native() != parent) {
        apply_recase(plan_recase(root_, **parent_on_disk, std::filesystem::path(parent)));
    }
}

SpaceResult<DiskWrite> DiskSpacePrimitives::begin_write(std::string_view name) {
    if (auto bad = validate_name(name)) return std::unexpected(*bad);
    if (case_insensitive_) recase_for_write(name);

    // The last component names the file; a name that ends in "/" or "." (or is
    // empty) names a folder, which a write must never replace.
    const std::string_view file = last_component(name);
    const auto parts = name_components(name);
    // A temporary name is never written by name: it would be taken for the
    // leftover of a crashed write and removed.
    if (file.empty() || file == "." || parts.empty() || !unicode::is_valid_utf8(file) ||
        is_temporary_write(file)) {
        return std::unexpected(SpaceError::write_error(fmt::format("{}: invalid name", name)));
    }
    std::filesystem::path folder = root_;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) folder /= std::string(parts[i]);
    const std::uint64_t n = g_write_counter.fetch_add(1);
    const long pid = process_id();
    // The usual temporary name embeds the file name; for a name too long to
    // take the additions, a short one in the same folder.
    std::string temp_name = fmt::format(".{}.tw-write-{}-{}", file, pid, n);
    if (temp_name.size() > NAME_MAX) temp_name = fmt::format(".tw-write-{}-{}", pid, n);
    const std::filesystem::path temp = folder / temp_name;
    // A delete that empties the folder removes it, possibly between its
    // creation here and the open of the temporary file; the folder is then
    // created again. Once the temporary file exists the folder is not empty
    // and stays.
    constexpr int kTempFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    // Usually the folder exists: it is made only when the first open fails.
    int fd = ::open(temp.c_str(), kTempFlags, 0666);
    for (int attempt = 1; fd < 0; ++attempt) {
        int code = 0;
        if (parts.size() > 1) {
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            code = ec.value();
        }
        if (code == 0) {
            fd = ::open(temp.c_str(), kTempFlags, 0666);
            if (fd >= 0) break;
            code = errno;
        }
        if (code != ENOENT || parts.size() < 2 || attempt == kFolderAttempts) {
            return std::unexpected(write_failure(name, IoError::from_errno(code)));
        }
    }
    return DiskWrite(std::string(name), folder / std::string(file), temp, fd, write_flush_);
}

SpaceResult<FileMeta> DiskSpacePrimitives::write_file(std::string_view name, std::string_view data,
                                                      const std::optional<FileMeta>& meta) {
    auto write = begin_write(name);
    if (!write) return std::unexpected(write.error());
    if (auto appended = write->append(data); !appended) return std::unexpected(appended.error());
    return write->commit(meta);
}

SpaceResult<FileMeta> DiskSpacePrimitives::write_file_from_path(
    std::string_view name, const std::filesystem::path& source,
    const std::optional<FileMeta>& meta) {
    if (auto bad = validate_name(name)) return std::unexpected(*bad);
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return std::unexpected(write_failure(name, IoError::from_errno(errno)));
    auto write = begin_write(name);
    if (!write) return std::unexpected(write.error());
    std::string buffer(1 << 20, '\0');
    for (;;) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(write_failure(name, IoError::from_errno(errno)));
        }
        if (n == 0) break;
        if (auto appended =
                write->append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            !appended) {
            return std::unexpected(appended.error());
        }
    }
    return write->commit(meta);
}

SpaceResult<void> DiskSpacePrimitives::delete_file(std::string_view name) {
    if (auto bad = validate_name(name)) return std::unexpected(*bad);
    if (is_temporary_write(name)) return std::unexpected(SpaceError::not_found());
    const auto parts = name_components(name);
    if (case_insensitive_) {
        auto on_disk = true_relative_path(root_, std::filesystem::path(std::string(name)));
        if (!on_disk) return std::unexpected(SpaceError::io(std::move(on_disk.error())));
        if (*on_disk) {
            std::vector<std::string> disk_parts;
            for (const auto& part : **on_disk) disk_parts.push_back(part.native());
            bool same = disk_parts.size() == parts.size();
            for (std::size_t i = 0; same && i < parts.size(); ++i) same = disk_parts[i] == parts[i];
            // Another file on disk answers to this name only through letter
            // case: the requested file itself no longer exists.
            if (!same) return {};
        }
    }
    if (::unlink(path_of(name).c_str()) != 0) {
        IoError e = IoError::from_errno(errno);
        if (e.kind == IoErrorKind::NotFound) return std::unexpected(SpaceError::not_found());
        return std::unexpected(SpaceError::io(std::move(e)));
    }
    // Remove the folders the file leaves empty, innermost first, never the root.
    for (std::size_t depth = parts.size(); depth-- > 1;) {
        std::filesystem::path folder = root_;
        for (std::size_t i = 0; i < depth; ++i) folder /= std::string(parts[i]);
        if (::rmdir(folder.c_str()) != 0) break;
    }
    return {};
}

// ---- Free functions ---------------------------------------------------------

std::string path_to_filename(const std::filesystem::path& root, const std::filesystem::path& path) {
    std::string_view p = path.native();
    std::string_view r = root.native();
    while (r.size() > 1 && r.ends_with('/')) r.remove_suffix(1);
    if (!r.empty() && p.starts_with(r) &&
        (p.size() == r.size() || p[r.size()] == '/' || r == "/")) {
        p.remove_prefix(r.size());
        while (p.starts_with('/')) p.remove_prefix(1);
    }
    return disk_text(p);
}

FileMeta file_info_to_meta(std::string name, const DiskFileInfo& info) {
    FileMeta meta;
    meta.contentType = lookup_content_type(name);
    meta.name = std::move(name);
    meta.created = to_millis(info.created ? info.created : info.modified);
    meta.lastModified = to_millis(info.modified);
    meta.size = info.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                    ? std::numeric_limits<std::int64_t>::max()
                    : static_cast<std::int64_t>(info.size);
    meta.perm = "rw";
    return meta;
}

std::string lookup_content_type(std::string_view name) {
    auto ext = lower_extension(name);
    if (!ext) return "application/octet-stream";
    if (*ext == "lua") return "text/x-lua";
    if (*ext == "md") return "text/markdown";
    if (*ext == "ts") return "text/typescript";
    if (auto type = mime_type_for_extension(*ext)) return std::string(*type);
    return "application/octet-stream";
}

bool is_merge_eligible(std::string_view name, std::uint64_t size) {
    if (size > 1048576) return false;
    auto ext = lower_extension(name);
    if (ext && (*ext == "yaml" || *ext == "yml" || *ext == "toml" || *ext == "lua")) return true;
    const std::string type = lookup_content_type(name);
    return type.starts_with("text/") || type == "application/json";
}

bool is_syntax_error(const IoError& error) {
    for (std::string_view needle :
         {"syntax is incorrect", "syntax incorrect", "invalid argument", "bad file descriptor"}) {
        if (error.text.find(needle) != std::string::npos) return true;
    }
    return false;
}

}  // namespace tw::common::space
