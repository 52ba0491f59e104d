/*
 * Chooses the next turn from a session's queued messages and reports its progress to the workspace
 * manager. next_pending_message fetches the queue, runnable_messages drops what must not run, and
 * take_batch folds the leading messages into one Turn. ClaimedIds remembers a bounded number of
 * ids; choosing a turn only reads it, so the same message can be chosen again until the caller
 * adds its id or the manager stops listing it. The two retrying calls send at most twice.
 */
#include "src/drain/claim.h"

#include <unordered_set>

#include "lib/base/utf8.h"
#include "lib/runtime/retry.h"
#include "src/manager/client_methods.h"
#include "src/telemetry/log.h"

namespace tolvo::drain::session_drain {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tolvo::manager::session_drain";
constexpr std::string_view kNoneLog = "no queued message available";
constexpr std::string_view kSelectedLog = "selected next queued message";
constexpr std::string_view kRetryLog = "user message status update failed; retrying once";
constexpr std::string_view kCreateRetryLog = "failed to create assistant message; retrying once";
constexpr std::string_view kNoIdLog = "refusing a queued message without an id: it cannot be claimed or marked";
constexpr std::string_view kAgainLog = "refusing a queued message this drain has already run: not running it twice";
constexpr std::string_view kDuplicateLog = "refusing a queued message whose id the queue holds twice";

// The drain's own retry: once more, at once, for what the call path did not
// re-send itself.
constexpr runtime::RetryPolicy kOnceMore{.max_sends = 2};

// Whether `current` can be folded into the message after it. It must be plain text with an id,
// with no media, skill marker or assistant message of its own. The media of `next` are not looked
// at, so a message with media can end a batch but not be folded into a later one.
bool joins(const proto::Message& current, const proto::Message& next) {
  return next.assistant_message_id().empty() && !current.id().empty() &&
         current.assistant_message_id().empty() && current.media().empty() &&
         !utf8::trim(current.content()).empty() && current.content().find("<<skill:") == std::string::npos;
}

}  // namespace

bool ClaimedIds::contains(std::string_view id) const { return index_.contains(std::string(id)); }

// order_ runs from oldest to newest and index_ holds each id's place in it, so both must change
// together. An id added again moves to the newest end.
void ClaimedIds::add(const std::string& id) {
  if (auto it = index_.find(id); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  // Comes after the old entry is removed, so adding a known id again at the limit evicts nothing
  // else. The index entry goes first because its key is read from the front of order_.
  if (index_.size() >= kMaxClaimedIds) {
    index_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(id);
  index_.emplace(id, std::prev(order_.end()));
}

// An id not held is ignored. Once forgotten, a message still in the queue can be run again.
void ClaimedIds::forget(const std::string& id) {
  auto it = index_.find(id);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

std::vector<proto::Message> runnable_messages(std::vector<proto::Message> queue, const ClaimedIds& claimed,
                                              std::string_view session_id) {
  std::vector<proto::Message> out;
  out.reserve(queue.size());
  std::unordered_set<std::string> seen;
  // Keeps the queue's order and, of messages sharing an id, the first. The empty id is tested
  // first because such a message could not be told apart from others by the later checks.
  for (proto::Message& m : queue) {
    std::string_view refused;
    if (m.id().empty()) {
      refused = kNoIdLog;
    } else if (claimed.contains(m.id())) {
      refused = kAgainLog;
    } else if (!seen.insert(m.id()).second) {
      refused = kDuplicateLog;
    }
    if (refused.empty()) {
      out.push_back(std::move(m));
      continue;
    }
    // Only accepted messages are moved from, so `m` is still whole here. The prompt is logged by
    // its length, not its text.
    log::warn(kTarget, refused,
              {{"session_id", std::string(session_id)},
               {"message_id", m.id()},
               {"assistant_message_id", m.assistant_message_id()},
               {"prompt_len", static_cast<unsigned long long>(m.content().size())}});
  }
  return out;
}

std::optional<Turn> take_batch(const std::vector<proto::Message>& queue) {
  if (queue.empty()) return std::nullopt;
  Turn turn;
  size_t current = 0;
  // Stops at the first pair that does not join. For plain messages a, b, c it puts a and b in
  // `earlier` and leaves c as the primary; if a has media, a is the primary alone and the rest
  // wait for a later call.
  while (current + 1 < queue.size() && joins(queue[current], queue[current + 1])) {
    turn.earlier.push_back(queue[current]);
    ++current;
  }
  turn.primary = queue[current];
  return turn;
}

asio::awaitable<Result<std::optional<Turn>>> next_pending_message(manager::WorkspaceManagerClient& client,
                                                                  std::string session_id, const ClaimedIds& claimed) {
  Result<proto::SessionMessages> pending = co_await client.get_pending_messages(session_id);
  if (!pending) co_return fail(std::move(pending.error()));
  // Counted before filtering, so the log shows how many the manager returned, refused ones
  // included.
  const auto count = static_cast<unsigned long long>(pending->messages().size());
  std::vector<proto::Message> queue =
      runnable_messages({pending->messages().begin(), pending->messages().end()}, claimed, session_id);
  std::optional<Turn> turn = take_batch(queue);
  if (!turn) {
    log::debug(kTarget, kNoneLog, {{"session_id", session_id}, {"pending_count", count}});
    // An empty success: nothing to run is not an error.
    co_return std::optional<Turn>();
  }
  log::debug(kTarget, kSelectedLog,
             {{"session_id", session_id},
              {"pending_count", count},
              {"message_id", turn->primary.id()},
              {"joined_messages", static_cast<unsigned long long>(turn->earlier.size())},
              {"prompt_len", static_cast<unsigned long long>(turn->primary.content().size())}});
  co_return turn;
}

asio::awaitable<Status> mark_user_message_status(manager::WorkspaceManagerClient& client, std::string session_id,
                                                 std::string message_id, std::string status) {
  proto::UpdateMessageStatusRequest request;
  request.set_session_id(std::move(session_id));
  request.set_message_id(std::move(message_id));
  request.set_status(std::move(status));
  Result<proto::UpdateMessageStatusResponse> r = co_await client.update_message_status(std::move(request));
  if (!r) co_return fail(std::move(r.error()));
  co_return Status{};
}

asio::awaitable<Status> mark_user_message_status_retry(manager::WorkspaceManagerClient& client, std::string session_id,
                                                       std::string message_id, std::string status) {
  // Passes copies of the strings, so a second send still has them. The captures by reference hold
  // because this coroutine's frame lives until the retries end.
  auto send = [&](int) { return mark_user_message_status(client, session_id, message_id, status); };
  // Errors the call path has already re-sent are not retried here, so the two layers of retry do
  // not multiply.
  auto again = [](const Error& e) { return !manager::client::resent_by_call_path(manager::methods::kUpdateMessageStatus, e); };
  auto before_resend = [&](const Error& e, int, std::chrono::milliseconds) {
    log::warn(kTarget, kRetryLog,
              {{"error", e.chain()}, {"session_id", session_id}, {"message_id", message_id}, {"status", status}});
  };
  co_return co_await runtime::with_retries<void>(kOnceMore, runtime::real_clock(), std::move(send), std::move(again),
                                                 std::move(before_resend));
}

asio::awaitable<Result<proto::AssistantMessageCreated>> create_assistant_message_retry(
    manager::WorkspaceManagerClient& client, std::string session_id, std::string message_id) {
  // Both sends carry the same session and message ids, and the same rule as above decides whether
  // there is a second.
  auto send = [&](int) { return client.create_assistant_message(session_id, "", message_id, ""); };
  auto again = [](const Error& e) {
    return !manager::client::resent_by_call_path(manager::methods::kCreateAssistantMessage, e);
  };
  auto before_resend = [&](const Error& e, int, std::chrono::milliseconds) {
    log::warn(kTarget, kCreateRetryLog, {{"error", e.chain()}, {"session_id", session_id}});
  };
  co_return co_await runtime::with_retries<proto::AssistantMessageCreated>(
      kOnceMore, runtime::real_clock(), std::move(send), std::move(again), std::move(before_resend));
}

}  // namespace tolvo::drain::session_drain
