#include "src/manager/wake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "lib/runtime/first_of.h"

namespace tolvo::manager {

namespace asio = boost::asio;
using boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

std::shared_ptr<Wake> Wake::make(asio::any_io_executor executor) {
  return std::shared_ptr<Wake>(new Wake(std::move(executor)));
}

Wake::Wake(asio::any_io_executor executor) : executor_(executor), timer_(executor) {}

void Wake::fire(int code) {
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = code;
    if (!waiting_) return;  // the wait sees it when it begins
  }
  // Posted, never run inline: a firer never resumes the waiter on its own
  // stack (where the waiter could detach and free what the firer still uses).
  // An expiry in the past ends a pending wait and one about to begin alike.
  asio::post(executor_, [self = shared_from_this()] {
    std::lock_guard lock(self->mu_);
    self->timer_.expires_at(SteadyTime::min());
  });
}

asio::awaitable<int> Wake::wait_until(SteadyTime deadline) {
  std::shared_ptr<Wake> self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    if (fired_) co_return *fired_;
    timer_.expires_at(deadline);
    waiting_ = true;
  }
  auto token = asio::as_tuple(asio::use_awaitable);
  // A named initiation: g++ 12 destroys a temporary argument inside a
  // co_await expression twice.
  auto initiation = [this](auto handler) {
    std::lock_guard lock(mu_);
    timer_.async_wait(std::move(handler));
  };
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiation), token);
  std::lock_guard lock(mu_);
  waiting_ = false;
  if (fired_) co_return *fired_;
  if (ec) throw boost::system::system_error(asio::error::operation_aborted);
  co_return kTimedOut;
}

asio::awaitable<int> Wake::wait_until(runtime::Clock& clock, runtime::Clock::time_point deadline) {
  auto wait = wait_until(SteadyTime::max());
  auto sleep = clock.sleep_until(deadline);
  auto first = co_await runtime::first_of(std::move(wait), std::move(sleep));
  if (first.index() == 1) co_return kTimedOut;
  co_return std::get<0>(first);
}

void WakeLink::fire(int code) {
  std::lock_guard lock(mu_);
  if (wake_ != nullptr) wake_->fire(code);
}

void WakeLink::detach() {
  std::lock_guard lock(mu_);
  wake_ = nullptr;
}

}  // namespace tolvo::manager
