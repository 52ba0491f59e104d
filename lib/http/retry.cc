#include "lib/http/retry.h"

#include <curl/curl.h>

#include "lib/base/utf8.h"

namespace tolvo::http {

namespace {

int64_t second_of(RetryBudget::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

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
    if (s.second >= 0 && s.second > current - kSlots && s.second <= current) {
      deposits += s.deposits;
      withdrawals += s.withdrawals;
    }
  }
  double available = min_per_second_ * kSlots + ratio_ * static_cast<double>(deposits) -
                     static_cast<double>(withdrawals);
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
      host = utf8::ascii_lower(h);
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  return host;
}

}  // namespace tolvo::http
