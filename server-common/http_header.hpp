// The bytes an HTTP header value may hold, checked the same way by the space
// server (what it reads and what it sends) and by the remote space client
// (what it sends).
#pragma once

#include <string_view>

namespace tw::common::http_header {

// True for safe header text: visible ASCII, space and tab.
bool is_safe_value(std::string_view value);

// True for a value that may be sent: the field-value characters of HTTP/1.1
// (visible ASCII, space, tab, and bytes 0x80-0xFF, so a folder path such as
// "/home/jörg/Notes" can be sent as UTF-8). CR, LF and every other control
// character are refused, so a value built from data can never split a
// message.
bool is_writable_value(std::string_view value);

}  // namespace tw::common::http_header
