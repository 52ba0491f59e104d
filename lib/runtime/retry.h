// Re-sending a failed call by a policy: how many sends in all and the delay
// before each re-send (doubling, up to a cap), which failures are sent again, and a hook that logs
// each re-send. The one retry loop of a call site: a caller that wraps a
// call which retries already re-sends only the failures the inner call does
// not, so that sends never multiply across layers.
//
//   RetryPolicy policy{.max_sends = 4, .first_delay = 250ms};
//   auto send = [&](int n) -> awaitable<Status> { ... };
//   auto again = [](const Error& e) { return is_transient(e); };
//   auto log = [&](const Error& e, int n, milliseconds delay) { ... };
//   Status s = co_await with_retries<void>(policy, clock, std::move(send), std::move(again), std::move(log));
//
// with_retries_waiting is the same loop for a caller that sets each delay
// itself (a server's own wait, jitter).
//
// The delays run on `clock`. A task aborted during a send or a delay unwinds
// with operation_aborted; nothing is re-sent later. Pure apart from the
// callables, which run on the calling task.
#ifndef TOLVO_LIB_RUNTIME_RETRY_H_
#define TOLVO_LIB_RUNTIME_RETRY_H_

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/runtime/clock.h"

namespace tolvo::runtime {

struct RetryPolicy {
  int max_sends = 1;                          // the first send included
  std::chrono::milliseconds first_delay{0};  // before the second send, doubled before each later one; 0: at once
  std::chrono::milliseconds max_delay = std::chrono::milliseconds::max();  // no delay grows past this
};

// The delay before send `n` (1 for the first re-send): first_delay * 2^(n-1),
// saturating, at most max_delay; zero for n below 1.
std::chrono::milliseconds retry_delay(const RetryPolicy& policy, int n);

// Sends with `send(n)` for n = 0, 1, ... until a send succeeds, `again(error)`
// is false for its failure, or `max_sends` sends have been made; the last
// result is returned. Before re-send n, `wait(last error, n)` gives the delay,
// which is slept on `clock` (a zero delay not at all).
template <class T, class Send, class Again, class Wait>
boost::asio::awaitable<Result<T>> with_retries_waiting(int max_sends, Clock& clock, Send send, Again again,
                                                       Wait wait) {
  std::optional<Error> last;
  for (int n = 0;; ++n) {
    if (last) {
      const std::chrono::milliseconds delay = wait(*last, n);
      if (delay.count() > 0) co_await clock.sleep_for(delay);
    }
    Result<T> sent = co_await send(n);
    if (sent || n + 1 >= max_sends || !again(sent.error())) co_return std::move(sent);
    last = std::move(sent.error());
  }
}

// with_retries_waiting by the policy: before re-send n,
// `before_resend(last error, n, delay)` runs with retry_delay(policy, n).
template <class T, class Send, class Again, class BeforeResend>
boost::asio::awaitable<Result<T>> with_retries(RetryPolicy policy, Clock& clock, Send send, Again again,
                                               BeforeResend before_resend) {
  auto wait = [policy, before_resend = std::move(before_resend)](const Error& last, int n) mutable {
    const std::chrono::milliseconds delay = retry_delay(policy, n);
    before_resend(last, n, delay);
    return delay;
  };
  return with_retries_waiting<T>(policy.max_sends, clock, std::move(send), std::move(again), std::move(wait));
}

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_RETRY_H_
