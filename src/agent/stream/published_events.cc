/*
 * Sends a run's events to its publisher, collecting text deltas in a batch on the way. Any other
 * event first forces the batch out, so text stays ahead of the event that follows it. The owner
 * awaits finish() at the end; an object destroyed before that abandons its publisher.
 */
#include "src/agent/stream/published_events.h"

#include <utility>

#include "lib/runtime/deadline.h"

namespace tolvo::agent::stream {

namespace asio = boost::asio;
using asio::awaitable;

// The publisher is set up from the id members because the parameters are already moved from, and
// the batch uses the publisher. The members must therefore be declared in this order.
PublishedEvents::PublishedEvents(const asio::any_io_executor& ex,
                                 std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
                                 std::string message_id, std::optional<event::ParentLink> parent,
                                 runtime::Clock& clock, std::shared_ptr<SpareTexts> rooms)
    : session_id_(std::move(session_id)),
      message_id_(std::move(message_id)),
      publisher_(setup_publisher(ex, std::move(client), session_id_, message_id_, std::move(parent), std::move(rooms))),
      batch_(clock, publisher_.queued, publisher_.parent_members) {}

PublishedEvents::~PublishedEvents() {
  if (!finished_) abandon_publisher(publisher_);
}

awaitable<void> PublishedEvents::delta(std::string_view event_type, std::string_view text, json::TextCheck check) {
  co_await note_delta(batch_, publisher_.sender, session_id_, message_id_, event_type, text, check);
}

awaitable<void> PublishedEvents::flush(bool force) {
  co_await batch_.flush(publisher_.sender, force);
}

// None while no text waits; otherwise kBatchAge after the batch's first_at time.
std::optional<runtime::Clock::time_point> PublishedEvents::flush_due() const {
  if (batch_.empty() || !batch_.first_at()) return std::nullopt;
  return runtime::saturating_deadline(*batch_.first_at(), kBatchAge);
}

awaitable<void> PublishedEvents::publish(std::string_view kind, json::OrderedJson data) {
  co_await flush(true);
  json::OrderedJson ev = event_object(kind, std::move(data));
  co_await send_event(publisher_.sender, std::move(ev));
}

// The text travels beside the JSON as a shared pointer, so a large answer need not be copied into
// `data`.
awaitable<void> PublishedEvents::publish(std::string_view kind, json::OrderedJson data,
                                         std::shared_ptr<const std::string> content, json::TextCheck check) {
  co_await flush(true);
  QueuedEvent ev(event_object(kind, std::move(data)), std::move(content), check);
  co_await send_event(publisher_.sender, std::move(ev));
}

awaitable<void> PublishedEvents::finish() {
  co_await finish_publisher(publisher_);
  // Set only after the await, so a finish() that throws or is dropped midway still leads to the
  // abandon in the destructor.
  finished_ = true;
}

}  // namespace tolvo::agent::stream
