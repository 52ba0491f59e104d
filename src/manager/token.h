// The workspace bearer token, shared by the client (which sends it on every
// attempt), the call path (which waits for a new one after a rejection) and
// the control loop (which installs the rejected-callback and sets new values).
//
// WorkspaceToken is a cheap handle; copies share one state. Every operation
// is thread-safe and may be called from any task at any time. The value lock
// is held only to copy or replace the value, never across a wait or callback.
#ifndef TOLVO_SRC_MANAGER_TOKEN_H_
#define TOLVO_SRC_MANAGER_TOKEN_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/runtime/clock.h"

namespace tolvo::manager {

inline constexpr std::string_view kInvalidTokenError =
    "WORKSPACE_TOKEN contains invalid gRPC metadata characters";

// Whether gRPC accepts `value` as an ASCII metadata value: every byte from
// 0x20 to 0x7E. grpc++ aborts the process on anything else.
bool is_valid_metadata_value(std::string_view value);

// The token as it is stored: trimmed of Unicode white space and checked with
// is_valid_metadata_value, or the kInvalidTokenError error.
Result<std::string> normalize_token(std::string_view text);

// Whether the debounce clock reading `now_ms` (milliseconds since creation,
// plus one) is due for a new refresh request after the request at `last_ms`
// (0: never).
bool refresh_request_due(uint64_t last_ms, uint64_t now_ms);

// The rejected-callback the control loop installs: logs the rejection and
// writes the workspace_token_expired line under the shared stdout lock.
void notify_token_expired();

class WorkspaceToken {
 public:
  // A new token, generation 0, no callback; or kInvalidTokenError.
  static Result<WorkspaceToken> shared(std::string_view text);

  // Replaces the value, then bumps the generation and wakes every waiter.
  // On failure nothing changes.
  Status set(std::string_view text) const;

  // A copy of the current value.
  std::string header() const;

  // Installs the rejected-callback; only the first installation counts.
  void set_on_rejected(std::function<void()> callback) const;

  // The current generation.
  uint64_t generation() const;

  // True when the generation differs from `seen`, at once or within
  // `timeout`; false at the deadline or when no callback is installed.
  // Invokes the callback (debounced to once in 5000 ms process-wide for this
  // token) before waiting. The time-out runs on `clock`. Throws
  // operation_aborted when cancelled.
  boost::asio::awaitable<bool> wait_for_refresh(
      uint64_t seen, std::chrono::milliseconds timeout,
      runtime::Clock& clock = runtime::real_clock()) const;

  struct Inner;

 private:
  explicit WorkspaceToken(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace tolvo::manager

#endif  // TOLVO_SRC_MANAGER_TOKEN_H_
