// Clock: the one source of time for budgets, back-offs and bounded waits.
// Code that waits a fixed time or measures a budget takes a Clock& (or a
// shared_ptr<Clock>) instead of reading steady_clock and arming its own
// timer, so that tests drive that time by hand and a 60 s budget runs in
// microseconds.
//
//   runtime::Clock& clock = runtime::real_clock();
//   auto start = clock.now();
//   co_await clock.sleep_for(std::chrono::seconds(2));
//
// Two implementations: real_clock() (steady_clock and the timer thread of timer.h) and
// ManualClock for tests. Waiting for "a sleep or something else, whichever
// comes first" is `co_await (clock.sleep_until(d) || other())` with Asio's
// awaitable operators: the loser is cancelled.
//
// Thread safety: every method of both clocks may be called from any thread
// or task at any time. A sleep honours its task's cancellation: it ends with
// operation_aborted, thrown as boost::system::system_error.
#ifndef TOLVO_LIB_RUNTIME_CLOCK_H_
#define TOLVO_LIB_RUNTIME_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/deadline.h"
#include "lib/runtime/notify.h"

namespace tolvo::runtime {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // The current reading; never goes back.
  virtual time_point now() const = 0;

  // Returns once now() has reached `deadline` (at once if it has).
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;

  // sleep_until(now() + d), the sum saturating; a negative d counts as zero.
  template <class Rep, class Period>
  boost::asio::awaitable<void> sleep_for(std::chrono::duration<Rep, Period> d) {
    return sleep_until(saturating_deadline(now(), d));
  }
};

// The process's clock: steady_clock, sleeps kept by async_wait_until
// (timer.h) and resumed on the sleeping task's executor. One shared instance.
Clock& real_clock();
std::shared_ptr<Clock> shared_real_clock();

// A clock that moves only when told. It starts at a fixed reading far from
// the clock's limits.
//
// kAdvanceOnSleep: every sleep moves the time forward to its deadline and
// returns after one trip through the executor, so code that sleeps through a
// budget runs straight through it. kHeld: a sleep waits until advance()
// reaches its deadline; tests wait for the sleep to begin with
// wait_for_sleepers() (an event, not a poll), then advance or let another
// event win the race.
class ManualClock : public Clock {
 public:
  enum class Mode { kAdvanceOnSleep, kHeld };

  explicit ManualClock(Mode mode = Mode::kAdvanceOnSleep);

  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;

  // Moves the time forward by `d` and wakes the sleeps now due.
  void advance(duration d);

  // How long each sleep begun so far was asked to last (deadline minus the
  // reading at its start, zero when already due), in order.
  std::vector<duration> sleeps() const;

  // Sleeps waiting in kHeld mode right now.
  size_t sleepers() const;

  // Blocks the calling thread until at least `n` sleeps are waiting.
  void wait_for_sleepers(size_t n) const;

  // Blocks the calling thread until at least `n` sleeps have begun in all.
  void wait_for_sleeps(size_t n) const;

  // The same for a coroutine; a single task may use it at a time.
  boost::asio::awaitable<void> until_sleepers(size_t n);

 private:
  struct Sleeper {
    time_point deadline;
    Notify due;
  };

  const Mode mode_;
  mutable std::mutex mu_;
  mutable std::condition_variable sleepers_changed_;
  time_point now_;                               // guarded by mu_
  std::vector<duration> sleeps_;                 // guarded by mu_
  std::list<std::shared_ptr<Sleeper>> waiting_;  // guarded by mu_; kHeld sleeps not yet due
  Notify sleeper_added_;                         // for until_sleepers
};

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_CLOCK_H_
