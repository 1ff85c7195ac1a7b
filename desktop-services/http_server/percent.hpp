// The lenient percent-decoding of the desktop front: cookie values and file
// names taken from request paths.
#pragma once

#include <string>
#include <string_view>

namespace tw::desktop::http_server {

// "%XX" with two hexadecimal digits (either case) becomes that byte; anything
// else, '+' and a malformed escape included, stays as it is. The result may
// hold any bytes; callers check or repair its UTF-8.
std::string percent_decode_lenient(std::string_view text);

}  // namespace tw::desktop::http_server
