/*
 * Draws random bytes from the operating system and writes bytes as hexadecimal text.
 */
#include "server/auth/os_random.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tw::server::auth::os_random {

void fill(std::span<unsigned char> out) {
    // getentropy refuses larger requests, so 600 bytes are drawn as 256, 256 and 88. An empty span
    // makes no call.
    constexpr std::size_t kMaxRequest = 256;
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t chunk = std::min(out.size() - done, kMaxRequest);
        if (::getentropy(out.data() + done, chunk) != 0) {
            std::fputs("OS RNG must be available\n", stderr);
            std::abort();
        }
        done += chunk;
    }
}

std::string lower_hex(std::span<const unsigned char> bytes) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High half first, so 0x0a becomes "0a" and leading zeros are kept.
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

}  // namespace tw::server::auth::os_random
