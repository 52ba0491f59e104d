/*
 * Counts permits out of `free_` in take_locked() and back in through release(), while a move-only
 * Permit carries the duty to give one back.
 */
#include "lib/runtime/semaphore.h"

#include <algorithm>
#include <utility>

namespace tolvo::runtime {

AsyncSemaphore::Permit::Permit(Permit&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    semaphore_ = std::exchange(other.semaphore_, nullptr);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() { release(); }

void AsyncSemaphore::Permit::release() {
  // The pointer is cleared before the call, so a later release() or the destructor cannot return
  // the permit twice.
  if (semaphore_ != nullptr) std::exchange(semaphore_, nullptr)->release();
}

// Zero is raised to one; with no permits acquire() could never finish.
AsyncSemaphore::AsyncSemaphore(size_t permits) : free_(std::max<size_t>(permits, 1)) {}

boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  co_await wait(0);
  co_return Permit(this);
}

bool AsyncSemaphore::take_locked(int) {
  if (free_ == 0) return false;
  --free_;
  return true;
}

void AsyncSemaphore::release() {
  std::unique_lock lock(mu_);
  ++free_;
  wake(std::move(lock));
}

}  // namespace tolvo::runtime
