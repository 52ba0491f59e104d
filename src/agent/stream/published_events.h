// What one run publishes to the workspace manager, for its session and
// message: its own events (events.h) and the batched text and reasoning
// deltas, both through the run's publisher (publisher.h), a pending batch
// always flushed before an event of the run's own.
//
// Used by the run task (stream.cc) alone, on its thread. A run that ends
// without finish() (an abort, a crash) abandons the publisher: what is
// queued still goes out unless the channel is full.
#ifndef TOLVO_SRC_AGENT_STREAM_PUBLISHED_EVENTS_H_
#define TOLVO_SRC_AGENT_STREAM_PUBLISHED_EVENTS_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/json/strict.h"
#include "lib/runtime/clock.h"
#include "src/agent/stream/events.h"
#include "src/agent/stream/publisher.h"
#include "src/event/event.h"
#include "src/manager/client.h"

namespace tolvo::agent::stream {

class PublishedEvents {
 public:
  // Starts the run's publisher on `ex` (see setup_publisher, also for
  // `rooms`); batch ages are read on `clock`, which outlives the object.
  PublishedEvents(const boost::asio::any_io_executor& ex, std::shared_ptr<manager::WorkspaceManagerClient> client,
                  std::string session_id, std::string message_id, std::optional<event::ParentLink> parent,
                  runtime::Clock& clock, std::shared_ptr<SpareTexts> rooms = nullptr);
  ~PublishedEvents();
  PublishedEvents(const PublishedEvents&) = delete;
  PublishedEvents& operator=(const PublishedEvents&) = delete;

  // The data object of an event of this run, its first two keys set.
  json::OrderedJson data() const { return event_data(session_id_, message_id_); }

  // Adds a delta of `event_type` (kAgentMessage or kAgentThought) to the
  // batch; `check` as note_delta takes it.
  boost::asio::awaitable<void> delta(std::string_view event_type, std::string_view text,
                                     json::TextCheck check = json::TextCheck::kNone);
  // Publishes the batch when due, or at once when `force` (see TextDelta).
  boost::asio::awaitable<void> flush(bool force);
  // When the open batch is due by age; none without a batch.
  std::optional<runtime::Clock::time_point> flush_due() const;
  // Flushes the batch, then publishes {"type": kind, "data": data}.
  boost::asio::awaitable<void> publish(std::string_view kind, json::OrderedJson data);
  // The same with `content` as the value of the data's "content", a null
  // placeholder there, and what is known of it (see QueuedEvent).
  boost::asio::awaitable<void> publish(std::string_view kind, json::OrderedJson data,
                                       std::shared_ptr<const std::string> content,
                                       json::TextCheck check = json::TextCheck::kNone);
  // Sends what is queued and ends the publisher.
  boost::asio::awaitable<void> finish();
  // Where rooms go for the run's later events to be written into.
  std::shared_ptr<SpareTexts> rooms() const { return publisher_.queued->spare; }

 private:
  std::string session_id_;
  std::string message_id_;
  Publisher publisher_;
  bool finished_ = false;
  TextDelta batch_;
};

}  // namespace tolvo::agent::stream

#endif  // TOLVO_SRC_AGENT_STREAM_PUBLISHED_EVENTS_H_
