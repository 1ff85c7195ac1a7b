// The attributes and file actions of a child process started with
// posix_spawn, shared by every part of the backend that starts programs.
#pragma once

#include <spawn.h>

namespace tw::common {

// An empty signal mask and SIGPIPE at its default action (the backend
// ignores it), in a process group of its own or, for a program that must
// outlive the backend's terminal and group, a session of its own.
class SpawnAttr {
  public:
    enum class Detach { ProcessGroup, Session };
    explicit SpawnAttr(Detach detach);
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

// Standard input, output and error onto the given descriptors (`kNull`: the
// null device; `kInherit`: the backend's own), and every descriptor from 3 up
// closed. The backend's listeners are not close-on-exec: the closing is what
// keeps them out of the child and of anything it starts.
class SpawnFileActions {
  public:
    static constexpr int kNull = -1;
    static constexpr int kInherit = -2;
    SpawnFileActions(int in, int out, int err);
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    const posix_spawn_file_actions_t* get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace tw::common
