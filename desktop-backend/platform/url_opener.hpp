// The system's URL opener: shows a web address in the user's default browser.
//
// This stand-in runs the program named by the environment variable
// TW_URL_OPENER when it is set and not empty, else "xdg-open" (looked up on
// PATH when the name holds no "/"), with the address as its one and only
// argument: no shell reads it, so spaces, quotes, ";" or "$(...)" in the
// address reach the program unchanged. The program runs detached from the
// backend: in a session of its own, with standard input and output on the
// null device (the backend's standard output carries pipe messages only),
// standard error shared with the backend's log, no other descriptor of the
// backend, and the default signal handling. Its exit is reaped by a short
// thread of its own, so no finished opener is left as a zombie.
//
// Safe to call from any thread. It blocks only while the program is started
// (never while it runs); callers on the asynchronous runtime still call it
// on the blocking pool, since starting a program touches the disk.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tw::backend::platform {

// Starts the opener for `url` and logs the start or the failure. The error
// is a text for the user: the program and why it could not be started
// ("xdg-open: No such file or directory"). A program that starts and then
// fails is only logged (its exit status, as a warning).
std::expected<void, std::string> open_url(std::string_view url);

}  // namespace tw::backend::platform
