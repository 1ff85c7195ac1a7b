// The backend process: start-up checks, the reading loop over standard input
// and the ordered ending.
//
// Start-up, in order: the runtime; TW_APP_DATA (set, absolute, created with
// its parents); TW_APP_CLIENT_BUNDLE, TW_APP_DOCS, TW_APP_ASSETS (each set);
// the resource paths; the script-evaluation bridge, the command queue and the
// supervisor. Nothing is written to standard output during start-up and
// nothing announces readiness: every message on standard output follows a
// command of the shell.
//
// Endings and exit statuses: a runtime that cannot be built, 101 ("Failed
// building the Runtime: {cause}"); a failed start-up check or a failed read of
// standard input (bytes that are not valid UTF-8 included), 1, with one
// "Error: " line on standard error; end of input, a "shutdown" message or a
// supervisor that is gone, 0, after the ordered shutdown.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-services/resources.hpp"

namespace tw::backend {

// A failure that ends the process, rendered after "Error: " as a diagnostic
// record.
class ProcessError {
  public:
    // A bare message, rendered quoted: "TW_APP_DATA must be an absolute directory".
    static ProcessError message(std::string text);
    // An operating-system error: Os { code: 20, kind: NotADirectory, message: "Not a directory" }.
    static ProcessError os(int code);
    // An error of a kind with a message: Custom { kind: Other, error: "..." }.
    static ProcessError custom(std::string_view kind, std::string text);

    // The whole line without its line feed: "Error: " and the record.
    std::string render() const;

    bool operator==(const ProcessError&) const = default;

  private:
    enum class Form { Message, Os, Custom };
    ProcessError(Form form, std::string kind, std::string text, int code)
        : form_(form), kind_(std::move(kind)), text_(std::move(text)), code_(code) {}

    Form form_;
    std::string kind_;
    std::string text_;
    int code_ = 0;
};

// Reads TW_APP_DATA, checks it is set and absolute, and creates the directory
// with every missing parent (default mode; an existing directory is fine).
std::expected<void, ProcessError> prepare_app_data();

// Reads TW_APP_CLIENT_BUNDLE, TW_APP_DOCS and TW_APP_ASSETS in this order; the
// first unset or empty one fails with "{name} must be configured before
// startup". Values are taken as they are.
std::expected<desktop::resources::ResourcePaths, ProcessError> resource_paths_from_env();

// Splits a byte stream into lines. A line is everything up to a line feed, or
// at the end of input whatever was read since the last one; one line feed and
// then one carriage return directly before it are removed. Buffered reads of
// 8,192 bytes; a line may grow without limit. Does not own the descriptor.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line; none at the end of input. A read error, or a line whose
    // bytes are not valid UTF-8 (InvalidData "stream did not contain valid
    // UTF-8"), is an error.
    std::expected<std::optional<std::string>, ProcessError> next_line();

  private:
    int fd_;
    std::array<char, 8192> buffer_{};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

// The whole process (see the file comment); returns the exit status. A status
// of 0 means the process must end at once, without waiting for tasks that may
// still run.
int run();

}  // namespace tw::backend
