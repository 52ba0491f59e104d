/*
 * Sends a message's status or final request, and sends it again by kSettleBackoff while the
 * failure looks temporary. The two public functions differ in the client call they wrap in a
 * lambda; the settle template hands that lambda to runtime::with_retries, together with
 * settles_later() as the test for another attempt and a hook that logs before a resend. Errors
 * that settles_later() turns down are not worth repeating, as the same request would meet the same
 * answer.
 */
#include "src/manager/settle.h"

#include <grpcpp/support/status.h>

#include "src/telemetry/log.h"

namespace tolvo::manager {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tolvo::manager::settle";
constexpr std::string_view kAgainLog = "settling a message failed; sending it again";

// Sends with `send` by kSettleBackoff while the failure may pass.
template <class T, class Send>
asio::awaitable<Result<T>> settle(runtime::Clock& clock, std::string_view rpc, const std::string& session_id,
                                  const std::string& message_id, const std::string& status, Send send) {
  auto again = [](const Error& e) { return settles_later(e); };
  // Captures the parameters by reference, which holds because this coroutine's frame stays alive
  // until the awaited retries finish.
  auto before_resend = [&](const Error& e, int n, std::chrono::milliseconds delay) {
    log::warn(kTarget, kAgainLog,
              {{"error", e.chain()},
               {"rpc", std::string(rpc)},
               {"session_id", session_id},
               {"message_id", message_id},
               {"status", status},
               {"attempt", static_cast<unsigned long long>(n)},
               {"delay_ms", static_cast<unsigned long long>(delay.count())}});
  };
  co_return co_await runtime::with_retries<T>(kSettleBackoff, clock, std::move(send), std::move(again),
                                              std::move(before_resend));
}

}  // namespace

// UNAVAILABLE gives true, while INVALID_ARGUMENT, NOT_FOUND and INTERNAL fall to the default and
// give false. A deadline can pass after the service has already applied the call, so a resend may
// deliver the same request twice.
bool settles_later(const Error& error) {
  const grpc::Status* s = error.find<grpc::Status>();
  if (s == nullptr) return true;  // a time-out, a call that could not start
  switch (s->error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::UNAUTHENTICATED:  // a new token may come
      return true;
    default:  // the request itself refused, or the service failing on it
      return false;
  }
}

asio::awaitable<Result<proto::UpdateMessageStatusResponse>> settle_message_status(
    WorkspaceManagerClient& client, proto::UpdateMessageStatusRequest request, runtime::Clock& clock) {
  // `request` is a by-value parameter and lives in this coroutine's frame, so the lambda and the
  // ids passed on by reference stay valid across every attempt. `client` is only referenced and
  // must outlive the whole wait.
  auto send = [&](int) { return client.update_message_status(request); };
  co_return co_await settle<proto::UpdateMessageStatusResponse>(clock, "UpdateMessageStatus", request.session_id(),
                                                                request.message_id(), request.status(), std::move(send));
}

asio::awaitable<Result<proto::FinalizeMessageResponse>> settle_finalize_message(
    WorkspaceManagerClient& client, proto::FinalizeMessageRequest request, std::shared_ptr<const std::string> content,
    runtime::Clock& clock) {
  // Each attempt passes the same request and the same shared pointer, neither moved from, so a
  // later attempt still has the full content to send.
  auto send = [&](int) { return client.finalize_message(request, content); };
  co_return co_await settle<proto::FinalizeMessageResponse>(clock, "FinalizeMessage", request.session_id(),
                                                            request.message_id(), request.status(), std::move(send));
}

}  // namespace tolvo::manager
