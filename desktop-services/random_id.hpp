// Random identifiers made from the operating system's random source.
#pragma once

#include <string>

namespace tw::desktop::random_id {

// A random UUID version 4 in the lowercase hyphenated 8-4-4-4-12 form
// (36 characters). Aborts the process when the random source fails, as no
// id may ever be repeated.
std::string uuid_v4();

}  // namespace tw::desktop::random_id
