#include "server/blocking.hpp"

#include <mutex>

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

namespace tw::server {

namespace {

std::mutex& current_mutex() {
    static std::mutex m;
    return m;
}

BlockingPool*& current_pool() {
    static BlockingPool* pool = nullptr;
    return pool;
}

// Blocking jobs hash with OpenSSL, whose per-thread state is freed when a
// pool thread ends, but only while the library is still initialised.
// Initialising it here, before any pool thread exists, registers OpenSSL's
// exit handler ahead of the pool's destructor, so at process exit the pool
// threads are joined (and their state freed) before OpenSSL cleans up.
void initialise_crypto_before_threads() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); }

}  // namespace

std::string BlockingError::message() const {
    switch (kind_) {
        case Kind::Panicked:
            return "task panicked: " + what_;
        case Kind::Cancelled:
            return "task was cancelled";
    }
    return {};
}

common::SpaceError blocking_join_error(const BlockingError& error) {
    return common::SpaceError::io(
        common::IoError::custom(common::IoErrorKind::Other, "blocking task join error: " + error.message()));
}

BlockingPool::BlockingPool(std::size_t threads)
    : pool_((initialise_crypto_before_threads(), threads == 0 ? 1 : threads)), threads_(threads == 0 ? 1 : threads) {
    std::lock_guard lock(current_mutex());
    previous_ = current_pool();
    current_pool() = this;
}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(current_mutex());
        if (current_pool() == this) current_pool() = previous_;
    }
    pool_.join();
}

namespace detail {

boost::asio::thread_pool::executor_type blocking_executor() {
    {
        std::lock_guard lock(current_mutex());
        if (auto* pool = current_pool()) return pool->executor();
    }
    // The fallback pool is not a BlockingPool, so it never takes the place of
    // a pool installed later; it is stopped and joined at process exit.
    static boost::asio::thread_pool fallback((initialise_crypto_before_threads(), BlockingPool::kDefaultThreads));
    return fallback.get_executor();
}

void log_blocking_failure(const BlockingError& error) { spdlog::error("blocking task failed: {}", error.message()); }

}  // namespace detail

}  // namespace tw::server
