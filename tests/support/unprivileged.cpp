/*
 * Runs a test body under an identity that file permissions apply to. An ordinary user runs it in
 * place; root hands the folder over, forks, and lets the child drop its privileges before the body
 * starts. The child's only answer is its exit status, which the parent turns into the result.
 */
#include "support/unprivileged.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "support/temp_dir.hpp"

namespace tw::test {

namespace {

constexpr uid_t kNobody = 65534;
// Has to differ from 0 and 1, the statuses with which the child reports the outcome of the body.
constexpr int kCannotDrop = 77;

}  // namespace

Unprivileged run_unprivileged(const std::filesystem::path& owned,
                              const std::function<void()>& body) {
    if (!running_as_root()) {
        const bool failed_before = ::testing::Test::HasFailure();
        body();
        return ::testing::Test::HasFailure() && !failed_before ? Unprivileged::Failed
                                                               : Unprivileged::Passed;
    }
    // lchown changes a symbolic link itself and not its target, so files outside the folder keep
    // their owner.
    if (::lchown(owned.c_str(), kNobody, kNobody) != 0) return Unprivileged::Unavailable;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(owned, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        (void)::lchown(it->path().c_str(), kNobody, kNobody);
    }
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) return Unprivileged::Unavailable;
    if (child == 0) {
        // The user id goes last: once it is dropped, the process may no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0 || ::geteuid() != kNobody) {
            ::_exit(kCannotDrop);
        }
        body();
        // _exit does not flush stdio, so the body's messages would be lost without this.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return Unprivileged::Failed;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotDrop) return Unprivileged::Unavailable;
    // A child killed by a signal has not exited normally, so a crash counts as Failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Unprivileged::Passed
                                                         : Unprivileged::Failed;
}

}  // namespace tw::test
