/*
 * Pairs an answer with the evaluation that waits for it: a caller draws a number, registers a
 * one-shot promise under it and holds the future, and the entry then leaves the map by an answer,
 * a removal or a close, whichever takes the mutex first.
 */
#include "desktop-backend/bridge.hpp"

#include <utility>

namespace tw::backend {

Bridge::Bridge() : shared_(std::make_shared<Shared>()) {}

std::uint64_t Bridge::next_request() {
    return shared_->next_request.fetch_add(1, std::memory_order_relaxed);
}

std::future<Bridge::Answer> Bridge::wait_for_answer(std::uint64_t request) {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    // Declared outside the locked block, so a displaced promise is destroyed, and its waiter
    // woken, after the mutex is free.
    std::promise<Answer> replaced;
    {
        std::lock_guard lock(shared_->mutex);
        auto [it, inserted] = shared_->waiting.try_emplace(request);
        if (!inserted) replaced = std::move(it->second);
        it->second = std::move(promise);
    }
    return future;
}

void Bridge::remove(std::uint64_t request) {
    std::promise<Answer> removed;
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->waiting.find(request);
    if (it == shared_->waiting.end()) return;
    removed = std::move(it->second);
    shared_->waiting.erase(it);
}

void Bridge::reply(std::uint64_t request, Json result, std::optional<std::string> error) {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->waiting.find(request);
    if (it == shared_->waiting.end()) return;
    if (error) {
        it->second.set_value(std::unexpected(std::move(*error)));
    } else {
        it->second.set_value(std::move(result));
    }
    shared_->waiting.erase(it);
}

void Bridge::close() {
    // Declared before the lock and so destroyed after it: the promises break once the mutex is
    // released.
    std::unordered_map<std::uint64_t, std::promise<Answer>> dropped;
    std::lock_guard lock(shared_->mutex);
    dropped.swap(shared_->waiting);
}

std::size_t Bridge::waiting() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->waiting.size();
}

}  // namespace tw::backend
