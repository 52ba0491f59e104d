// async_wait_until: a cancellable wait for a steady_clock deadline, kept by
// one process-wide thread ("rt-timer") instead of the io_context's reactor.
// Clock's real sleeps (clock.cc) and with_timeout (timeout.h) are its callers.
//
// Why: a cancelled asio timer completes through the io_context's queue, which
// wakes an idle worker (or interrupts the one in the reactor) just to say
// "aborted"; most sleeps end that way, as the loser of first_of. Here a
// cancellation takes the wait off the timer thread's list and posts its
// completion from the cancelling thread, so a worker's step holds it and
// wakes nobody. A wait that is due already completes by a plain post. The
// timer thread sleeps on a timerfd armed for the earliest deadline; adding or
// cancelling a wait re-arms it without waking the thread.
//
// Completion: with no error at the deadline, operation_aborted when the
// operation's cancellation slot (any type but none) fires first; a deadline
// that won the race with a cancellation is delivered as success. The handler
// runs on its associated executor, which counts as busy while the wait lasts.
// Waits still pending when their io_context shuts down are destroyed, not
// run, as asio's own operations are.
//
// Thread safety: may be called from any thread.
#ifndef TOLVO_LIB_RUNTIME_TIMER_H_
#define TOLVO_LIB_RUNTIME_TIMER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

namespace tolvo::runtime {

namespace detail {

using TimerDone = std::move_only_function<void(boost::system::error_code)>;
struct TimerEntry;

// Calls `done` from the timer thread at `deadline`, unless cancel_timer
// comes first. A deadline already reached posts nothing and returns null:
// the caller completes at once.
std::shared_ptr<TimerEntry> start_timer(boost::asio::execution_context& context,
                                        std::chrono::steady_clock::time_point deadline, TimerDone& done);

// Calls the entry's `done` with operation_aborted on the calling thread,
// unless the deadline has taken it already.
void cancel_timer(const std::shared_ptr<TimerEntry>& entry);

struct CancelTimer {
  std::shared_ptr<TimerEntry> entry;
  void operator()(boost::asio::cancellation_type type) const {
    if (type != boost::asio::cancellation_type::none) cancel_timer(entry);
  }
};

}  // namespace detail

template <class Token>
auto async_wait_until(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::time_point deadline,
                      Token&& token) {
  namespace asio = boost::asio;
  auto initiate = [](auto handler, asio::any_io_executor ex, std::chrono::steady_clock::time_point deadline) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor work =
        asio::prefer(asio::get_associated_executor(handler, ex), asio::execution::outstanding_work.tracked);
    detail::TimerDone done = [h = std::move(handler), work](boost::system::error_code ec) mutable {
      asio::post(work, [h = std::move(h), ec]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec);
      });
    };
    std::shared_ptr<detail::TimerEntry> entry =
        detail::start_timer(asio::query(ex, asio::execution::context), deadline, done);
    if (!entry) {
      done(boost::system::error_code());
    } else if (slot.is_connected()) {
      slot.template emplace<detail::CancelTimer>(std::move(entry));
    }
  };
  return asio::async_initiate<Token, void(boost::system::error_code)>(std::move(initiate), token, ex, deadline);
}

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_TIMER_H_
