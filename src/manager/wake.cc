#include "src/manager/wake.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include "lib/runtime/first_of.h"
#include "lib/runtime/foreign_step.h"
#include "lib/runtime/quiet_thread.h"

namespace tolvo::manager {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// The deadlines of every pending wait, and the one thread that fires those
// that pass. The thread sleeps until the earliest deadline it knew of when it
// went to sleep; a wait adds its deadline and wakes the thread only when it
// is earlier than that, and a wait that ended removes its own. A thread
// woken for a deadline that was removed finds nothing due and sleeps again.
class Deadlines {
 public:
  using Key = std::pair<SteadyTime, uint64_t>;

  static Deadlines& get() {
    static Deadlines* d = new Deadlines;  // leaked: its thread outlives main
    return *d;
  }

  Key add(SteadyTime at, std::weak_ptr<WakeLink> link) {
    std::lock_guard lock(mu_);
    Key key{at, next_++};
    due_.emplace(key, std::move(link));
    if (at < sleeping_until_) {
      sleeping_until_ = at;
      changed_.notify_one();
    }
    return key;
  }

  void remove(const Key& key) {
    std::lock_guard lock(mu_);
    due_.erase(key);
  }

 private:
  Deadlines() { runtime::start_quiet_thread([this] { run(); }); }

  void run() {
    ::pthread_setname_np(::pthread_self(), "wake-deadlines");
    std::vector<std::weak_ptr<WakeLink>> passed;
    std::unique_lock lock(mu_);
    for (;;) {
      const SteadyTime now = std::chrono::steady_clock::now();
      while (!due_.empty() && due_.begin()->first.first <= now) {
        passed.push_back(std::move(due_.begin()->second));
        due_.erase(due_.begin());
      }
      if (!passed.empty()) {
        lock.unlock();
        for (const auto& weak : passed) {
          if (auto link = weak.lock()) link->fire(Wake::kTimedOut);
        }
        passed.clear();  // a last reference to a link ends here, unlocked
        lock.lock();
        continue;
      }
      sleeping_until_ = due_.empty() ? SteadyTime::max() : due_.begin()->first.first;
      if (sleeping_until_ == SteadyTime::max()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, sleeping_until_);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<Key, std::weak_ptr<WakeLink>> due_;      // guarded by mu_
  SteadyTime sleeping_until_ = SteadyTime::max();   // guarded by mu_; what the thread waits for
  uint64_t next_ = 0;                               // guarded by mu_
};

// Takes a wait's deadline off the list when the wait ends, however it ends.
class DeadlineEntry {
 public:
  DeadlineEntry(SteadyTime at, std::shared_ptr<WakeLink> link) : link_(std::move(link)) {
    key_ = Deadlines::get().add(at, link_);
  }
  ~DeadlineEntry() {
    link_->detach();
    Deadlines::get().remove(key_);
  }
  DeadlineEntry(const DeadlineEntry&) = delete;
  DeadlineEntry& operator=(const DeadlineEntry&) = delete;

 private:
  std::shared_ptr<WakeLink> link_;
  Deadlines::Key key_;
};

}  // namespace

// The waits suspended on one execution context. Its shutdown takes their
// completions and destroys them, which frees the waiting coroutines.
class WakeParking : public asio::execution_context::service {
 public:
  using key_type = WakeParking;
  static inline asio::execution_context::id id;

  explicit WakeParking(asio::execution_context& context) : service(context) {}

  void park(Wake* wake) {
    std::lock_guard lock(mu_);
    parked_.insert(wake);
  }
  void unpark(Wake* wake) {
    std::lock_guard lock(mu_);
    parked_.erase(wake);
  }

 private:
  void shutdown() override {
    std::vector<asio::any_completion_handler<void()>> taken;
    {
      std::lock_guard lock(mu_);
      for (Wake* wake : parked_) {
        std::lock_guard inner(wake->mu_);
        if (wake->waiter_) taken.push_back(std::move(*wake->waiter_));
        wake->waiter_.reset();
      }
      parked_.clear();
    }
    // Destroyed unlocked: a frame's end may release its Wake.
  }

  std::mutex mu_;
  std::set<Wake*> parked_;  // guarded by mu_; each holds a waiter
};

std::shared_ptr<Wake> Wake::make(asio::any_io_executor executor) {
  return std::shared_ptr<Wake>(new Wake(std::move(executor)));
}

Wake::Wake(asio::any_io_executor executor)
    : executor_(std::move(executor)),
      context_(asio::query(executor_, asio::execution::context)),
      parking_(&asio::use_service<WakeParking>(context_)) {}

void Wake::fire(int code) {
  std::lock_guard lock(mu_);
  if (fired_) return;
  fired_ = code;
  if (waiter_) post_resume_locked();  // else the wait sees it when it begins
}

void Wake::post_resume_locked() {
  if (posted_) return;
  posted_ = true;
  // Never run inline: a firer never resumes the waiter on its own stack
  // (where the waiter could detach and free what the firer still uses). The
  // context is alive here: its shutdown detaches the waiter's link first.
  if (ResumeHere::take(*this)) return;
  try {
    asio::post(executor_, [self = shared_from_this()] { self->resume(); });
  } catch (...) {
    // No memory for the post: the waiter stays parked until its
    // cancellation, which posts the resume anew, or its context's shutdown.
    posted_ = false;
  }
}

void Wake::resume() {
  std::optional<asio::any_completion_handler<void()>> waiter;
  {
    std::lock_guard lock(mu_);
    if (!waiter_) return;
    waiter.emplace(std::move(*waiter_));
    waiter_.reset();
  }
  parking_->unpark(this);
  // Cleared here, where cancellation is delivered, so no cancel handler runs
  // once the wait is over.
  if (slot_.is_connected()) slot_.clear();
  std::move(*waiter)();
}

asio::awaitable<int> Wake::wait_until(SteadyTime deadline) {
  std::shared_ptr<Wake> self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    if (fired_) co_return *fired_;
  }
  std::optional<DeadlineEntry> entry;
  if (deadline != SteadyTime::max()) entry.emplace(deadline, std::make_shared<WakeLink>(this));
  // A named initiation: g++ 12 destroys a temporary argument inside a
  // co_await expression twice.
  auto initiation = [this](auto handler) {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    parking_->park(this);
    std::lock_guard lock(mu_);
    slot_ = slot;
    waiter_.emplace(std::move(handler));
    if (fired_) post_resume_locked();
    if (posted_) return;  // else the cancellation may still post it
    if (slot_.is_connected()) {
      slot_.assign([this](asio::cancellation_type) {
        std::lock_guard lock(mu_);
        aborted_ = true;
        post_resume_locked();
      });
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
  std::lock_guard lock(mu_);
  if (fired_) co_return *fired_;
  if (aborted_) throw boost::system::system_error(asio::error::operation_aborted);
  co_return kTimedOut;  // not reached: only a fire or the cancellation resumes the wait
}

asio::awaitable<int> Wake::wait_until(runtime::Clock& clock, runtime::Clock::time_point deadline) {
  auto wait = wait_until(SteadyTime::max());
  auto sleep = clock.sleep_until(deadline);
  auto first = co_await runtime::first_of(std::move(wait), std::move(sleep));
  if (first.index() == 1) co_return kTimedOut;
  co_return std::get<0>(first);
}

void start_wake_deadlines() { Deadlines::get(); }

namespace {
thread_local ResumeHere* collecting = nullptr;  // the calling thread's, while it collects
}  // namespace

ResumeHere::ResumeHere(void (*on_long)()) : on_long_(on_long) { collecting = this; }

ResumeHere::~ResumeHere() {
  run();
  collecting = nullptr;
}

bool ResumeHere::take(Wake& wake) {
  ResumeHere* here = collecting;
  if (here == nullptr) return false;
  // Room first, growing as push_back does: a counted step must be kept.
  std::vector<std::shared_ptr<Wake>>& taken = here->taken_;
  if (taken.size() == taken.capacity()) {
    try {
      taken.reserve(taken.empty() ? 1 : 2 * taken.size());
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  if (!runtime::enter_foreign_step(wake.context_)) return false;
  taken.push_back(wake.shared_from_this());
  return true;
}

void ResumeHere::run() noexcept {
  collecting = nullptr;  // what the steps fire goes the usual way
  std::vector<std::shared_ptr<Wake>> taken = std::move(taken_);
  taken_.clear();
  for (std::shared_ptr<Wake>& wake : taken) {
    // The resume goes through the waiter's executor (its strand): held by
    // the step, it runs on this thread when the step's job returns. The
    // posted copy of `wake` is the one that stays: ours goes within the step.
    bool posted = false;
    auto post_resume = [&wake, &posted] {
      asio::post(wake->executor_, [wake] { wake->resume(); });
      posted = true;
      wake.reset();
    };
    // The step ends its count however it ends. By reference, the job is
    // made without memory. A step that throws after the post (a held job)
    // has handed on what it held; the exception has nobody to go to here.
    try {
      runtime::run_foreign_step(wake->context_, std::ref(post_resume), on_long_);
    } catch (...) {
      if (!posted) post_resume_or_leave(std::move(wake));
    }
  }
  collecting = this;
}

void ResumeHere::post_resume_or_leave(std::shared_ptr<Wake> wake) noexcept {
  Wake& w = *wake;
  // While the waiter is parked its context is alive: the context's shutdown
  // takes the waiter under mu_. Without it there is nothing to resume.
  std::lock_guard lock(w.mu_);
  if (!w.waiter_) return;
  try {
    asio::post(w.executor_, [wake = std::move(wake)] { wake->resume(); });
  } catch (...) {
    // No memory for the post either: the waiter stays parked until its
    // cancellation, which posts the resume anew, or its context's shutdown.
    w.posted_ = false;
  }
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
