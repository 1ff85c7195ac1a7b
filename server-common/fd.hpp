// Ownership of one file descriptor: closed exactly once, on every path.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tw::common {

// Owns a descriptor (negative: none). Movable, not copyable.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            close_now();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { close_now(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up; the caller closes it.
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports close's own failure: its errno value, 0 on
    // success or when nothing was open.
    int close_now() {
        if (fd_ < 0) return 0;
        const int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }

  private:
    int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying after interruptions: 0 once every
// byte is written, else the errno value of the failing write.
inline int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Starts the write-back of a file being written front to back once every
// `step` bytes, so that the disk writes while the rest is still produced and
// the flush at its end waits only for the tail. Only a hint: a failure shows
// at that flush. A file written in several runs at once has one for each
// run, made with the run's `start`.
class WriteBehind {
  public:
    explicit WriteBehind(std::uint64_t step, std::uint64_t start = 0)
        : step_(step), written_(start), started_(start) {}

    // `bytes` more were written to `fd`.
    void wrote(int fd, std::uint64_t bytes) {
        written_ += bytes;
        if (written_ - started_ < step_) return;
        ::sync_file_range(fd, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                          SYNC_FILE_RANGE_WRITE);
        started_ = written_;
    }

  private:
    std::uint64_t step_;
    std::uint64_t written_;
    std::uint64_t started_;
};

// Sizes `data` to at most `length` bytes that `fill(p, length)` writes
// itself, without zero-filling them first; `fill` answers how many it wrote
// (at most `length`). libstdc++ 12 hands resize_and_overwrite's callback the
// new capacity instead of the length when the string grows out of its inline
// buffer, so the callback is always given `length` itself.
template <class Fill>
void fill_uninitialized(std::string& data, std::size_t length, Fill fill) {
    data.resize_and_overwrite(length, [&](char* p, std::size_t) -> std::size_t {
        const std::size_t written = fill(p, length);
        return written < length ? written : length;
    });
}

}  // namespace tw::common
