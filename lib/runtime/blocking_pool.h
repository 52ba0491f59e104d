// BlockingPool: the threads that run blocking work (run_blocking), started on
// demand. A job goes to an idle thread when there is one, else to a new
// thread while fewer than `max_threads` live, else it waits its turn in
// arrival order. A thread that finds no work for `keep_alive` ends, so an
// idle process holds no blocking threads.
//
// The Runtime owns one; run_blocking reaches it through the coroutine's
// execution context.
//
// Thread safety: post() from any thread; stop() and join() from the owner,
// once, after which post() drops its job.
#ifndef TOLVO_LIB_RUNTIME_BLOCKING_POOL_H_
#define TOLVO_LIB_RUNTIME_BLOCKING_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvo::runtime {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  BlockingPool(unsigned max_threads, std::chrono::steady_clock::duration keep_alive);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Stops and joins.
  ~BlockingPool();

  // Runs `job` on a pool thread; `job` must not throw. Throws
  // std::system_error when no thread runs and none can be started. After
  // stop(), destroys `job` unrun.
  void post(Job job);

  // Destroys queued jobs unrun and refuses new ones; running jobs go on.
  void stop();

  // Waits for every thread to end (call stop() first). Idempotent.
  void join();

  // Threads alive now, busy or idle.
  size_t threads() const;
  // Threads waiting for work now.
  size_t idle_threads() const;

 private:
  void work();
  // Moves the threads that have left work() into `out`, to be joined.
  void take_ended(std::vector<std::thread>& out);

  const unsigned max_threads_;
  const std::chrono::steady_clock::duration keep_alive_;

  mutable std::mutex mu_;
  std::condition_variable work_ready_;
  std::deque<Job> queue_;                   // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_; ended ones until joined
  std::vector<std::thread::id> ended_;      // guarded by mu_; left work(), not yet joined
  unsigned live_ = 0;                       // guarded by mu_; threads in work()
  unsigned idle_ = 0;                       // guarded by mu_; threads waiting for work
  bool stopped_ = false;                    // guarded by mu_
};

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_BLOCKING_POOL_H_
