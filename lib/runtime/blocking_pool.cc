#include "lib/runtime/blocking_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <pthread.h>

namespace tolvo::runtime {

BlockingPool::BlockingPool(unsigned max_threads, std::chrono::steady_clock::duration keep_alive)
    : max_threads_(std::max(max_threads, 1u)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  stop();
  join();
}

void BlockingPool::post(Job job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;  // `job` dies unrun, outside the lock
    take_ended(ended);
    queue_.push_back(std::move(job));
    // Every queued job beyond the idle threads wants a thread of its own.
    if (queue_.size() > idle_ && live_ < max_threads_) {
      try {
        threads_.emplace_back([this] { work(); });
        ++live_;
      } catch (const std::system_error&) {
        if (live_ == 0) {
          job = std::move(queue_.back());
          queue_.pop_back();
          throw;
        }
        // The threads there are will get to it.
      }
    }
    if (idle_ > 0) work_ready_.notify_one();
  }
  for (std::thread& t : ended) t.join();
}

void BlockingPool::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  work_ready_.notify_all();
  // `dropped` is destroyed here, outside the lock.
}

void BlockingPool::join() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
  }
  for (std::thread& t : all) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(mu_);
  ended_.clear();
}

size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

size_t BlockingPool::idle_threads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void BlockingPool::work() {
  ::pthread_setname_np(::pthread_self(), "rt-blocking");
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && !stopped_) {
      ++idle_;
      const bool woken = work_ready_.wait_for(lock, keep_alive_, [this] { return stopped_ || !queue_.empty(); });
      --idle_;
      if (!woken) break;  // idle for the whole keep-alive
    }
    if (stopped_) break;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds is released outside the lock
    lock.lock();
  }
  --live_;
  ended_.push_back(std::this_thread::get_id());
}

void BlockingPool::take_ended(std::vector<std::thread>& out) {
  for (std::thread::id id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  ended_.clear();
}

}  // namespace tolvo::runtime
