/*
 * Guards a locked_ flag with mu_: lock() and try_lock() set it and return a Guard, whose release
 * clears it and wakes the queue.
 */
#include "lib/runtime/mutex.h"

#include <utility>

namespace tolvo::runtime {

AsyncMutex::Guard::Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Without this, a lock already held here would never be released.
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  // Clears mutex_ first, so a second unlock() or the destructor releases nothing.
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await wait(0);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::take_locked(int) {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  std::unique_lock lock(mu_);
  locked_ = false;
  wake(std::move(lock));
}

}  // namespace tolvo::runtime
