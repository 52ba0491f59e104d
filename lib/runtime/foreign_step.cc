#include "lib/runtime/foreign_step.h"

#include <condition_variable>
#include <mutex>

namespace tolvo::runtime {

namespace asio = boost::asio;

namespace {

// The foreign steps of one io_context: whether they are allowed, and how
// many are running.
class ForeignSteps : public asio::execution_context::service {
 public:
  using key_type = ForeignSteps;
  static inline asio::execution_context::id id;

  explicit ForeignSteps(asio::execution_context& context) : service(context) {}

  asio::io_context* workers = nullptr;  // set once, before any step
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;      // guarded by mu
  bool closed = false;  // guarded by mu

 private:
  void shutdown() override {}
};

// Ends the count of one step, however the step ends.
class Leave {
 public:
  explicit Leave(ForeignSteps& steps) : steps_(steps) {}
  ~Leave() {
    std::lock_guard lock(steps_.mu);
    if (--steps_.running == 0) steps_.idle.notify_all();
  }
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;

 private:
  ForeignSteps& steps_;
};

}  // namespace

void allow_foreign_steps(asio::io_context& workers) { asio::use_service<ForeignSteps>(workers).workers = &workers; }

void close_foreign_steps(asio::io_context& context) {
  if (!asio::has_service<ForeignSteps>(context)) return;
  ForeignSteps& steps = asio::use_service<ForeignSteps>(context);
  std::unique_lock lock(steps.mu);
  steps.closed = true;
  steps.idle.wait(lock, [&] { return steps.running == 0; });
}

bool enter_foreign_step(asio::execution_context& context) {
  if (!asio::has_service<ForeignSteps>(context)) return false;
  ForeignSteps& steps = asio::use_service<ForeignSteps>(context);
  std::lock_guard lock(steps.mu);
  if (steps.closed) return false;
  ++steps.running;
  return true;
}

void run_foreign_step(asio::execution_context& context, detail::StepJob job, void (*on_long)()) {
  ForeignSteps& steps = asio::use_service<ForeignSteps>(context);
  Leave leave(steps);
  detail::run_watched_step(*steps.workers, job, on_long);
}

}  // namespace tolvo::runtime
