#include "lib/runtime/blocking.h"

#include <mutex>
#include <optional>
#include <stdexcept>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace tolvo::runtime::detail {

namespace asio = boost::asio;

namespace {

class BlockingPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& ctx) : service(ctx) {}

  void set(asio::any_io_executor pool) {
    std::lock_guard lock(mu_);
    pool_ = std::move(pool);
  }

  asio::any_io_executor get() {
    std::lock_guard lock(mu_);
    if (!pool_) throw std::logic_error(kNoBlockingPoolMessage);
    return *pool_;
  }

 private:
  void shutdown() override {}

  std::mutex mu_;
  std::optional<asio::any_io_executor> pool_;  // guarded by mu_
};

asio::execution_context::id BlockingPool::id;

}  // namespace

void set_blocking_executor(asio::execution_context& ctx, asio::any_io_executor pool) {
  asio::use_service<BlockingPool>(ctx).set(std::move(pool));
}

asio::any_io_executor blocking_executor(const asio::any_io_executor& ex) {
  return asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context)).get();
}

}  // namespace tolvo::runtime::detail
