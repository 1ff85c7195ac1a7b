// Runs a test's permission cases as an ordinary user. Root ignores file
// permissions, and the CI runs as root: there the cases run in a forked child
// that has dropped to the unprivileged user "nobody" (uid and gid 65534),
// after the folder they use has been handed to that user.
#pragma once

#include <filesystem>
#include <functional>

namespace tw::test {

enum class Unprivileged {
    Passed,       // the body ran as an ordinary user without a test failure
    Failed,       // it reported a failure (its messages are in the test output) or crashed
    Unavailable,  // running as root and unable to drop privileges (no setuid capability)
};

// Not root: runs `body` in this process. Root: gives `owned` (recursively) to
// uid and gid 65534, then runs `body` in a forked child under that identity
// and waits for it; failures the body records there make the answer Failed.
// Fork only from a test without running threads of its own.
Unprivileged run_unprivileged(const std::filesystem::path& owned,
                              const std::function<void()>& body);

}  // namespace tw::test
