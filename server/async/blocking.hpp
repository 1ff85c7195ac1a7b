// The blocking pool: where request handlers run disk access, child processes,
// git and other work that would stall an asynchronous worker thread.
//
// The pool is owned by the runtime that serves the tasks (async::Runtime) and
// reaches them through their executor: attach_blocking_pool ties a pool to an
// io_context, and `run_blocking(closure)` hands the closure to the pool of the
// awaiting coroutine's io_context and resumes the coroutine on its own
// executor with the closure's result. `run_blocking(pool, closure)` names the
// pool itself. The pool is separate from the I/O workers and large (64
// threads by default) so that long jobs (60-second local commands, script
// evaluations waiting for the desktop window) cannot starve ordinary file
// requests.
//
// A closure that throws is logged at error level as "blocking task failed: {}"
// and yields a BlockingError instead of a value; a closure that never ran
// because the pool was stopped yields BlockingError::Kind::Cancelled, and one
// awaited on an io_context without a pool yields Kind::NoPool. The file-API
// handlers turn a BlockingError into the storage error `Io` with the message
// "blocking task join error: {}" (see blocking_join_error), which their error
// mapping answers with status 500. A closure runs in a common::DeferredCloses
// scope: the closes it puts off are made once its result was handed back.
//
// Lifetime: the executor of the awaiting coroutine must outlive the task (the
// HTTP server's graceful shutdown waits for in-flight requests, and with them
// for their blocking tasks), and a pool outlives the io_contexts it is
// attached to while they run.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "server-common/deferred_close.hpp"
#include "server-common/types.hpp"
#include "server/async/channels.hpp"

namespace tw::server::async {

class BlockingError {
  public:
    enum class Kind {
        Panicked,   // the closure threw
        Cancelled,  // the pool stopped before the closure ran
        NoPool,     // no pool is attached to the awaiting task's io_context
    };

    static BlockingError panicked(std::string what) {
        return BlockingError(Kind::Panicked, std::move(what));
    }
    static BlockingError cancelled() { return BlockingError(Kind::Cancelled, {}); }
    static BlockingError no_pool() { return BlockingError(Kind::NoPool, {}); }

    Kind kind() const { return kind_; }
    // "task panicked: {what}", "task was cancelled" or "no blocking pool".
    std::string message() const;

    bool operator==(const BlockingError&) const = default;

  private:
    BlockingError(Kind kind, std::string what) : kind_(kind), what_(std::move(what)) {}
    Kind kind_;
    std::string what_;
};

// The storage error the file API answers for a blocking task that failed:
// `Io` with "blocking task join error: {message}".
common::SpaceError blocking_join_error(const BlockingError& error);

// Owner of a blocking thread pool: an execution context whose executor queues
// closures for its threads. Closures start in the order they were queued.
// Idle threads wait in a stack and the one that went idle last is woken
// first, so a stream of short jobs one after another (the writes of one
// connection) keeps running on one thread whose stack, caches and kernel
// state are warm, instead of visiting every thread of the pool in turn; on
// this kind of virtual machine a cold thread's first system calls cost
// several times what a warm one's do. The threads run with every signal
// blocked, so signals go to the process's other threads. Destruction waits
// for every queued and running closure (also those queued meanwhile by
// running ones), then joins the threads; a closure still queued after that
// is destroyed without running.
class BlockingPool : public boost::asio::execution_context {
  public:
    static constexpr std::size_t kDefaultThreads = 64;

    // Queues closures on the pool; never runs one inside execute.
    class executor_type {
      public:
        template <class F>
        void execute(F&& f) const {
            pool_->enqueue(std::move_only_function<void()>(std::forward<F>(f)));
        }
        BlockingPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
        constexpr boost::asio::execution::blocking_t query(
            boost::asio::execution::blocking_t) const noexcept {
            return boost::asio::execution::blocking.never;
        }
        executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept {
            return *this;
        }
        bool operator==(const executor_type& other) const noexcept = default;

      private:
        friend class BlockingPool;
        explicit executor_type(BlockingPool& pool) : pool_(&pool) {}
        BlockingPool* pool_;
    };

    // Starts the threads (at least one). Throws std::system_error when a
    // thread cannot be created.
    explicit BlockingPool(std::size_t threads = kDefaultThreads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    executor_type executor() { return executor_type(*this); }
    std::size_t threads() const { return threads_.size(); }
    // Threads waiting for a job just now.
    std::size_t idle_threads() {
        std::lock_guard lock(mutex_);
        return idle_.size();
    }

  private:
    // A thread's place in the idle stack and its own wake-up.
    struct Sleeper {
        std::condition_variable wake;
        bool woken = false;
    };

    void enqueue(std::move_only_function<void()> job);
    void work(Sleeper& self);
    void finish();

    std::mutex mutex_;
    std::deque<std::move_only_function<void()>> jobs_;  // oldest first
    std::vector<Sleeper*> idle_;                        // went idle last at the back
    bool stopping_ = false;
    std::vector<std::unique_ptr<Sleeper>> sleepers_;  // one per thread
    std::vector<std::thread> threads_;
};

// Makes `pool` the blocking pool of the tasks that run on `context` (replacing
// an earlier one). The pool must outlive the context's tasks.
void attach_blocking_pool(boost::asio::execution_context& context, BlockingPool& pool);
// The pool attached to `context`, if any.
BlockingPool* attached_blocking_pool(boost::asio::execution_context& context);

// The blocking pool of the runtime whose I/O worker the calling thread is;
// nullptr on every other thread (blocking-pool threads included). Work that
// must never stall an I/O worker, such as the release of an object that joins
// a thread, is posted there.
BlockingPool* worker_blocking_pool();

namespace detail {

// Marks the calling thread as an I/O worker whose runtime owns `pool`.
void set_worker_blocking_pool(BlockingPool* pool);

void log_blocking_failure(const BlockingError& error);

template <class R, class F>
std::expected<R, BlockingError> invoke_catching(F& f) {
    try {
        if constexpr (std::is_void_v<R>) {
            f();
            return {};
        } else {
            return f();
        }
    } catch (const std::exception& e) {
        auto error = BlockingError::panicked(e.what());
        log_blocking_failure(error);
        return std::unexpected(error);
    } catch (...) {
        auto error = BlockingError::panicked("unknown exception");
        log_blocking_failure(error);
        return std::unexpected(error);
    }
}

// The closure with its completion handler, as queued on the pool. Destroyed
// without having run (the pool stopped), it completes with Cancelled so the
// awaiting coroutine never hangs.
template <class R, class F, class Handler>
class BlockingJob {
  public:
    using Result = std::expected<R, BlockingError>;

    BlockingJob(BlockingPool::executor_type pool, F f, Handler handler)
        : pool_(pool),
          f_(std::move(f)),
          handler_(std::move(handler)),
          work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                    boost::asio::execution::outstanding_work.tracked)) {}
    BlockingJob(BlockingJob&& other) noexcept
        : pool_(other.pool_),
          f_(std::move(other.f_)),
          handler_(std::move(other.handler_)),
          work_(std::move(other.work_)),
          pending_(std::exchange(other.pending_, false)) {}
    BlockingJob(const BlockingJob&) = delete;
    BlockingJob& operator=(const BlockingJob&) = delete;
    BlockingJob& operator=(BlockingJob&&) = delete;
    ~BlockingJob() {
        if (pending_) complete(std::unexpected(BlockingError::cancelled()));
    }

    void operator()() {
        if (!pending_) return;
        // The closes the closure put off (a replaced file's) are made here
        // once the result is on its way back, when the scope ends.
        common::DeferredCloses closes;
        Result result = invoke_catching<R>(f_);
        complete(std::move(result));
    }

  private:
    void complete(Result result) {
        pending_ = false;
        boost::asio::post(work_,
                          [handler = std::move(handler_), result = std::move(result)]() mutable {
                              std::move(handler)(std::move(result));
                          });
    }

    BlockingPool::executor_type pool_;
    F f_;
    Handler handler_;
    std::decay_t<decltype(boost::asio::prefer(
        std::declval<boost::asio::associated_executor_t<Handler>>(),
        boost::asio::execution::outstanding_work.tracked))>
        work_;
    bool pending_ = true;
};

}  // namespace detail

// Runs `f` on `pool` and awaits its result; see the file comment.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, BlockingError>> run_blocking(BlockingPool& pool, F f) {
    using Result = std::expected<R, BlockingError>;
    auto initiation = [executor = pool.executor()](auto handler, F fn) {
        using Job = detail::BlockingJob<R, F, std::decay_t<decltype(handler)>>;
        boost::asio::post(executor, Job(executor, std::move(fn), std::move(handler)));
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(Result)>(
        std::move(initiation), boost::asio::use_awaitable, std::move(f));
}

// The pool attached to the io_context of `executor` (a coroutine's own);
// nullptr when there is none.
inline BlockingPool* blocking_pool_of(const boost::asio::any_io_executor& executor) {
    return attached_blocking_pool(boost::asio::query(executor, boost::asio::execution::context));
}

// Runs `f` on the pool attached to the awaiting coroutine's io_context.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, BlockingError>> run_blocking(F f) {
    auto executor = co_await boost::asio::this_coro::executor;
    BlockingPool* pool = blocking_pool_of(executor);
    if (pool == nullptr) co_return std::unexpected(BlockingError::no_pool());
    co_return co_await run_blocking(*pool, std::move(f));
}

// A blocking job that is already running (or queued) while its starter goes
// on with other work, and whose result is awaited later: a request keeps
// reading its body while the previous piece is hashed and written. The job
// owns everything it uses; dropping the handle without awaiting it leaves the
// job to finish on its own and its result is dropped.
template <class R>
class StartedJob {
  public:
    using Result = std::expected<R, BlockingError>;

    explicit StartedJob(QueueReceiver<Result> receiver) : receiver_(std::move(receiver)) {}

    // The job's result, resumed on the awaiting coroutine's executor;
    // Cancelled when the pool stopped before the job ran. Awaited once.
    boost::asio::awaitable<Result> result() {
        std::optional<Result> value = co_await receiver_.receive();
        if (!value) co_return std::unexpected(BlockingError::cancelled());
        co_return std::move(*value);
    }

  private:
    QueueReceiver<Result> receiver_;
};

// Queues `f` on `executor` (a pool's, or a strand of it that runs its jobs
// one after another in the order they were queued) at once; see StartedJob.
// Exceptions are caught and logged as by run_blocking.
template <class Executor, class F, class R = std::invoke_result_t<F&>>
StartedJob<R> start_blocking_on(const Executor& executor, F f) {
    auto queue = make_bounded_queue<std::expected<R, BlockingError>>(1);
    boost::asio::post(executor, [f = std::move(f), sender = std::move(queue.sender)]() mutable {
        sender.try_send(detail::invoke_catching<R>(f));
    });
    return StartedJob<R>(std::move(queue.receiver));
}

}  // namespace tw::server::async
