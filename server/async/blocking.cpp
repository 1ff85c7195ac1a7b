#include "server/async/blocking.hpp"

#include <openssl/crypto.h>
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

BlockingPool::BlockingPool(std::size_t threads)
    : pool_((initialise_crypto_before_threads(), threads == 0 ? 1 : threads)),
      threads_(threads == 0 ? 1 : threads) {}

BlockingPool::~BlockingPool() { pool_.join(); }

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
