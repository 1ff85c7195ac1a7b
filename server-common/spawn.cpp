/*
 * Fills in the attribute and file-action objects that posix_spawn applies in the child, so that
 * building them changes nothing in the calling process.
 */
#include "server-common/spawn.hpp"

#include <fcntl.h>

#include <csignal>

namespace tw::common {

SpawnAttr::SpawnAttr(Detach detach) {
    posix_spawnattr_init(&attr_);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr_, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (detach == Detach::Session) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        // Group 0 gives the child a new group numbered by its own pid.
        posix_spawnattr_setpgroup(&attr_, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr_, flags);
}

SpawnFileActions::SpawnFileActions(int in, int out, int err) {
    posix_spawn_file_actions_init(&actions_);
    const int targets[] = {in, out, err};
    // The child runs the actions in the order they are added, so these come before the closing
    // from 3 up, which would otherwise close their sources first.
    for (int fd = 0; fd < 3; ++fd) {
        const int source = targets[fd];
        if (source >= 0) {
            posix_spawn_file_actions_adddup2(&actions_, source, fd);
        } else if (source == kNull) {
            posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }
    // glibc runs close_range(3, ~0U, 0) in the child for this action.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
}

}  // namespace tw::common
