#include "src/manager/wake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "lib/runtime/first_of.h"

namespace tolvo::manager {

namespace asio = boost::asio;

std::shared_ptr<Wake> Wake::make(asio::any_io_executor executor) {
  return std::shared_ptr<Wake>(new Wake(std::move(executor)));
}

Wake::Wake(asio::any_io_executor executor) : executor_(executor), channel_(executor, 1) {}

void Wake::fire(int code) {
  // Posted, never run inline: a firer never resumes the waiter on its own
  // stack (where the waiter could detach and free what the firer still uses).
  asio::post(executor_, [self = shared_from_this(), code] {
    self->channel_.try_send(boost::system::error_code{}, code);
  });
}

asio::awaitable<int> Wake::wait_until(runtime::Clock& clock, runtime::Clock::time_point deadline) {
  auto receive = channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  auto sleep = clock.sleep_until(deadline);
  auto first = co_await runtime::first_of(std::move(receive), std::move(sleep));
  if (first.index() == 1) co_return kTimedOut;
  auto [ec, code] = std::get<0>(first);
  if (ec) throw boost::system::system_error(asio::error::operation_aborted);
  co_return code;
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
