/*
 * Keeps a pointer to a BlockingPool inside an execution context as an Asio service, so code
 * holding only the context can find the pool. Attaching creates the service on first use and
 * overwrites any earlier pointer; the context never owns the pool.
 */
#include "server/async/long_waits.hpp"

#include <atomic>

namespace tw::server::async {

namespace {

// Carries the long-wait pool of an io_context's tasks.
class LongWaitService final : public boost::asio::execution_context::service {
  public:
    static boost::asio::execution_context::id id;
    explicit LongWaitService(boost::asio::execution_context& context) : service(context) {}

    std::atomic<BlockingPool*> pool{nullptr};

  private:
    void shutdown() override {}
};

boost::asio::execution_context::id LongWaitService::id;

}  // namespace

void attach_long_wait_pool(boost::asio::execution_context& context, BlockingPool& pool) {
    boost::asio::use_service<LongWaitService>(context).pool.store(&pool);
}

BlockingPool* attached_long_wait_pool(boost::asio::execution_context& context) {
    // use_service would create a missing service, so this check keeps a lookup from adding one.
    if (!boost::asio::has_service<LongWaitService>(context)) return nullptr;
    return boost::asio::use_service<LongWaitService>(context).pool.load();
}

}  // namespace tw::server::async
