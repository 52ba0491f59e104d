// ShutdownSignals: SIGTERM, SIGINT and SIGHUP for the host. The first one
// calls `on_signal` to start the orderly shutdown and arms its bound:
// `force_exit` runs `budget` later on `clock`, or at once when a second
// signal arrives. Signals are taken through Asio's signal_set on the worker
// executor, so no code of ours runs inside a signal handler.
//
// Listening starts in the constructor: a signal that arrives before the
// task waits is kept for it. Construct and destroy on the main task; the
// callbacks run on a worker.
// received() and received_at() may be read from any thread.
#ifndef TOLVO_SRC_HOST_SHUTDOWN_SIGNALS_H_
#define TOLVO_SRC_HOST_SHUTDOWN_SIGNALS_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "lib/runtime/clock.h"
#include "lib/runtime/task.h"

namespace tolvo::host {

// How long after the first signal the host may take to exit.
inline constexpr std::chrono::seconds kShutdownBudget{10};

class ShutdownSignals {
 public:
  enum class Force { kSecondSignal, kDeadline };

  ShutdownSignals(boost::asio::any_io_executor workers, std::shared_ptr<runtime::Clock> clock,
                  std::function<void(int signal)> on_signal, std::function<void(Force)> force_exit,
                  runtime::Clock::duration budget = kShutdownBudget);
  // Stops listening; a signal after this has its default effect.
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Whether a signal has arrived, and when (on the clock).
  bool received() const;
  runtime::Clock::time_point received_at() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  runtime::TaskHandle<void> task_;
};

}  // namespace tolvo::host

#endif  // TOLVO_SRC_HOST_SHUTDOWN_SIGNALS_H_
