/*
 * Turns a run's events into JSON text and sends them from one spawned task. Events reach it in two
 * forms: as JSON, which it stamps with the parent keys and serializes, or as text that TextDelta
 * has already written, parent members included, which it passes on untouched. QueuedText links the
 * two sides: a batch holds its byte count until its call returns, and note_delta waits on that
 * count. An end marker in the channel stops the task, so setup_publisher comes first and
 * finish_publisher or abandon_publisher last.
 */
#include "src/agent/stream/publisher.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/json/compact.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::stream {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tolvo::agent::stream";
constexpr std::string_view kFinished = "publisher sub-task finished";
constexpr std::string_view kSerializeFailed = "publisher: failed to serialize event payload";
constexpr std::string_view kPublishFailed = "publisher: failed to publish agent event";

// The end of the run's events: the publisher task stops at it, after
// everything queued before it.
json::OrderedJson end_marker() { return json::OrderedJson(json::OrderedJson::value_t::discarded); }

// Assigning by key overwrites, so stamping data that already has these keys, as the announcement's
// does, adds no duplicates. An empty title leaves its key out.
void stamp_parent(json::OrderedJson& data, const event::ParentLink& parent) {
  data["parent_session_id"] = parent.parent_session_id;
  data["parent_message_id"] = parent.parent_message_id;
  data["subagent_name"] = parent.subagent_name;
  if (!parent.subagent_title.empty()) data["subagent_title"] = parent.subagent_title;
}

json::OrderedJson subagent_started(const std::string& session_id, const std::string& message_id,
                                   const event::ParentLink& parent) {
  json::OrderedJson data = json::OrderedJson::object();
  data["session_id"] = session_id;
  data["message_id"] = message_id;
  stamp_parent(data, parent);
  json::OrderedJson ev = json::OrderedJson::object();
  ev["type"] = "subagent_started";
  ev["data"] = std::move(data);
  return ev;
}

// The parent keys as JSON members that follow others in an object.
std::string parent_members(const event::ParentLink& parent) {
  json::OrderedJson keys = json::OrderedJson::object();
  stamp_parent(keys, parent);
  std::string text = json::dump(keys);  // {"parent_session_id":...}
  // The opening brace becomes the comma that joins the members to those before them, and the
  // closing brace goes: {"a":1} would turn into ,"a":1.
  text.front() = ',';
  text.pop_back();
  return text;
}

asio::awaitable<void> publisher_task(EventSender channel, std::shared_ptr<QueuedText> text_queued,
                                     std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
                                     std::string message_id, std::optional<event::ParentLink> parent) {
  for (;;) {
    auto [ec, queued] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    json::OrderedJson& ev = queued.event;
    if (ec || ev.is_discarded()) break;
    auto data = ev.find("data");
    if (parent && queued.written.empty() && data != ev.end() && data->is_object()) stamp_parent(*data, *parent);
    std::vector<std::string> pieces;
    try {
      if (queued.written.empty()) {
        pieces = event_pieces(queued, text_queued->spare.get());
      } else {
        pieces.push_back(std::move(queued.written));
      }
    } catch (const std::exception& e) {
      log::warn(kTarget, kSerializeFailed, {{"error", e.what()}, {"session_id", session_id}});
      continue;
    }
    // Taken out before queued is reset, as the reset would otherwise drop the hold and uncount the
    // text while its call is still running.
    std::shared_ptr<void> text_hold = std::move(queued.text_hold);  // released once sent
    queued = QueuedEvent();  // the text goes on as `pieces` alone
    Result<proto::PublishAgentEventResponse> sent =
        co_await client->publish_agent_event(std::move(pieces), text_queued->spare);
    text_hold.reset();
    if (!sent) {
      log::warn(kTarget, kPublishFailed,
                {{"error", sent.error().chain()}, {"session_id", session_id}, {"assistant_id", message_id}});
    }
  }
  // Closed before the notify: a woken note_delta checks is_open(), and if it still saw an open
  // channel while over the limit it could wait again after the last wake-up.
  channel->close();  // what comes after the end is dropped
  text_queued->shrunk.notify_one();  // a run task waiting for room sees the end
  log::info(kTarget, kFinished, {{"session_id", session_id}});
}

}  // namespace

Publisher setup_publisher(const asio::any_io_executor& ex, std::shared_ptr<manager::WorkspaceManagerClient> client,
                          std::string session_id, std::string message_id, std::optional<event::ParentLink> parent,
                          std::shared_ptr<SpareTexts> rooms) {
  auto channel = std::make_shared<EventChannel>(ex, kPublisherCapacity);
  if (parent) {
    // A fresh channel has room: the announcement is the run's first event.
    (void)channel->try_send(boost::system::error_code{}, subagent_started(session_id, message_id, *parent));
  }
  auto queued = std::make_shared<QueuedText>();
  if (rooms) queued->spare = std::move(rooms);
  // Written before the task is spawned, since the parent is moved into it there.
  std::string members = parent ? parent_members(*parent) : std::string();
  runtime::TaskHandle<void> task =
      runtime::spawn(ex, publisher_task(channel, queued, std::move(client), std::move(session_id),
                                        std::move(message_id), std::move(parent)));
  return Publisher{std::move(channel), std::move(task), std::move(queued), std::move(members)};
}

std::vector<std::string> event_pieces(const QueuedEvent& queued, SpareTexts* rooms) {
  std::vector<std::string> pieces;
  if (!queued.written.empty()) {
    pieces.push_back(queued.written);
    return pieces;
  }
  const json::OrderedJson& ev = queued.event;
  if (queued.content) {
    auto data = ev.find("data");
    if (data != ev.end() && data->is_object()) {
      auto slot = data->find("content");
      if (slot != data->end()) {
        // The slot's address marks which null in ev the content replaces. Without such a slot the
        // event is dumped as it stands and the content is left out.
        return json::compact_pieces_with(ev, &*slot, *queued.content, queued.content_check, rooms);
      }
    }
  }
  pieces.push_back(json::dump(ev));
  return pieces;
}

std::string event_text(const QueuedEvent& queued) {
  std::string text;
  for (const std::string& piece : event_pieces(queued, nullptr)) text += piece;
  return text;
}

// The deleter deletes nothing: when the last copy of the hold goes, it subtracts n and signals a
// waiter. It captures self so that the counter outlives the hold. From zero, hold(5) takes bytes
// to 5, and dropping it brings them back to 0.
std::shared_ptr<void> QueuedText::hold(size_t n) {
  bytes += n;
  return std::shared_ptr<void>(this, [self = shared_from_this(), n](void*) {
    self->bytes -= n;
    self->shrunk.notify_one();
  });
}

asio::awaitable<void> send_event(const EventSender& sender, json::OrderedJson event) {
  QueuedEvent queued(std::move(event));
  co_await send_event(sender, std::move(queued));
}

asio::awaitable<void> send_event(const EventSender& sender, QueuedEvent event) {
  if (!sender->is_open()) co_return;
  auto [ec] = co_await sender->async_send(boost::system::error_code{}, std::move(event),
                                          asio::as_tuple(asio::use_awaitable));
  (void)ec;  // closed: the event is dropped
}

// This is no coroutine and cannot wait: when the marker finds no room, closing the channel is what
// ends the task's loop.
void abandon_publisher(Publisher& publisher) {
  if (!publisher.sender->try_send(boost::system::error_code{}, end_marker())) publisher.sender->close();
}

asio::awaitable<void> finish_publisher(Publisher& publisher) {
  co_await send_event(publisher.sender, end_marker());
  Status joined = co_await publisher.task.join();
  (void)joined;  // a crashed or aborted publisher has nothing more to send
}

namespace {

// Appends `text` as a quoted JSON string.
void append_quoted(std::string_view text, std::string& out) {
  out.push_back('"');
  json::append_string_body(text, out);
  out.push_back('"');
}

}  // namespace

void TextDelta::open(std::string_view session_id, std::string_view message_id, std::string_view event_type) {
  // event_type_ is a view, so it is pointed at one of the constants and not at the caller's text,
  // which may be gone by the next delta.
  event_type_ = event_type == kAgentThought ? kAgentThought : kAgentMessage;
  first_at_ = clock_->now();
  event_.clear();
  // A batch sent before took the room with it: write into a spare one.
  if (queued_ && event_.capacity() < kFreshRoom) event_ = queued_->spare->take();
  event_ += R"({"type":)";
  append_quoted(event_type_, event_);
  event_ += R"(,"data":{"session_id":)";
  append_quoted(session_id, event_);
  event_ += R"(,"message_id":)";
  append_quoted(message_id, event_);
  event_ += R"(,"content":")";
}

asio::awaitable<void> TextDelta::flush(const EventSender& sender, bool force) {
  // Text is counted here, not JSON: a batch opened by an empty delta still counts as empty, is not
  // sent, and is opened anew by the next delta.
  if (text_bytes_ == 0) co_return;
  if (!force) {
    const bool big = text_bytes_ >= kBatchBytes;
    // A clock reading before first_at_ counts as not old. At 49 ms a small batch stays, at 50 ms
    // it goes.
    const bool old = first_at_ && *first_at_ <= clock_->now() && clock_->now() - *first_at_ >= kBatchAge;
    if (!big && !old) co_return;
  }
  const size_t content_end = event_.size();
  event_.push_back('"');
  if (event_type_ == kAgentMessage) event_ += R"(,"delta":true)";
  event_ += parent_members_;
  event_ += "}}";
  QueuedEvent queued;
  queued.written = std::move(event_);
  if (queued_) queued.text_hold = queued_->hold(text_bytes_);
  if (force) {
    close();
    co_await send_event(sender, std::move(queued));
    co_return;
  }
  // Without this check a closed channel would look like a full one, and the batch would be kept
  // and grow.
  if (!sender->is_open()) {
    close();
    co_return;
  }
  // Full: a failed try leaves the event as it was; its text goes back into
  // the batch, which grows and goes out later.
  if (sender->try_send(boost::system::error_code{}, std::move(queued))) {
    close();
    co_return;
  }
  event_ = std::move(queued.written);
  // Cuts off the ending added above, from the closing quote on, so that the next delta continues
  // the content. The hold goes with queued on return, so text kept here is not counted as waiting.
  event_.resize(content_end);
}

asio::awaitable<void> note_delta(TextDelta& batch, const EventSender& sender, std::string_view session_id,
                                 std::string_view message_id, std::string_view event_type, std::string_view text,
                                 json::TextCheck check) {
  if (!batch.empty() && batch.event_type_ != event_type) {
    co_await batch.flush(sender, true);
  }
  if (batch.empty()) batch.open(session_id, message_id, event_type);
  json::append_string_body(text, batch.event_, check);
  // Raw bytes, not escaped ones: a newline adds 1 here but two characters to event_.
  batch.text_bytes_ += text.size();
  co_await batch.flush(sender, false);
  // Checked again after each wake-up, since one release may not be enough. With 1 MiB + 5 bytes
  // held, releasing 5 leaves exactly the limit and the run goes on. A closed channel ends the wait
  // too.
  while (batch.queued_ && batch.queued_->bytes > kPublisherTextBytes && sender->is_open()) {
    co_await batch.queued_->shrunk.wait();
  }
}

}  // namespace tolvo::agent::stream
