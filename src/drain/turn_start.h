// The steps around a claimed turn's run: the stop check and the
// "processing" mark before it, the earlier messages of the turn joined into
// the session and marked "done", the turn's assistant message, and the user
// message's status once the turn is over. Each failure is logged here and
// told to the caller; none of them fails the drain loop.
//
// Called by the drain loop of one session, one call at a time; the
// functions keep no state. The arguments passed by reference outlive the call.
#ifndef TOLVO_SRC_DRAIN_TURN_START_H_
#define TOLVO_SRC_DRAIN_TURN_START_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/clock.h"
#include "proto/proto.h"
#include "src/drain/claim.h"
#include "src/manager/active_aborts.h"
#include "src/manager/client.h"
#include "src/session/session.h"

namespace tolvo::drain::session_drain {

// Marks the user message "processing"; false when the turn must not run: a
// stop came before the start (the message is marked "done" instead), or the
// claim did not stick. A message without an id is not marked.
boost::asio::awaitable<bool> claim_user_message(manager::WorkspaceManagerClient& client,
                                                manager::ActiveRunAborts& aborts, const std::string& session_id,
                                                const std::string& message_id);

// Marks the earlier messages of the turn "done", adds each to `claimed`, and
// adds each one `session` lacks; one whose mark fails stays queued for a
// later turn.
boost::asio::awaitable<void> join_earlier(manager::WorkspaceManagerClient& client, const std::string& session_id,
                                          const std::vector<proto::Message>& earlier, session::Session& session,
                                          ClaimedIds& claimed);

// The id of the turn's assistant message: the one `primary` names, else a
// new one. None when it could not be created; the user message then goes
// back to the queue.
boost::asio::awaitable<std::optional<std::string>> assistant_message_of(manager::WorkspaceManagerClient& client,
                                                                        const std::string& session_id,
                                                                        const proto::Message& primary);

// Sets the user message's status when it has an id, sent again while the
// manager is unreachable (manager::settle_message_status); a failure for
// good is only logged, with `failed_log`.
boost::asio::awaitable<void> settle_user_message(manager::WorkspaceManagerClient& client,
                                                 const std::string& session_id, const std::string& message_id,
                                                 std::string status, std::string_view failed_log,
                                                 runtime::Clock& clock = runtime::real_clock());

}  // namespace tolvo::drain::session_drain

#endif  // TOLVO_SRC_DRAIN_TURN_START_H_
