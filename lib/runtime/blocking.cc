/*
 * Ties a BlockingPool to an execution context through asio's service registry, so code that holds
 * only an executor can find the pool. use_service creates the holder on first use, so a lookup on
 * a context that was never given a pool finds an empty one and throws.
 */
#include "lib/runtime/blocking.h"

#include <mutex>
#include <stdexcept>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace tolvo::runtime::detail {

namespace asio = boost::asio;

namespace {

// The blocking pool installed for one execution context.
class PoolOfContext : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit PoolOfContext(asio::execution_context& ctx) : service(ctx) {}

  void set(BlockingPool& pool) {
    std::lock_guard lock(mu_);
    pool_ = &pool;
  }

  BlockingPool& get() {
    std::lock_guard lock(mu_);
    if (pool_ == nullptr) throw std::logic_error(kNoBlockingPoolMessage);
    return *pool_;
  }

 private:
  // The pool isn't owned here, so there is nothing to release.
  void shutdown() override {}

  std::mutex mu_;
  BlockingPool* pool_ = nullptr;  // guarded by mu_
};

asio::execution_context::id PoolOfContext::id;

}  // namespace

void set_blocking_pool(asio::execution_context& ctx, BlockingPool& pool) {
  asio::use_service<PoolOfContext>(ctx).set(pool);
}

BlockingPool& blocking_pool(const asio::any_io_executor& ex) {
  return asio::use_service<PoolOfContext>(asio::query(ex, asio::execution::context)).get();
}

}  // namespace tolvo::runtime::detail
