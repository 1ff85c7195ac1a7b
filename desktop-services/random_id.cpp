/*
 * Makes a version 4 UUID from 16 random bytes of OpenSSL, with the version and variant bits set
 * over them.
 */
#include "desktop-services/random_id.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdlib>

namespace tw::desktop::random_id {

std::string uuid_v4() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        spdlog::critical("the random source failed while making an id");
        std::abort();
    }
    // The upper half of byte 6 becomes the version: 0xab turns into 0x4b. Byte 8 gets the top bits
    // 10, so 0xff turns into 0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    return fmt::format(
        "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
        "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
        b[14], b[15]);
}

}  // namespace tw::desktop::random_id
