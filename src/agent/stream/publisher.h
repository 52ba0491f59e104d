// The run's event publisher and its text batcher.
//
// Every run has one publisher: a bounded channel of whole events (capacity
// 512) and a task that sends them one at a time, in channel order, with the
// workspace manager's PublishAgentEvent call. The run task only ever waits
// for room in the channel, never for a call. For a child run the publisher
// first announces the child (`subagent_started`) and stamps every event's
// data with the parent link.
//
// TextDelta batches consecutive deltas of one kind (assistant text or
// reasoning) into one `agent_message` or `agent_thought` event once the batch
// holds 256 bytes or is 50 ms old, or when it must close. Batches on their way
// out count in the publisher's QueuedText: past 1 MiB a new delta waits for
// them, so that the run's text is held once more at most by that much. A
// sent batch's buffer comes back to QueuedText's spares once gRPC lets go of
// it, and a later batch is written into it. A consumer that kept the run's
// text gives its rooms there too once the run is done (AgentEvent::Done), and
// the body of agent_end's content is written into them.
//
// Threads: the channel may be used from any task; a TextDelta belongs to the
// run task alone.
#ifndef TOLVO_SRC_AGENT_STREAM_PUBLISHER_H_
#define TOLVO_SRC_AGENT_STREAM_PUBLISHER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "lib/base/fresh_pages.h"
#include "lib/base/spare_texts.h"
#include "lib/json/compact.h"
#include "lib/json/strict.h"
#include "lib/runtime/clock.h"
#include "lib/runtime/notify.h"
#include "lib/runtime/task.h"
#include "src/event/event.h"
#include "src/manager/client.h"

namespace tolvo::agent::stream {

inline constexpr size_t kPublisherCapacity = 512;
inline constexpr size_t kBatchBytes = 256;
inline constexpr std::chrono::milliseconds kBatchAge{50};
inline constexpr std::string_view kAgentMessage = "agent_message";
inline constexpr std::string_view kAgentThought = "agent_thought";

// Batched text waiting in a publisher's channel or on its call, in bytes:
// past kPublisherTextBytes the run task waits before it takes more text, so
// that a publisher slower than the model slows the run down instead of
// holding its text a second time.
inline constexpr size_t kPublisherTextBytes = 1024 * 1024;
// The rooms kept for later events, and the largest one: those of sent
// batches, and of the consumer's copy of the run's text, which agent_end's
// content is written into.
inline constexpr size_t kSpareRooms = 128;
inline constexpr size_t kMaxSpareRoom = 4 * 1024 * 1024;

struct QueuedText : std::enable_shared_from_this<QueuedText> {
  // Counts `n` bytes until the returned hold is dropped.
  std::shared_ptr<void> hold(size_t n);

  std::atomic<size_t> bytes{0};
  runtime::Notify shrunk;  // after each release, and when the publisher ends
  // Where a sent event's room goes, for the next batch to be written into.
  std::shared_ptr<SpareTexts> spare = std::make_shared<SpareTexts>(kSpareRooms, kFreshRoom, kMaxSpareRoom);
};

// One event in the channel: its JSON and, when `content` is set, the text of
// its data's "content", which the event holds as a null placeholder: a long
// answer that the run lends is written without a copy in the JSON, without
// the checks `content_check` says were made. A text batch comes as
// `written`, its JSON text already whole (a child run's parent keys in it),
// and is sent as it is.
struct QueuedEvent {
  QueuedEvent() = default;
  QueuedEvent(json::OrderedJson event) : event(std::move(event)) {}  // NOLINT: implicit on purpose
  QueuedEvent(json::OrderedJson event, std::shared_ptr<const std::string> content,
              json::TextCheck content_check = json::TextCheck::kNone)
      : event(std::move(event)), content(std::move(content)), content_check(content_check) {}

  json::OrderedJson event;
  std::shared_ptr<const std::string> content;
  json::TextCheck content_check = json::TextCheck::kNone;
  std::string written;
  std::shared_ptr<void> text_hold;  // a batch's count in QueuedText, until it is sent
};

// The JSON text the publisher sends for `queued`, before a child run's
// parent keys are stamped into an event that is not written yet, in pieces
// to be sent joined: a long content's body is written into `rooms` (none:
// into a string of its own).
std::vector<std::string> event_pieces(const QueuedEvent& queued, SpareTexts* rooms);
// The same pieces joined.
std::string event_text(const QueuedEvent& queued);

using EventChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, QueuedEvent)>;

// The sending side: shared by the run task's publishing steps.
using EventSender = std::shared_ptr<EventChannel>;

struct Publisher {
  EventSender sender;
  runtime::TaskHandle<void> task;
  std::shared_ptr<QueuedText> queued;
  // The parent keys that end a child run's event data, as JSON members
  // (`,"parent_session_id":...`); empty for a top-level run.
  std::string parent_members;
};

// Creates the channel, queues `subagent_started` first when `parent` is set,
// and spawns the publisher task on `ex`. `rooms`, when set, are the spares
// of its QueuedText (shared with other runs).
Publisher setup_publisher(const boost::asio::any_io_executor& ex,
                          std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
                          std::string message_id, std::optional<event::ParentLink> parent,
                          std::shared_ptr<SpareTexts> rooms = nullptr);

// Sends every event already queued, then ends the task and waits for it (a
// crash or abort of the task is ignored). Later sends are dropped.
boost::asio::awaitable<void> finish_publisher(Publisher& publisher);

// Ends the publisher without waiting, for a run task that stops before
// finish_publisher: what is queued still goes out unless the channel is full.
void abandon_publisher(Publisher& publisher);

// Puts `event` into the channel, waiting for room; dropped when closed.
boost::asio::awaitable<void> send_event(const EventSender& sender, json::OrderedJson event);
boost::asio::awaitable<void> send_event(const EventSender& sender, QueuedEvent event);

// The open batch is held as its event's JSON text, each delta escaped into
// it as it comes: the text is written once, and the event goes out as it is.
class TextDelta {
 public:
  // Batches are counted in `queued` (none: not counted) until they are sent;
  // `parent_members` (Publisher) end each event's data.
  explicit TextDelta(runtime::Clock& clock, std::shared_ptr<QueuedText> queued = nullptr,
                     std::string parent_members = {})
      : clock_(&clock), queued_(std::move(queued)), parent_members_(std::move(parent_members)) {}

  // Publishes the open batch when due (256 bytes, or 50 ms since its first
  // delta), or at once when `force`. A forced flush waits for room; an
  // unforced one only tries, and keeps the batch when the channel is full.
  boost::asio::awaitable<void> flush(const EventSender& sender, bool force);

  bool empty() const { return text_bytes_ == 0; }
  // When the open batch's first delta arrived.
  const std::optional<runtime::Clock::time_point>& first_at() const { return first_at_; }

 private:
  friend boost::asio::awaitable<void> note_delta(TextDelta&, const EventSender&, std::string_view,
                                                 std::string_view, std::string_view, std::string_view,
                                                 json::TextCheck);
  // Opens a batch of `event_type`: the event's text up to its content.
  void open(std::string_view session_id, std::string_view message_id, std::string_view event_type);
  void close() {
    event_.clear();
    text_bytes_ = 0;
    first_at_.reset();
  }

  runtime::Clock* clock_;
  std::shared_ptr<QueuedText> queued_;
  std::string parent_members_;
  // The open batch's event: its JSON text up to the end of the content so far.
  std::string event_;
  size_t text_bytes_ = 0;  // the batched text's own bytes (unescaped)
  std::optional<runtime::Clock::time_point> first_at_;
  std::string_view event_type_ = kAgentMessage;  // one of the two constants
};

// Adds one delta of `event_type` (kAgentMessage or kAgentThought): a batch of
// the other kind is flushed first (forced), then an unforced flush; then,
// while the publisher holds more than kPublisherTextBytes of text, waits.
// `check` says what is known of the text already (the JSON is the same).
boost::asio::awaitable<void> note_delta(TextDelta& batch, const EventSender& sender, std::string_view session_id,
                                        std::string_view message_id, std::string_view event_type,
                                        std::string_view text, json::TextCheck check = json::TextCheck::kNone);

}  // namespace tolvo::agent::stream

#endif  // TOLVO_SRC_AGENT_STREAM_PUBLISHER_H_
