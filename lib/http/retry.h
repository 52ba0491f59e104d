// Retry options of an HTTP client: which outcomes are retried, for which
// host, and the budget that caps retries against the client's traffic; how
// often and how long apart is a runtime::RetryPolicy.
//
// The budget follows the usual "retry budget" shape: every first attempt
// deposits `ratio` of a retry into a sliding window, every retry withdraws
// one, and a small reserve per second lets a quiet client still retry.
// Each retry first waits: the policy's delay jittered, or the server's
// Retry-After up to a cap.
// RetryBudget is thread-safe; the options are an immutable value.
#ifndef TOLVO_LIB_HTTP_RETRY_H_
#define TOLVO_LIB_HTTP_RETRY_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime/retry.h"

namespace tolvo::http {

// What one attempt of a request ended with: a response status, or no response.
struct AttemptOutcome {
  int status = 0;              // 0 when the attempt failed without a response
  bool transport_error = false;  // refused, reset, resolution, TLS, time-out...
};

enum class RetryDecision { kRetry, kDone };

struct RetryOptions {
  // Three sends in all; the first retry waits half to all of 100 ms, each
  // further one doubles it, up to 2 s.
  runtime::RetryPolicy policy{.max_sends = 3,
                              .first_delay = std::chrono::milliseconds(100),
                              .max_delay = std::chrono::milliseconds(2000)};
  double budget_ratio = 0.2;
  double min_retries_per_second = 1.0;  // the reserve of a quiet client
  // Only requests whose URL host equals this (ASCII case-insensitive) retry.
  std::string host;
  std::function<RetryDecision(const AttemptOutcome&)> classify;
  // A Retry-After of the response replaces the back-off, cut to this.
  std::chrono::milliseconds max_retry_after{5000};
};

// The back-off before retry `retry` (0 for the first): the policy's delay
// before re-send retry + 1, times 0.5 + jitter / 2 for `jitter` in [0, 1].
std::chrono::milliseconds retry_backoff(const runtime::RetryPolicy& policy, int retry, double jitter);

// The wait a Retry-After value asks for: delta seconds, or an HTTP date less
// `now` (zero once past); nullopt when it is neither.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// How long to wait before retry `retry`: the Retry-After value when it
// parses (at most max_retry_after), else retry_backoff of the options' policy.
std::chrono::milliseconds retry_wait(const RetryOptions& options, int retry, double jitter,
                                     std::optional<std::string_view> retry_after,
                                     std::chrono::system_clock::time_point now);

class RetryBudget {
 public:
  using Clock = std::chrono::steady_clock;

  RetryBudget(double ratio, double min_per_second) : ratio_(ratio), min_per_second_(min_per_second) {}

  // Records a first attempt.
  void deposit(Clock::time_point now = Clock::now());

  // Takes one retry from the budget; false (and nothing taken) when it is spent.
  bool withdraw(Clock::time_point now = Clock::now());

 private:
  static constexpr int kSlots = 10;  // one-second slots: a ten-second window
  struct Slot {
    int64_t second = -1;
    int64_t deposits = 0;
    int64_t withdrawals = 0;
  };
  Slot& slot(int64_t second);

  const double ratio_;
  const double min_per_second_;
  std::mutex mu_;
  std::array<Slot, kSlots> slots_;
};

// The host part of `url`, lower-cased; empty when the URL has none or does not parse.
std::string url_host(const std::string& url);

}  // namespace tolvo::http

#endif  // TOLVO_LIB_HTTP_RETRY_H_
