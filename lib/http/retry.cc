/*
 * Works out how long to wait before a retry and whether the client may retry at all. The wait
 * comes from a usable Retry-After value, else from the jittered back-off. The budget is separate:
 * deposits and withdrawals are counted in a ring of one-second slots under one mutex, and a
 * withdrawal sums the slots still inside the window.
 */
#include "lib/http/retry.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

#include "lib/base/utf8.h"

namespace tolvo::http {

namespace {

// Longer Retry-After values count as this, which still fits in milliseconds.
constexpr int64_t kMaxRetryAfterSeconds = 1'000'000'000;

int64_t second_of(RetryBudget::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::chrono::milliseconds retry_backoff(const runtime::RetryPolicy& policy, int retry, double jitter) {
  const std::chrono::milliseconds d = runtime::retry_delay(policy, retry + 1);
  const double factor = 0.5 + std::clamp(jitter, 0.0, 1.0) / 2;
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) * factor));
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  std::string_view v = utf8::trim(value);
  // The digit test below is true for an empty string, so emptiness has to be ruled out first.
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t secs = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    // On overflow from_chars leaves secs at 0, which would turn a huge delay into no wait.
    if (ec == std::errc::result_out_of_range) secs = kMaxRetryAfterSeconds;
    return std::chrono::seconds(std::min(secs, kMaxRetryAfterSeconds));
  }
  // An HTTP date; curl_getdate also takes the obsolete forms HTTP allows.
  const time_t at = curl_getdate(std::string(v).c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const auto delta = std::chrono::system_clock::from_time_t(at) - now;
  // Rounds up so the wait does not end before the date: 2.6 s left becomes 3 s. A past date gives
  // zero.
  return std::clamp(std::chrono::ceil<std::chrono::seconds>(delta), std::chrono::seconds(0),
                    std::chrono::seconds(kMaxRetryAfterSeconds));
}

std::chrono::milliseconds retry_wait(const RetryOptions& options, int retry, double jitter,
                                     std::optional<std::string_view> retry_after,
                                     std::chrono::system_clock::time_point now) {
  if (retry_after) {
    if (auto asked = parse_retry_after(*retry_after, now)) {
      if (*asked >= options.max_retry_after) return options.max_retry_after;
      return std::chrono::duration_cast<std::chrono::milliseconds>(*asked);
    }
  }
  return retry_backoff(options.policy, retry, jitter);
}

// Call with mu_ held. Seconds 13 and 23 share index 3, so a slot still labelled with another
// second is cleared before reuse.
RetryBudget::Slot& RetryBudget::slot(int64_t second) {
  Slot& s = slots_[static_cast<size_t>(second % kSlots)];
  if (s.second != second) s = Slot{second, 0, 0};
  return s;
}

void RetryBudget::deposit(Clock::time_point now) {
  std::lock_guard lock(mu_);
  slot(second_of(now)).deposits++;
}

bool RetryBudget::withdraw(Clock::time_point now) {
  std::lock_guard lock(mu_);
  int64_t current = second_of(now);
  int64_t deposits = 0;
  int64_t withdrawals = 0;
  for (const Slot& s : slots_) {
    // Slots are recycled only when their index comes up again, so stale ones may remain after a
    // quiet spell and are skipped here. At second 23 the window is 14 to 23.
    if (s.second >= 0 && s.second > current - kSlots && s.second <= current) {
      deposits += s.deposits;
      withdrawals += s.withdrawals;
    }
  }
  double available = min_per_second_ * kSlots + ratio_ * static_cast<double>(deposits) -
                     static_cast<double>(withdrawals);
  // A whole retry must be available: with ratio 0.2 and no reserve, four deposits give 0.8 and are
  // refused, five give 1.0 and pass.
  if (available < 1.0) return false;
  slot(current).withdrawals++;
  return true;
}

std::string url_host(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string host;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) {
      // Copies the host before curl_free releases the string that curl allocated for the caller.
      host = utf8::ascii_lower(h);
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  return host;
}

}  // namespace tolvo::http
