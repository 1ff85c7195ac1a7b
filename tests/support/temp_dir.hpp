// A temporary folder for one test, removed with everything in it when the
// object goes out of scope.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tw::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes a file below the folder, creating its parent folders.
    void write(std::string_view relative, std::string_view content) const;
    // Reads a file below the folder; throws when it cannot be read.
    std::string read(std::string_view relative) const;
    bool exists(std::string_view relative) const;

  private:
    std::filesystem::path path_;
};

// True when the tests run as root, where permission errors cannot be provoked.
bool running_as_root();

}  // namespace tw::test
