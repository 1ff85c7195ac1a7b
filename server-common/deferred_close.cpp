/*
 * Tracks each thread's innermost scope through a thread-local pointer; every scope remembers the
 * one it replaced.
 */
#include "server-common/deferred_close.hpp"

#include <utility>

namespace tw::common {

namespace {

thread_local DeferredCloses* t_scope = nullptr;

}  // namespace

DeferredCloses::DeferredCloses() : outer_(std::exchange(t_scope, this)) {}

DeferredCloses::~DeferredCloses() {
    // Correct only if scopes end in reverse order of creation.
    t_scope = outer_;
    fds_.clear();
}

void close_later(UniqueFd fd) {
    if (t_scope == nullptr || !fd.valid()) return;  // closed here, by fd's destructor
    t_scope->fds_.push_back(std::move(fd));
}

}  // namespace tw::common
