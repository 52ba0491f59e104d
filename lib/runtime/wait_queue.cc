#include "lib/runtime/wait_queue.h"

#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvo::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct Waiter {
  int kind = 0;
  bool queued = false;  // guarded by the queue's mu_
  std::list<std::shared_ptr<Waiter>>::iterator pos;
  // In an optional: assigning to an any_completion_handler recurses forever
  // in this Boost version, emplacing does not.
  std::optional<asio::any_completion_handler<void(error_code)>> handler;
  asio::any_io_executor executor;  // where the waiter resumes
  asio::cancellation_slot slot;    // where its cancellation arrives
};

namespace {

// Resumes `w` with `ec` on its own executor. The slot is cleared there first:
// that is where cancellation is delivered, so no cancel handler can run after
// the primitive that installed it may be gone.
void resume(std::shared_ptr<Waiter> w, error_code ec) {
  asio::any_io_executor ex = w->executor;
  asio::post(ex, [w = std::move(w), ec]() mutable {
    if (w->slot.is_connected()) w->slot.clear();
    std::move(*w->handler)(ec);
  });
}

}  // namespace

WaitQueue::~WaitQueue() = default;

size_t WaitQueue::waiting() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

asio::awaitable<void> WaitQueue::wait(int kind) {
  bool ready;
  {
    std::lock_guard lock(mu_);
    ready = queue_.empty() && take_locked(kind);
  }
  if (ready) co_return;
  auto initiation = [this, kind](auto handler) { park(kind, std::move(handler)); };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(initiation, asio::use_awaitable);
}

template <class Handler>
void WaitQueue::park(int kind, Handler handler) {
  auto w = std::make_shared<Waiter>();
  w->kind = kind;
  w->slot = asio::get_associated_cancellation_slot(handler);
  w->executor = asio::get_associated_executor(handler);
  w->handler.emplace(std::move(handler));

  std::unique_lock lock(mu_);
  if (queue_.empty() && take_locked(kind)) {  // the state changed since wait() looked
    lock.unlock();
    resume(std::move(w), {});
    return;
  }
  w->queued = true;
  w->pos = queue_.insert(queue_.end(), w);
  if (w->slot.is_connected()) {
    w->slot.assign([this, weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
      cancel(weak);
    });
  }
}

void WaitQueue::cancel(const std::weak_ptr<Waiter>& weak) {
  std::shared_ptr<Waiter> w = weak.lock();
  if (!w) return;  // already resumed
  std::unique_lock lock(mu_);
  if (!w->queued) return;  // granted: the grant stands and is on its way
  queue_.erase(w->pos);
  w->queued = false;
  // Its leaving may let the waiters behind it through (a cancelled writer
  // that held back readers).
  std::vector<std::shared_ptr<Waiter>> granted = grant_locked();
  lock.unlock();
  resume(std::move(w), asio::error::operation_aborted);
  for (auto& g : granted) resume(std::move(g), {});
}

void WaitQueue::wake(std::unique_lock<std::mutex> lock) {
  std::vector<std::shared_ptr<Waiter>> granted = grant_locked();
  lock.unlock();
  for (auto& g : granted) resume(std::move(g), {});
}

std::vector<std::shared_ptr<Waiter>> WaitQueue::grant_locked() {
  std::vector<std::shared_ptr<Waiter>> granted;
  while (!queue_.empty() && take_locked(queue_.front()->kind)) {
    std::shared_ptr<Waiter> w = std::move(queue_.front());
    queue_.pop_front();
    w->queued = false;
    granted.push_back(std::move(w));
  }
  return granted;
}

}  // namespace tolvo::runtime::detail
