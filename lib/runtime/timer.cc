#include "lib/runtime/timer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <boost/asio/execution_context.hpp>

#include "lib/runtime/quiet_thread.h"

namespace tolvo::runtime::detail {

using TimePoint = std::chrono::steady_clock::time_point;

struct TimerEntry {
  boost::asio::execution_context* context = nullptr;
  TimerDone done;         // guarded by the timers' mutex while queued
  bool queued = false;    // guarded by the timers' mutex
  std::multimap<TimePoint, std::shared_ptr<TimerEntry>>::iterator pos;
};

namespace {

// The waits of every io_context and the thread that ends them. Leaked: its
// thread serves until the process ends.
class Timers {
 public:
  static Timers& get() {
    static Timers* t = new Timers;
    return *t;
  }

  std::shared_ptr<TimerEntry> add(boost::asio::execution_context& context, TimePoint deadline, TimerDone& done) {
    if (deadline <= std::chrono::steady_clock::now()) return nullptr;
    auto entry = std::make_shared<TimerEntry>();
    entry->context = &context;
    entry->done = std::move(done);
    std::lock_guard lock(mu_);
    entry->pos = waits_.emplace(deadline, entry);
    entry->queued = true;
    arm_locked();
    return entry;
  }

  void cancel(const std::shared_ptr<TimerEntry>& entry) {
    TimerDone done;
    {
      std::lock_guard lock(mu_);
      if (!entry->queued) return;
      done = take_locked(*entry);
      arm_locked();
    }
    done(boost::asio::error::operation_aborted);
  }

  // Drops the waits of `context` without running them.
  void drop(boost::asio::execution_context& context) {
    std::vector<TimerDone> dropped;
    {
      std::lock_guard lock(mu_);
      for (auto it = waits_.begin(); it != waits_.end();) {
        TimerEntry& entry = *(it++)->second;
        if (entry.context == &context) dropped.push_back(take_locked(entry));
      }
      arm_locked();
    }
  }

 private:
  Timers() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    start_quiet_thread([this] { run(); });
  }

  TimerDone take_locked(TimerEntry& entry) {
    entry.queued = false;
    TimerDone done = std::move(entry.done);
    waits_.erase(entry.pos);  // may free `entry`
    return done;
  }

  // Arms the timerfd for the earliest deadline, or disarms it.
  void arm_locked() {
    const bool want = !waits_.empty();
    const TimePoint at = want ? waits_.begin()->first : TimePoint{};
    if (want == armed_ && at == armed_at_) return;
    itimerspec spec{};
    if (want) {
      // Zero would disarm; steady_clock reads CLOCK_MONOTONIC.
      const int64_t ns = std::max<int64_t>(1, std::chrono::nanoseconds(at.time_since_epoch()).count());
      spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
    armed_ = want;
    armed_at_ = at;
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "rt-timer");
    for (;;) {
      uint64_t expirations = 0;
      if (::read(fd_, &expirations, sizeof expirations) < 0 && errno != EINTR && errno != EAGAIN) return;
      // Completed under the lock: drop() then cannot return, nor its
      // io_context go, while a completion is on its way there.
      std::lock_guard lock(mu_);
      armed_ = false;
      const TimePoint now = std::chrono::steady_clock::now();
      while (!waits_.empty() && waits_.begin()->first <= now) {
        take_locked(*waits_.begin()->second)(boost::system::error_code());
      }
      arm_locked();
    }
  }

  const int fd_;
  std::mutex mu_;
  std::multimap<TimePoint, std::shared_ptr<TimerEntry>> waits_;  // guarded by mu_
  bool armed_ = false;                                            // guarded by mu_
  TimePoint armed_at_;                                            // guarded by mu_
};

// Registered on each io_context that waits: its shutdown drops the waits
// left, whose handlers would otherwise outlive it.
class TimerService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit TimerService(boost::asio::execution_context& context) : service(context) {}
  void shutdown() override { Timers::get().drop(context()); }
};

}  // namespace

std::shared_ptr<TimerEntry> start_timer(boost::asio::execution_context& context, TimePoint deadline,
                                        TimerDone& done) {
  boost::asio::use_service<TimerService>(context);
  return Timers::get().add(context, deadline, done);
}

void cancel_timer(const std::shared_ptr<TimerEntry>& entry) { Timers::get().cancel(entry); }

}  // namespace tolvo::runtime::detail
