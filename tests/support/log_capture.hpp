// Captures the messages of the default logger (debug level and above) for
// one scope and restores the previous logger afterwards.
#pragma once

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tw::test {

class LogCapture {
  public:
    LogCapture()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kCapacity)),
          previous_(spdlog::default_logger()) {
        sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%v", spdlog::pattern_time_type::local, ""));
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The last kCapacity messages, oldest first, without time or level.
    std::vector<std::string> lines() const { return sink_->last_formatted(); }

    // The same messages as one text, each followed by a line feed.
    std::string text() const {
        std::string joined;
        for (const auto& line : lines()) joined += line + "\n";
        return joined;
    }

  private:
    static constexpr std::size_t kCapacity = 256;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace tw::test
