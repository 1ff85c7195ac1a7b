// Process-wide resource settings a server makes at start: the descriptor
// limit, and handing memory the allocator keeps but no longer uses back to
// the system once the process has been quiet.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <thread>

namespace tw::common {

// Raises the soft limit of open descriptors (RLIMIT_NOFILE) to the hard
// limit, so that a server holding many connections, files and event streams
// is bounded by what the system allows rather than by the usual default of
// 1,024. Returns the soft limit in force afterwards; an error text when the
// limit cannot be read or set (the old limit then stays).
std::expected<std::uint64_t, std::string> raise_open_file_limit();

// Watches the process's CPU time on a thread of its own ("tw-mem-trim") and,
// once the process has used almost none for `quiet_periods` periods in a row,
// asks the allocator to return its unused memory to the system (once per
// quiet spell). Buffers of a burst of requests or event streams are kept by
// the allocator for reuse while work goes on, so a busy process pays nothing
// for this; after the burst its resident size falls back towards idle.
//
// The destructor stops and joins the thread. Not copyable.
class QuietTrim {
  public:
    struct Options {
        std::chrono::milliseconds period{10000};
        // A period counts as quiet when the process used less CPU time than
        // this share of it.
        double busy_share = 0.02;
        int quiet_periods = 2;
    };

    QuietTrim();
    explicit QuietTrim(Options options);
    QuietTrim(const QuietTrim&) = delete;
    QuietTrim& operator=(const QuietTrim&) = delete;
    ~QuietTrim();

    // How many times memory was handed back so far.
    std::uint64_t trims() const;

  private:
    void run();

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::uint64_t trims_ = 0;
    std::thread thread_;
};

}  // namespace tw::common
