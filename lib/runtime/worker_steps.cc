#include "lib/runtime/worker_steps.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <boost/asio/execution.hpp>
#include <boost/asio/require.hpp>

#include "lib/runtime/quiet_thread.h"

namespace tolvo::runtime::detail {

namespace {

// One worker thread's held jobs and the timer that hands them on.
struct Held {
  explicit Held(uint64_t id) : id(id), timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}
  ~Held() {
    if (timer >= 0) ::close(timer);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // Arms the timer unless it is armed (mu held). Without a timer (no fd
  // left), held jobs are handed on at once.
  bool arm_locked() {
    if (armed) return true;
    itimerspec spec{};
    spec.it_value.tv_nsec = std::chrono::nanoseconds(kShareAfter).count();
    armed = timer >= 0 && ::timerfd_settime(timer, 0, &spec, nullptr) == 0;
    return armed;
  }
  void disarm_locked() {
    if (!armed) return;
    itimerspec spec{};
    ::timerfd_settime(timer, 0, &spec, nullptr);
    armed = false;
  }

  const uint64_t id;
  const int timer;
  std::mutex mu;
  std::deque<StepJob> jobs;                       // guarded by mu
  boost::asio::io_context* context = nullptr;     // guarded by mu; the running step's
  bool armed = false;                             // guarded by mu
  void (*on_long)() = nullptr;                    // guarded by mu; a watched step's, while it runs
};

// Posts `jobs` to `context` as steps, front first; false when memory for a
// post ran out, the jobs from that one on left in `jobs`. (The io_context
// takes a job only once it has the memory for it: a failed post leaves it.)
bool hand_on(boost::asio::io_context& context, std::deque<StepJob>& jobs) noexcept {
  auto executor = boost::asio::require(context.get_executor(), boost::asio::execution::blocking.never);
  while (!jobs.empty()) {
    Step step(context, std::move(jobs.front()));
    try {
      executor.execute(std::move(step));
    } catch (...) {
      jobs.front() = std::move(step).take();
      return false;
    }
    jobs.pop_front();
  }
  return true;
}

// The thread that hands on the jobs of a worker whose timer fired. Leaked:
// its thread serves until the process ends.
class Sharer {
 public:
  static Sharer& get() {
    static Sharer* s = new Sharer;
    return *s;
  }

  std::shared_ptr<Held> add() {
    std::lock_guard lock(mu_);
    auto held = std::make_shared<Held>(next_++);
    if (held->timer >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = held->id;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, held->timer, &ev);
    }
    all_.emplace(held->id, held);
    return held;
  }

  void remove(uint64_t id) {
    std::lock_guard lock(mu_);
    all_.erase(id);
  }

 private:
  Sharer() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) { start_quiet_thread([this] { run(); }); }

  void run() {
    ::pthread_setname_np(::pthread_self(), "rt-sharer");
    epoll_event events[16];
    for (;;) {
      int n = ::epoll_wait(epoll_, events, 16, -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) fire(events[i].data.u64);
    }
  }

  void fire(uint64_t id) {
    std::shared_ptr<Held> held;
    {
      std::lock_guard lock(mu_);
      auto it = all_.find(id);
      if (it != all_.end()) held = it->second.lock();
    }
    if (!held) return;
    uint64_t expirations = 0;
    if (::read(held->timer, &expirations, sizeof expirations) != sizeof expirations) return;  // disarmed meanwhile
    void (*on_long)() = nullptr;
    {
      std::lock_guard lock(held->mu);
      held->armed = false;
      on_long = held->on_long;
      // Posted under the lock: the step cannot end, nor its io_context go,
      // while these jobs are on their way. What finds no memory stays held.
      if (held->context != nullptr) hand_on(*held->context, held->jobs);
    }
    if (on_long != nullptr) on_long();
  }

  const int epoll_;
  std::mutex mu_;
  std::unordered_map<uint64_t, std::weak_ptr<Held>> all_;  // guarded by mu_
  uint64_t next_ = 0;                                       // guarded by mu_
};

// The calling thread's Held, made on its first step; gone with the thread.
class Mine {
 public:
  Held& get() {
    if (!held_) held_ = Sharer::get().add();
    return *held_;
  }
  ~Mine() {
    if (held_) Sharer::get().remove(held_->id);
  }

 private:
  std::shared_ptr<Held> held_;
};

thread_local Mine mine;
thread_local Held* current = nullptr;  // while the thread runs a step

// Ends the calling thread's step, however it ends: a job that threw leaves
// the jobs it held to the io_context, and those it has no memory to post
// run here, still within the step, their exceptions dropped (the first one
// is on its way).
class StepScope {
 public:
  StepScope(Held& held, boost::asio::io_context& context) : held_(held) {
    std::lock_guard lock(held_.mu);
    held_.context = &context;
    current = &held_;
  }
  ~StepScope() {
    for (;;) {
      StepJob next;
      {
        std::lock_guard lock(held_.mu);
        if (hand_on(*held_.context, held_.jobs)) {
          held_.disarm_locked();
          held_.context = nullptr;
          held_.on_long = nullptr;
          current = nullptr;
          return;
        }
        next = std::move(held_.jobs.front());
        held_.jobs.pop_front();
      }
      try {
        next();
      } catch (...) {
      }
    }
  }
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;

 private:
  Held& held_;
};

}  // namespace

void prepare_step_thread() {
  (void)mine.get();
  // The thread's first heap pages, touched now: freed below the trim
  // threshold, they stay with the thread's arena for its first steps.
  constexpr size_t kFirstHeap = 96 << 10;
  if (auto* p = static_cast<volatile char*>(std::malloc(kFirstHeap))) {
    for (size_t i = 0; i < kFirstHeap; i += 4096) p[i] = 0;
    std::free(const_cast<char*>(p));
  }
}

bool in_step_of(const boost::asio::execution_context& context) {
  return current != nullptr && current->context == &context;
}

bool hold_for_step_end(StepJob& job) {
  std::lock_guard lock(current->mu);
  try {
    current->jobs.push_back(std::move(job));  // moves only once it has the room
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

namespace {

// Runs `job` and the jobs it holds in `held`'s step scope.
void run_in_scope(Held& held, boost::asio::io_context& context, StepJob& job, void (*on_long)()) {
  StepScope scope(held, context);
  if (on_long != nullptr) {
    bool watched;
    {
      std::lock_guard lock(held.mu);
      held.on_long = on_long;
      watched = held.arm_locked();
    }
    if (!watched) on_long();  // without a timer, any step may be long
  }
  job();
  for (;;) {
    StepJob next;
    {
      std::lock_guard lock(held.mu);
      if (held.jobs.empty()) break;
      next = std::move(held.jobs.front());
      held.jobs.pop_front();
      if (held.jobs.empty()) {
        if (held.on_long == nullptr) held.disarm_locked();  // a watched step stays armed to its end
      } else if (!held.arm_locked()) {
        hand_on(context, held.jobs);  // what finds no memory runs here
      }
    }
    next();
  }
}

}  // namespace

void run_step(boost::asio::io_context& context, StepJob& job) {
  if (current != nullptr) {  // within a step already (of this context, or of another one run nested)
    job();
    return;
  }
  run_in_scope(mine.get(), context, job, nullptr);
}

void run_watched_step(boost::asio::io_context& context, StepJob& job, void (*on_long)()) {
  run_in_scope(mine.get(), context, job, on_long);
}

}  // namespace tolvo::runtime::detail
