// The call path every WorkspaceManagerClient method goes through: one unary
// gRPC call with a per-attempt time-out kept by the client alone (no deadline
// travels to the service), up to four attempts after lost connections, one
// re-run after the desktop application supplied a new token, and one shape of
// error that callers can test for its gRPC status. An attempt's answer is the
// first message the server sends (later ones are dropped); a stream that ends
// OK without a message is status Internal "Missing response message.". An
// attempt whose channel cannot become ready (no connection to send on) ends
// with status Unknown "Service was not ready: transport error: {gRPC's text}",
// which the retry rule re-sends by its text.
//
// Calls hold no lock and share nothing but the channel and the token; any
// number may run at once from any task. A call whose task is aborted stops
// where it stands (attempt, back-off or token wait), cancels its request and
// unwinds with operation_aborted.
#ifndef TOLVO_SRC_MANAGER_CALL_PATH_H_
#define TOLVO_SRC_MANAGER_CALL_PATH_H_

#include <google/protobuf/message.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/support/status.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/runtime/clock.h"
#include "lib/runtime/retry.h"
#include "src/manager/token.h"

namespace tolvo::manager {

inline constexpr std::string_view kRpcFailedContext = "workspace manager rpc failed";
inline constexpr std::string_view kTimedOutError = "workspace manager request timed out";
inline constexpr std::string_view kMethodPathPrefix = "/agent.WorkspaceManager/";

// Reads an attempt's response into the response message, in place of
// wire::decode_message (whose faults and texts it keeps). Called on the
// call's task, once per attempt that got a response.
class ResponseDecoder {
 public:
  virtual grpc::Status decode(const grpc::ByteBuffer& bytes, google::protobuf::Message& out) = 0;

 protected:
  ~ResponseDecoder() = default;
};

// What a method hands to the call path.
struct MethodInfo {
  std::string_view rpc;               // gRPC method name, also the log field `rpc`
  std::chrono::milliseconds timeout;  // limit of one attempt
  bool no_retry = false;              // a lost connection ends the call at once
  ResponseDecoder* decoder = nullptr;  // wire::decode_message when null
};

// The ids of the tool context a call acts for; sent as x-session-id and
// x-assistant-message-id, each only when it is a valid metadata value.
struct Provenance {
  std::string session_id;
  std::string assistant_message_id;
};

// Fixed values of the path: up to four attempts after lost connections,
// 250, 500 and 1000 ms apart; a new token is awaited 20 s.
inline constexpr runtime::RetryPolicy kConnectionRetry{.max_sends = 4, .first_delay = std::chrono::milliseconds(250)};
inline constexpr std::chrono::seconds kRefreshWait{20};

namespace client {

// The attempts started on one channel that gRPC has not finished yet. An
// attempt's ClientContext holds a reference to the channel, and an attempt
// ends on the thread that drains the attempts' completion queue, where it
// may be freed. The channel must go with its owner, never later on that
// thread, so the channel's owner calls cancel_and_wait() before it lets go.
//
// Thread-safe. An attempt ends on the queue's thread, never inside TryCancel.
class CallsInFlight {
 public:
  // Counts an attempt about to start; cancel_and_wait may cancel `context`
  // until forget().
  void add(grpc::ClientContext* context);
  // The attempt has ended; its context may go.
  void forget(grpc::ClientContext* context);
  // The attempt let go of everything it held.
  void done();
  // Cancels every attempt still running and waits until all are done.
  void cancel_and_wait();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<grpc::ClientContext*> running_;  // guarded by mu_
  size_t count_ = 0;                        // guarded by mu_; added, not yet done
};

// Starts the threads every attempt goes through (the completion queue's and
// the deadlines'), so that the first call finds them running. Any thread, any
// number of times.
void start_call_threads();

// The description of `code` ("Some requested entity was not found").
std::string_view status_code_description(grpc::StatusCode code);

// "{context}: {message} ({description})" with `status` attached as the cause.
Error rpc_status_error(const grpc::Status& status, std::string_view context);

// Whether a lost or broken connection caused `status`: code Unavailable, or a
// message naming a broken pipe, a reset, refused or closed connection, or the
// transport (ASCII case ignored).
bool is_retryable_rpc_error(const grpc::Status& status);

// Whether the call path itself already sent `method` again for the failure
// `error`: a lost connection of a method that re-sends, or a rejected token
// (with_token_refresh had its one re-run). A caller's own retry leaves those
// alone, so that re-sends never multiply.
bool resent_by_call_path(const MethodInfo& method, const Error& error);

// Whether any link of `error` is a gRPC status with code Unauthenticated.
bool rpc_is_unauthenticated(const Error& error);

// Whether any link of `error` is a gRPC status with code FailedPrecondition.
bool rpc_is_failed_precondition(const Error& error);

// Up to four attempts of one call of `method` with `request` on `stub`,
// decoding the response into `response`. `channel` is the channel of `stub`
// (its state tells an attempt that found no connection). `provenance` may be
// null. The back-offs between attempts run on `clock`; each attempt's time-out
// is real time. Every attempt is counted in `calls` until gRPC is done with it.
boost::asio::awaitable<Status> unary_call(grpc::GenericStub& stub, grpc::ChannelInterface& channel,
                                          const std::shared_ptr<CallsInFlight>& calls,
                                          const WorkspaceToken& token,
                                          const MethodInfo& method, const grpc::ByteBuffer& request,
                                          const Provenance* provenance,
                                          google::protobuf::Message& response,
                                          runtime::Clock& clock = runtime::real_clock());

// unary_call, and once more after a token refresh when the service rejected
// the token and a new one arrived within kRefreshWait on `clock`.
boost::asio::awaitable<Status> with_token_refresh(grpc::GenericStub& stub, grpc::ChannelInterface& channel,
                                                  const std::shared_ptr<CallsInFlight>& calls,
                                                  const WorkspaceToken& token,
                                                  const MethodInfo& method,
                                                  const grpc::ByteBuffer& request,
                                                  const Provenance* provenance,
                                                  google::protobuf::Message& response,
                                                  runtime::Clock& clock = runtime::real_clock());

}  // namespace client
}  // namespace tolvo::manager

#endif  // TOLVO_SRC_MANAGER_CALL_PATH_H_
