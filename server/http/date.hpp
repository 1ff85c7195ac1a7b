// The date format of HTTP headers (Date, Last-Modified), written in one place
// for the server's Date header and the file API's Last-Modified.
#pragma once

#include <cstdint>
#include <string>

namespace tw::server::http {

// The HTTP date ("Thu, 01 Jan 1970 00:00:00 GMT") of a count of milliseconds
// since the Unix epoch. Sub-second parts are dropped by floor division, so
// -1 ms is the last second of 1969. Years outside 0..9999 are written with an
// explicit sign ("-0001", "+10000"). An instant outside the proleptic Gregorian
// years -262144..262143 gives the empty string, which callers treat as no date:
// no Last-Modified header, and no conditional date ever matches it.
std::string http_date(std::int64_t millis);

}  // namespace tw::server::http
