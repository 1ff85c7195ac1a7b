// The long-wait pool: where request handlers run work that waits long without
// using a processor (local commands up to their time limit, script
// evaluations waiting for the client window). It is a BlockingPool of its
// own, separate from the blocking pool that serves file reads, so however
// many long waits are queued or running, a file read in any space never
// queues behind them.
//
// attach_long_wait_pool ties a pool to an io_context as attach_blocking_pool
// does (async::Runtime attaches its own to each of its workers), and
// `run_long_wait(closure)` runs the closure on the long-wait pool of the
// awaiting coroutine's io_context, or on its blocking pool where no long-wait
// pool is attached. Errors and lifetime are those of run_blocking
// (blocking.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <expected>
#include <type_traits>
#include <utility>

#include "server/async/blocking.hpp"

namespace tw::server::async {

// Makes `pool` the long-wait pool of the tasks that run on `context`
// (replacing an earlier one). The pool must outlive the context's tasks.
void attach_long_wait_pool(boost::asio::execution_context& context, BlockingPool& pool);
// The long-wait pool attached to `context`, if any.
BlockingPool* attached_long_wait_pool(boost::asio::execution_context& context);

// The long-wait pool of the io_context of `executor` (a coroutine's own), or
// its blocking pool where none is attached; nullptr when it has neither.
inline BlockingPool* long_wait_pool_of(const boost::asio::any_io_executor& executor) {
    BlockingPool* pool =
        attached_long_wait_pool(boost::asio::query(executor, boost::asio::execution::context));
    return pool != nullptr ? pool : blocking_pool_of(executor);
}

// Runs `f` on the long-wait pool of the awaiting coroutine's io_context (its
// blocking pool when it has none) and awaits the result.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, BlockingError>> run_long_wait(F f) {
    BlockingPool* pool = long_wait_pool_of(co_await boost::asio::this_coro::executor);
    if (pool == nullptr) co_return std::unexpected(BlockingError::no_pool());
    co_return co_await run_blocking(*pool, std::move(f));
}

}  // namespace tw::server::async
