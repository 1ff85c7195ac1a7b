// Closes a thread puts off until it has handed back its current result.
//
// The last close of a file that a write replaced frees the old content's
// blocks, and on a volume mounted with online discard it waits for the device
// to take the discard (about a tenth of a millisecond for a small file on a
// virtual disk): longer than everything else a small write does after its
// flush. A DeferredCloses scope (every blocking job runs in one) collects the
// descriptors given to close_later on its thread and closes them when it
// ends, which for a blocking job is after its result went back to the task
// that awaits it. Outside a scope close_later closes at once.
//
// A descriptor is closed exactly once either way; what it keeps alive (an
// unlinked file's blocks) lives only until its scope ends. Scopes nest: the
// innermost collects. A scope belongs to the thread that made it.
#pragma once

#include <utility>
#include <vector>

#include "server-common/fd.hpp"

namespace tw::common {

class DeferredCloses {
  public:
    DeferredCloses();
    ~DeferredCloses();
    DeferredCloses(const DeferredCloses&) = delete;
    DeferredCloses& operator=(const DeferredCloses&) = delete;

    // Hands over what was put off so far, for closing elsewhere; the scope
    // goes on collecting.
    std::vector<UniqueFd> take() { return std::exchange(fds_, {}); }

  private:
    friend void close_later(UniqueFd fd);
    std::vector<UniqueFd> fds_;
    DeferredCloses* outer_;
};

// Closes `fd` when the calling thread's innermost DeferredCloses scope ends,
// or now when the thread has none.
void close_later(UniqueFd fd);

}  // namespace tw::common
