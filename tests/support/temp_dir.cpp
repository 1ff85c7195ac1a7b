/*
 * Creates a folder with a unique name, reads and writes files below it, and removes the whole tree
 * when the object is destroyed.
 */
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tw::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `pattern`
    // holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Resolves symbolic links in the system's temporary path, so tests can compare path() with
    // paths that the code under test has resolved.
    path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw for a failed removal, which would end the
    // process from a destructor.
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(std::string_view relative, std::string_view content) const {
    auto target = path_ / std::filesystem::path(relative);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + target.string());
}

std::string TempDir::read(std::string_view relative) const {
    std::ifstream in(path_ / std::filesystem::path(relative), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + std::string(relative));
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool TempDir::exists(std::string_view relative) const {
    // symlink_status does not follow a link, so a dangling link counts as existing.
    return std::filesystem::exists(
        std::filesystem::symlink_status(path_ / std::filesystem::path(relative)));
}

bool running_as_root() { return geteuid() == 0; }

}  // namespace tw::test
