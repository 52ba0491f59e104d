// Claiming queued messages: the queue read, the rule that joins consecutive
// plain messages into one turn, the status updates that move a user message
// through "processing", "done" and back to "queued", and the turn's new
// assistant message.
//
// Called by the drain loop of a session, one call at a time per session;
// the functions keep no state. take_batch is pure.
#ifndef TOLVO_SRC_DRAIN_CLAIM_H_
#define TOLVO_SRC_DRAIN_CLAIM_H_

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "proto/proto.h"
#include "src/manager/client.h"

namespace tolvo::drain::session_drain {

// One turn: the plain messages that join it, in queue order, and the
// primary message whose text is the prompt.
struct Turn {
  std::vector<proto::Message> earlier;
  proto::Message primary;
};

// The user message ids one drain has taken into a turn, so that a message
// the queue hands back is not run again. Holds the newest kMaxClaimedIds;
// the oldest is forgotten first.
class ClaimedIds {
 public:
  static constexpr size_t kMaxClaimedIds = 4096;

  bool contains(std::string_view id) const;
  void add(const std::string& id);
  // The drain set `id` back to "queued" itself (a resumed paused turn).
  void forget(const std::string& id);
  size_t size() const { return index_.size(); }

 private:
  std::list<std::string> order_;  // oldest first
  std::unordered_map<std::string, std::list<std::string>::iterator> index_;
};

// `queue` without the messages no turn may take, each logged as refused: one
// without an id (nothing could mark it, so it would be handed out again and
// again), one whose id `claimed` holds, and a later copy of an id the queue
// already holds.
std::vector<proto::Message> runnable_messages(std::vector<proto::Message> queue, const ClaimedIds& claimed,
                                              std::string_view session_id);

// The turn at the front of `queue`, or none for an empty queue. A message
// joins as an earlier one only when it has an id, no assistant message, no
// attachments, a non-blank text without "<<skill:", and the next message
// has no assistant message.
std::optional<Turn> take_batch(const std::vector<proto::Message>& queue);

// GetPendingMessages, then runnable_messages and take_batch; the call's
// error unchanged.
boost::asio::awaitable<Result<std::optional<Turn>>> next_pending_message(manager::WorkspaceManagerClient& client,
                                                                         std::string session_id,
                                                                         const ClaimedIds& claimed);

// One UpdateMessageStatus call (no content, no metadata).
boost::asio::awaitable<Status> mark_user_message_status(manager::WorkspaceManagerClient& client, std::string session_id,
                                                        std::string message_id, std::string status);

// mark_user_message_status, once more at once after a failure (logged)
// that the call path did not re-send already (a lost connection, a rejected
// token): at most four sends for a lost connection, two for anything else.
boost::asio::awaitable<Status> mark_user_message_status_retry(manager::WorkspaceManagerClient& client,
                                                              std::string session_id, std::string message_id,
                                                              std::string status);

// CreateAssistantMessage for the turn of `message_id` (empty text and role),
// once more at once after a failure (logged) that the call path did not
// re-send already; the method re-sends no lost connection itself.
boost::asio::awaitable<Result<proto::AssistantMessageCreated>> create_assistant_message_retry(
    manager::WorkspaceManagerClient& client, std::string session_id, std::string message_id);

}  // namespace tolvo::drain::session_drain

#endif  // TOLVO_SRC_DRAIN_CLAIM_H_
