/*
 * Runs one coroutine that waits on a single signal set twice: for the signal that starts the
 * shutdown, then for a second one raced against the budget. The constructor builds the state,
 * which registers the signals, before it spawns the coroutine. Object and coroutine each hold a
 * reference to that state. The arrival time reaches other threads through the atomic flag stored
 * after it.
 */
#include "src/host/shutdown_signals.h"

#include <csignal>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/first_of.h"

namespace tolvo::host {

namespace asio = boost::asio;

struct ShutdownSignals::State {
  State(asio::any_io_executor ex, std::shared_ptr<runtime::Clock> c, std::function<void(int)> on,
        std::function<void(Force)> force, runtime::Clock::duration b)
      : set(ex, SIGTERM, SIGINT, SIGHUP),
        clock(std::move(c)),
        on_signal(std::move(on)),
        force_exit(std::move(force)),
        budget(b) {}

  asio::signal_set set;  // touched by the task alone after construction
  const std::shared_ptr<runtime::Clock> clock;
  const std::function<void(int)> on_signal;
  const std::function<void(Force)> force_exit;
  const runtime::Clock::duration budget;
  runtime::Clock::time_point at;  // written before `received` is set
  std::atomic<bool> received{false};
};

namespace {

asio::awaitable<void> listen(std::shared_ptr<ShutdownSignals::State> st) {
  auto [ec, signal] = co_await st->set.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  st->at = st->clock->now();
  // The release store pairs with the acquire load in received(), so a thread that sees true also
  // sees `at`.
  st->received.store(true, std::memory_order_release);
  st->on_signal(signal);
  auto deadline = st->clock->sleep_for(st->budget);
  // The set stays registered between the two waits, so a signal raised while on_signal runs is
  // queued and completes this one.
  auto second = st->set.async_wait(asio::as_tuple(asio::use_awaitable));
  auto first = co_await runtime::first_of(std::move(deadline), std::move(second));
  // Index 1 is the signal wait, whose tuple starts with its error code. A failed wait must not
  // count as a second signal and force the exit.
  if (first.index() == 1 && std::get<0>(std::get<1>(first))) co_return;  // the set was cancelled
  st->force_exit(first.index() == 0 ? ShutdownSignals::Force::kDeadline : ShutdownSignals::Force::kSecondSignal);
}

}  // namespace

ShutdownSignals::ShutdownSignals(asio::any_io_executor workers, std::shared_ptr<runtime::Clock> clock,
                                 std::function<void(int)> on_signal, std::function<void(Force)> force_exit,
                                 runtime::Clock::duration budget)
    : state_(std::make_shared<State>(workers, std::move(clock), std::move(on_signal), std::move(force_exit), budget)),
      task_(runtime::spawn(workers, listen(state_))) {}

ShutdownSignals::~ShutdownSignals() { task_.abort(); }

bool ShutdownSignals::received() const { return state_->received.load(std::memory_order_acquire); }

// Gives the clock's epoch until a signal has arrived; `at` is read only after the flag, never
// while the task may be writing it.
runtime::Clock::time_point ShutdownSignals::received_at() const {
  return received() ? state_->at : runtime::Clock::time_point{};
}

}  // namespace tolvo::host
