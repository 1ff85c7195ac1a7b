#include "server/async/blocking.hpp"

#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <spdlog/spdlog.h>

#include <atomic>

namespace tw::server::async {

namespace {

// Carries the pool of an io_context's tasks.
class PoolService final : public boost::asio::execution_context::service {
  public:
    static boost::asio::execution_context::id id;
    explicit PoolService(boost::asio::execution_context& context) : service(context) {}

    std::atomic<BlockingPool*> pool{nullptr};

  private:
    void shutdown() override {}
};

boost::asio::execution_context::id PoolService::id;

// Blocking jobs hash with OpenSSL, whose per-thread state is freed when a
// pool thread ends, but only while the library is still initialised.
// Initialising it here, before any pool thread exists, registers OpenSSL's
// exit handler ahead of the pool's destructor, so at process exit the pool
// threads are joined (and their state freed) before OpenSSL cleans up.
void initialise_crypto_before_threads() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); }

thread_local BlockingPool* t_worker_pool = nullptr;

}  // namespace

std::string BlockingError::message() const {
    switch (kind_) {
        case Kind::Panicked:
            return "task panicked: " + what_;
        case Kind::Cancelled:
            return "task was cancelled";
        case Kind::NoPool:
            return "no blocking pool";
    }
    return {};
}

common::SpaceError blocking_join_error(const BlockingError& error) {
    return common::SpaceError::io(common::IoError::custom(
        common::IoErrorKind::Other, "blocking task join error: " + error.message()));
}

BlockingPool::BlockingPool(std::size_t threads) {
    initialise_crypto_before_threads();
    if (threads == 0) threads = 1;
    // The threads start with every signal blocked; the creating thread's
    // mask is restored afterwards.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            sleepers_.push_back(std::make_unique<Sleeper>());
            threads_.emplace_back([this, self = sleepers_.back().get()] { work(*self); });
        }
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        finish();
        throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

BlockingPool::~BlockingPool() {
    finish();
    // Services (strands) go while the pool's members still exist.
    shutdown();
    destroy();
}

void BlockingPool::finish() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (Sleeper* sleeper : idle_) {
            sleeper->woken = true;
            sleeper->wake.notify_one();
        }
        idle_.clear();
    }
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    // Queued after the last thread ended: destroyed without running.
    std::deque<std::move_only_function<void()>> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(jobs_);
    }
}

void BlockingPool::enqueue(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_.empty()) return;
    Sleeper* sleeper = idle_.back();
    idle_.pop_back();
    sleeper->woken = true;
    lock.unlock();
    sleeper->wake.notify_one();
}

void BlockingPool::work(Sleeper& self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // the closure's captures go before the lock is taken
            lock.lock();
            continue;
        }
        if (stopping_) return;
        self.woken = false;
        idle_.push_back(&self);
        self.wake.wait(lock, [&self] { return self.woken; });
    }
}

void attach_blocking_pool(boost::asio::execution_context& context, BlockingPool& pool) {
    boost::asio::use_service<PoolService>(context).pool.store(&pool);
}

BlockingPool* attached_blocking_pool(boost::asio::execution_context& context) {
    if (!boost::asio::has_service<PoolService>(context)) return nullptr;
    return boost::asio::use_service<PoolService>(context).pool.load();
}

BlockingPool* worker_blocking_pool() { return t_worker_pool; }

namespace detail {

void set_worker_blocking_pool(BlockingPool* pool) { t_worker_pool = pool; }

void log_blocking_failure(const BlockingError& error) {
    spdlog::error("blocking task failed: {}", error.message());
}

}  // namespace detail

}  // namespace tw::server::async
