// Settling a message: the final status of a user or assistant message
// (UpdateMessageStatus) or a reply's finalisation (FinalizeMessage), sent
// again with backoff for as long as the failure may pass (a lost, refused or
// timed-out call, a service that is unavailable or overloaded, a rejected
// token) and the host runs, so that a manager outage delays the end of a
// turn instead of leaving its messages "processing" for good. Any other
// failure (the message unknown, the request refused, an internal error on
// it) is returned at once.
//
// Only the request being settled is kept, by the calling task: one pending
// settlement per message. The delays run on `clock`; an aborted task stops
// at once.
#ifndef TOLVO_SRC_MANAGER_SETTLE_H_
#define TOLVO_SRC_MANAGER_SETTLE_H_

#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/runtime/clock.h"
#include "lib/runtime/retry.h"
#include "proto/proto.h"
#include "src/manager/client.h"

namespace tolvo::manager {

// The delay before each new send: 1 s, doubling, at most 30 s, without end.
inline constexpr runtime::RetryPolicy kSettleBackoff{.max_sends = std::numeric_limits<int>::max(),
                                                     .first_delay = std::chrono::seconds(1),
                                                     .max_delay = std::chrono::seconds(30)};

// Whether a settlement that failed with `error` may pass when sent again.
bool settles_later(const Error& error);

// UpdateMessageStatus of `request` until it succeeds or fails for good.
boost::asio::awaitable<Result<proto::UpdateMessageStatusResponse>> settle_message_status(
    WorkspaceManagerClient& client, proto::UpdateMessageStatusRequest request,
    runtime::Clock& clock = runtime::real_clock());

// FinalizeMessage of `request` with `content` (as for finalize_message)
// until it succeeds or fails for good.
boost::asio::awaitable<Result<proto::FinalizeMessageResponse>> settle_finalize_message(
    WorkspaceManagerClient& client, proto::FinalizeMessageRequest request, std::shared_ptr<const std::string> content,
    runtime::Clock& clock = runtime::real_clock());

}  // namespace tolvo::manager

#endif  // TOLVO_SRC_MANAGER_SETTLE_H_
