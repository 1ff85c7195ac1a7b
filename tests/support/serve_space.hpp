// Runs the real space server on loopback for a test: starts
// tw-serve-space (from the build folder named by TW_TEST_BINARY_DIR) on
// a folder, waits for its "listening on 127.0.0.1:PORT" line, and stops it
// with SIGTERM when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace tw::test {

class ServeSpace {
  public:
    // Throws std::runtime_error when the server cannot be started.
    ServeSpace(const std::filesystem::path& folder, std::optional<std::string> token);
    ~ServeSpace();
    ServeSpace(const ServeSpace&) = delete;
    ServeSpace& operator=(const ServeSpace&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}"
    std::string url() const;

  private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    // Reads the server's standard output to its end, so that the server never
    // blocks on (or dies of) a full or closed pipe.
    std::thread drain_;
};

}  // namespace tw::test
