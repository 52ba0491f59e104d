/*
 * Ends a sleep either through async_wait_until on the steady clock or through a reading that its
 * callers move by hand. The manual clock keeps that reading, the record of sleeps and the list of
 * held sleeps under mu_. A held sleep_until enters itself in the list and suspends; advance()
 * takes the due entries out and notifies them.
 */
#include "lib/runtime/clock.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/timer.h"

namespace tolvo::runtime {

namespace asio = boost::asio;

namespace {

class SteadyClock : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

  asio::awaitable<void> sleep_until(time_point deadline) override {
    co_await async_wait_until(co_await asio::this_coro::executor, deadline, asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Clock> shared_real_clock() {
  // Never destroyed: tasks may still sleep on it while statics go.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SteadyClock>());
  return *clock;
}

// The temporary copy dies here, but the heap-held shared_ptr still owns the clock, so the
// reference stays valid.
Clock& real_clock() { return *shared_real_clock(); }

ManualClock::ManualClock(Mode mode)
    : mode_(mode), now_(time_point{} + std::chrono::hours(24 * 365)) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  std::shared_ptr<Sleeper> sleeper;
  {
    std::lock_guard lock(mu_);
    // Recorded before now_ moves: with kAdvanceOnSleep a 4 s sleep would otherwise be listed as 0
    // s.
    sleeps_.push_back(std::max(deadline - now_, duration::zero()));
    if (mode_ == Mode::kAdvanceOnSleep) {
      // A deadline already past must not turn the clock back.
      now_ = std::max(now_, deadline);
    } else if (deadline > now_) {
      sleeper = std::make_shared<Sleeper>();
      sleeper->deadline = deadline;
      waiting_.push_back(sleeper);
    }
  }
  sleepers_changed_.notify_all();
  if (!sleeper) {
    // One trip through the executor: the sleep is a suspension point, as a
    // real one is, so other tasks run and an abort is seen here.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return;
  }
  sleeper_added_.notify_one();
  // Takes the entry out however the sleep ends, cancellation included. After advance() has erased
  // it, remove() finds nothing. Declared after `sleeper`, so it is destroyed while that pointer
  // still lives.
  struct Unregister {
    ManualClock* clock;
    std::shared_ptr<Sleeper>* sleeper;
    ~Unregister() {
      {
        std::lock_guard lock(clock->mu_);
        clock->waiting_.remove(*sleeper);
      }
      clock->sleepers_changed_.notify_all();
    }
  } unregister{this, &sleeper};
  co_await sleeper->due.wait();
}

void ManualClock::advance(duration d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mu_);
    now_ = saturating_deadline(now_, d);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if ((*it)->deadline <= now_) {
        due.push_back(std::move(*it));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Notified outside the lock, which each woken sleep takes again in ~Unregister. `due` shares
  // ownership, so a sleep cancelled meanwhile leaves its Notify alive.
  for (auto& sleeper : due) sleeper->due.notify_one();
  if (!due.empty()) sleepers_changed_.notify_all();
}

std::vector<Clock::duration> ManualClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void ManualClock::wait_for_sleepers(size_t n) const {
  std::unique_lock lock(mu_);
  sleepers_changed_.wait(lock, [&] { return waiting_.size() >= n; });
}

void ManualClock::wait_for_sleeps(size_t n) const {
  std::unique_lock lock(mu_);
  sleepers_changed_.wait(lock, [&] { return sleeps_.size() >= n; });
}

// Counts again after each wake-up, since one new sleep need not bring the total to n; mu_ is not
// held across the suspension.
asio::awaitable<void> ManualClock::until_sleepers(size_t n) {
  while (sleepers() < n) co_await sleeper_added_.wait();
}

}  // namespace tolvo::runtime
