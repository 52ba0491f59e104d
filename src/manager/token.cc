/*
 * Stores one bearer token in a shared Inner and lets coroutines whose token was rejected wait for
 * its replacement. Text comes in through shared() or set(), and both run it through
 * normalize_token() before storing anything. A user has to read generation() before header() and
 * pass that number to wait_for_refresh(); read the other way round, a set() in between would go
 * unnoticed. set() stores the value, moves the generation and then fires the registered waiters,
 * which compare generations again. A callback must be installed before a wait, or the wait gives
 * up at once.
 */
#include "src/manager/token.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <shared_mutex>

#include "lib/base/utf8.h"
#include "lib/runtime/deadline.h"
#include "src/manager/wake.h"
#include "src/telemetry/log.h"
#include "src/telemetry/stdout.h"

namespace tolvo::manager {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tolvo::manager::token";
constexpr std::string_view kRejectedLog = "workspace token rejected, requesting refresh from host";
constexpr std::string_view kExpiredLine = R"({"type":"workspace_token_expired"})";

}  // namespace

// The reason attached to a refused token; the message itself stays fixed.
struct InvalidMetadataValue {
  // Byte index in the trimmed text, not in the caller's: two spaces followed by "a\nb" give 1.
  size_t offset = 0;
};

struct WorkspaceToken::Inner {
  mutable std::shared_mutex value_mu;
  std::string value;  // guarded by value_mu
  std::atomic<uint64_t> generation{0};

  std::mutex waiters_mu;
  std::list<std::shared_ptr<WakeLink>> waiters;  // guarded by waiters_mu

  std::once_flag callback_once;
  std::function<void()> on_rejected;  // written once under callback_once
  // Stored with release after on_rejected is written, so a reader that loads true with acquire may
  // call on_rejected without a lock.
  std::atomic<bool> has_callback{false};

  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::atomic<uint64_t> last_refresh_request{0};

  // Takes the whole list under the lock and fires outside it, so waiters can register or leave
  // meanwhile. The code 0 only has to differ from Wake::kTimedOut.
  void wake_all() {
    std::list<std::shared_ptr<WakeLink>> woken;
    {
      std::lock_guard lock(waiters_mu);
      woken.swap(waiters);
    }
    for (auto& w : woken) w->fire(0);
  }

  // The added 1 keeps a reading from being 0, which last_refresh_request reserves for "never
  // asked".
  uint64_t debounce_clock() const {
    auto now = std::chrono::steady_clock::now();
    if (now < created) return 1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - created).count();
    return static_cast<uint64_t>(ms) + 1;
  }
};

namespace {

// Keeps a waiter registered for the length of one wait, so an abandoned wait
// leaves nothing behind.
class Registration {
 public:
  Registration(WorkspaceToken::Inner& inner, Wake* wake)
      : inner_(inner), wake_(std::make_shared<WakeLink>(wake)) {
    std::lock_guard lock(inner_.waiters_mu);
    inner_.waiters.push_back(wake_);
  }
  ~Registration() {
    // Detaching comes first: wake_all() may hold this link in its own list and fire it later, when
    // the Wake is already gone.
    wake_->detach();
    std::lock_guard lock(inner_.waiters_mu);
    // wake_all() may have taken the list already; erase only what is still ours.
    for (auto it = inner_.waiters.begin(); it != inner_.waiters.end(); ++it) {
      if (*it == wake_) {
        inner_.waiters.erase(it);
        break;
      }
    }
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  WorkspaceToken::Inner& inner_;
  std::shared_ptr<WakeLink> wake_;
};

}  // namespace

void notify_token_expired() {
  log::warn(kTarget, kRejectedLog);
  telemetry::write_line(kExpiredLine);
}

bool is_valid_metadata_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

Result<std::string> normalize_token(std::string_view text) {
  std::string_view trimmed = utf8::trim(text);
  for (size_t i = 0; i < trimmed.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(trimmed[i]);
    if (c < 0x20 || c > 0x7E) {
      return fail(Error::with_cause(InvalidMetadataValue{i}, std::string(kInvalidTokenError)));
    }
  }
  return std::string(trimmed);
}

bool refresh_request_due(uint64_t last_ms, uint64_t now_ms) {
  if (last_ms == 0) return true;
  // Clamped because another task may have stored a later reading than ours; the unsigned
  // difference would wrap to a huge value and count as due.
  uint64_t since = now_ms > last_ms ? now_ms - last_ms : 0;
  return since >= 5000;
}

Result<WorkspaceToken> WorkspaceToken::shared(std::string_view text) {
  Result<std::string> value = normalize_token(text);
  if (!value) return fail(std::move(value.error()));
  auto inner = std::make_shared<Inner>();
  inner->value = std::move(*value);
  return WorkspaceToken(std::move(inner));
}

Status WorkspaceToken::set(std::string_view text) const {
  Result<std::string> value = normalize_token(text);
  if (!value) return fail(std::move(value.error()));
  {
    std::unique_lock lock(inner_->value_mu);
    inner_->value = std::move(*value);
  }
  // The value is in place before the generation moves: whoever sees the new
  // generation and then reads header() gets the new token.
  inner_->generation.fetch_add(1, std::memory_order_seq_cst);
  // Must follow the increment: a waiter woken earlier would find the old generation, register
  // again and sleep on to its deadline.
  inner_->wake_all();
  return {};
}

std::string WorkspaceToken::header() const {
  std::shared_lock lock(inner_->value_mu);
  return inner_->value;
}

void WorkspaceToken::set_on_rejected(std::function<void()> callback) const {
  std::call_once(inner_->callback_once, [&] {
    inner_->on_rejected = std::move(callback);
    inner_->has_callback.store(true, std::memory_order_release);
  });
}

uint64_t WorkspaceToken::generation() const {
  return inner_->generation.load(std::memory_order_acquire);
}

asio::awaitable<bool> WorkspaceToken::wait_for_refresh(uint64_t seen,
                                                       std::chrono::milliseconds timeout,
                                                       runtime::Clock& clock) const {
  // The coroutine's own reference keeps the state alive while suspended. The handle need only live
  // until this line has run, but `clock` must outlast the wait.
  std::shared_ptr<Inner> inner = inner_;
  if (inner->generation.load(std::memory_order_acquire) != seen) co_return true;
  if (!inner->has_callback.load(std::memory_order_acquire)) co_return false;

  uint64_t now_ms = inner->debounce_clock();
  uint64_t last = inner->last_refresh_request.load(std::memory_order_acquire);
  // Of several tasks that read the same `last`, one wins the exchange and calls back; the others
  // just wait. No lock is held, so the callback may itself call set(), which the comparison in the
  // loop then notices.
  if (refresh_request_due(last, now_ms) &&
      inner->last_refresh_request.compare_exchange_strong(last, now_ms)) {
    inner->on_rejected();
  }

  auto deadline = runtime::saturating_deadline(clock.now(), timeout);
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // A Wake fires once, so each round needs a new one. It is declared before the registration and
    // so destroyed after it, once the link is detached.
    std::shared_ptr<Wake> wake = Wake::make(executor);
    Registration registration(*inner, wake.get());
    // Registered before the comparison, so a set() in between still wakes us.
    if (inner->generation.load(std::memory_order_acquire) != seen) co_return true;
    int code = co_await wake->wait_until(clock, deadline);
    if (code == Wake::kTimedOut) {
      // A set() may have moved the generation just as the deadline passed, so the time-out alone
      // does not decide the result.
      co_return inner->generation.load(std::memory_order_acquire) != seen;
    }
  }
}

}  // namespace tolvo::manager
