// Runs a coroutine of the space server to completion on a private
// io_context, so a handler or middleware can be called directly in a test,
// without a socket. Blocking work goes to `pool`, by default one pool shared
// by the test executable.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "server/async/blocking.hpp"
#include "server/http/message.hpp"

namespace tw::test {

// The blocking pool of the test executable, made on first use.
inline tw::server::async::BlockingPool& test_blocking_pool() {
    static tw::server::async::BlockingPool pool(8);
    return pool;
}

template <class T>
T run_task(tw::server::http::Task<T> task,
           tw::server::async::BlockingPool& pool = test_blocking_pool()) {
    boost::asio::io_context io;
    tw::server::async::attach_blocking_pool(io, pool);
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace tw::test
