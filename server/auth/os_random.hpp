// Secrets of the sign-in server drawn from the operating system's random
// source: authorisation codes, device codes and user codes. The source is
// asked for at most 256 bytes per request. A machine whose random source
// fails cannot hand out unguessable codes, so that failure ends the process
// with "OS RNG must be available" instead of returning a weak value.
// Safe to call from several threads.
#pragma once

#include <span>
#include <string>

namespace tw::server::auth::os_random {

// Fills `out` with random bytes; aborts the process when the source fails.
void fill(std::span<unsigned char> out);

// The bytes as lowercase hexadecimal, two digits per byte, in byte order.
std::string lower_hex(std::span<const unsigned char> bytes);

}  // namespace tw::server::auth::os_random
