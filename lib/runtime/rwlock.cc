#include "lib/runtime/rwlock.h"

#include <utility>

namespace tolvo::runtime {

AsyncRwLock::Guard::Guard(Guard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}

AsyncRwLock::Guard& AsyncRwLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

AsyncRwLock::Guard::~Guard() { unlock(); }

void AsyncRwLock::Guard::unlock() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock(exclusive_);
}

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::lock_shared() {
  co_await wait(kShared);
  co_return Guard(this, false);
}

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::lock() {
  co_await wait(kExclusive);
  co_return Guard(this, true);
}

// Waiters are only asked in arrival order, so a reader queued behind a writer
// is never asked before that writer has been let in.
bool AsyncRwLock::take_locked(int kind) {
  if (writer_) return false;
  if (kind == kShared) {
    ++readers_;
    return true;
  }
  if (readers_ > 0) return false;
  writer_ = true;
  return true;
}

void AsyncRwLock::unlock(bool exclusive) {
  std::unique_lock lock(mu_);
  if (exclusive) {
    writer_ = false;
  } else {
    --readers_;
  }
  wake(std::move(lock));
}

}  // namespace tolvo::runtime
