/*
 * Turns the agent loop's items, read one at a time, into two outputs: events on the consumer's
 * channel and events for the publisher. run() announces the start, starts the loop, then
 * alternates next_stream_item() and handle() until handle() returns true or no item comes. Tool
 * calls pass through calls_, which settles who sees them, and deltas are batched in published_,
 * which is flushed from inside the wait when due. The final, failed and paused endings each tell
 * the consumer first and finish published_ last.
 */
#include "src/agent/stream/run_task.h"

#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/base/lent_text.h"
#include "lib/base/utf8.h"
#include "lib/runtime/first_of.h"
#include "lib/runtime/notify.h"
#include "src/agent/resume.h"
#include "src/agent/stream/classify.h"
#include "src/agent/stream/events.h"
#include "src/agent/stream/item_source.h"
#include "src/agent/stream/published_events.h"
#include "src/agent/stream/publisher.h"
#include "src/agent/stream/tool_calls.h"
#include "src/error_public/classify.h"
#include "src/manager/llm_key.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::stream {

namespace asio = boost::asio;
using asio::awaitable;
using event::AgentEvent;
using Seconds = std::chrono::duration<uint64_t>;

namespace {

constexpr std::string_view kTarget = "tolvo::agent::stream";
constexpr std::string_view kOpened = "agent stream opened";
constexpr std::string_view kStalled = "agent stream idle beyond budget — LLM connection stalled, ending run";
constexpr std::string_view kToolRequested = "assistant requested tool call";
constexpr std::string_view kDeniedContinuing = "tool call denied; continuing agent turn with denial as tool result";
constexpr std::string_view kResultEmitted = "tool result emitted back to run loop";
constexpr std::string_view kTurnRejected = "model turn rejected by a hook, retrying";
constexpr std::string_view kFinal = "agent stream produced final response";
constexpr std::string_view kStillEmpty = "final response still empty after retries, giving up";
constexpr std::string_view kLoopError = "agent stream returned error";
constexpr std::string_view kEndedEarly = "agent stream ended without final response";

uint64_t elapsed_ms(runtime::Clock::time_point from, runtime::Clock::time_point to) {
  // Zero unless the end is after the start, since a negative count cast to uint64_t would become a
  // huge number. Fractions are cut: 1.9 ms gives 1.
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// One run: reads the agent loop's items, turns each into the consumer's
// events and the published ones, and ends the run on its last item.
class RunTask {
 public:
  // Members are initialised in the order of their declaration, so args_, clock_ and plain_ must
  // stay declared before calls_ and published_, which read them. clock_ refers to the object
  // settings_.clock owns, so that pointer must be non-null and stay in place while the task lives.
  RunTask(StreamArgs args, StreamSettings settings, std::shared_ptr<AgentEventChannel> events,
          asio::any_io_executor tracked, asio::any_io_executor plain)
      : args_(std::move(args)),
        settings_(std::move(settings)),
        clock_(*settings_.clock),
        events_(std::move(events)),
        tracked_(std::move(tracked)),
        plain_(std::move(plain)),
        calls_(args_.agent->tools),
        published_(plain_, args_.client, args_.session_id, args_.message_id, args_.parent, clock_, args_.rooms) {}

  awaitable<void> run() {
    json::OrderedJson start = published_.data();
    add_start(start, args_.in_reply_to);
    co_await published_.publish("agent_start", std::move(start));
    // Taken before the next statement moves args_.history into the agent loop; final_response()
    // builds the full history from this copy.
    history_copy_ = args_.history;
    source_.emplace(llm::AgentRun::start(tracked_, args_.agent, std::move(args_.prompt), std::move(args_.history)),
                    tracked_, plain_, settings_.clock);
    log::debug(kTarget, kOpened);

    for (;;) {
      std::optional<llm::RunItem> item = co_await next_stream_item();
      // A stalled loop and an ended one both arrive here as an empty item and give the consumer
      // the same error text; the kStalled log line tells them apart.
      if (!item) {
        co_await end_of_stream();
        co_return;
      }
      if (co_await handle(std::move(*item))) co_return;
    }
  }

 private:
  // Waits for room in the channel, so a slow consumer holds back the reading of further items.
  // Callers build the value in a named local, for the reason given at send_to's declaration.
  awaitable<void> send(AgentEvent::Value value) {
    std::optional<AgentEvent> ev(AgentEvent{std::move(value)});
    co_await send_to(*events_, std::move(ev));
  }

  // The next item within the item's budget, flushing the text batch once
  // when it comes of age first; nullopt at the end of the stream or when
  // the budget ran out.
  awaitable<std::optional<llm::RunItem>> next_stream_item() {
    // Read once per item: a call registered by handle() changes the budget of the next wait. The
    // deadline is fixed here too, so a flush in between does not extend it.
    const bool tools_in_flight = calls_.in_flight();
    const Seconds budget = item_budget(settings_, tools_in_flight);
    const std::optional<runtime::Clock::time_point> deadline = item_deadline(clock_.now(), budget);
    std::optional<runtime::Clock::time_point> flush_at = published_.flush_due();
    for (;;) {
      // Picks the earlier time. With the deadline 300 s away and a flush due in 1 s, the first
      // pass waits 1 s and flushes, and the second waits the remaining 299 s. A flush due at or
      // after the deadline is left out of this wait.
      const bool flush_first = flush_at && (!deadline || *flush_at < *deadline);
      if (auto got = co_await source_->wait_until(flush_first ? flush_at : deadline)) co_return std::move(*got);
      if (flush_first) {
        flush_at.reset();  // once per wait; the item's deadline runs on
        co_await published_.flush(false);
        continue;
      }
      if (auto got = source_->take()) co_return std::move(*got);  // it came with the deadline
      log::warn(kTarget, kStalled, {{"idle_secs", budget.count()}, {"tools_in_flight", tools_in_flight}});
      co_return std::nullopt;
    }
  }

  // Handles one item; true when the run has ended.
  awaitable<bool> handle(llm::RunItem item) {
    if (auto* t = std::get_if<llm::TextDelta>(&item)) {
      co_await text_delta(*t);
    } else if (auto* r = std::get_if<llm::ReasoningDelta>(&item)) {
      co_await reasoning_delta(*r);
    } else if (auto* w = std::get_if<llm::ReasoningWhole>(&item)) {
      co_await reasoning_whole(*w);
    } else if (auto* c = std::get_if<llm::ToolCallItem>(&item)) {
      // A repeated call id is dropped, so a call is registered and announced once.
      if (!calls_.known(c->call.id)) co_await register_call(c->call);
    } else if (auto* res = std::get_if<llm::ToolResultItem>(&item)) {
      co_return co_await tool_result(*res);
    } else if (auto* done = std::get_if<llm::ModelCallCompleted>(&item)) {
      // An absent or zero count keeps the earlier one: 1200 followed by 0 leaves 1200 for
      // AgentEvent::Done.
      if (done->prompt_tokens && *done->prompt_tokens != 0) last_prompt_tokens_ = *done->prompt_tokens;
    } else if (auto* rejected = std::get_if<llm::TurnRejected>(&item)) {
      co_await turn_rejected(*rejected);
    } else if (auto* final = std::get_if<llm::FinalResponse>(&item)) {
      co_await final_response(std::move(*final));
      co_return true;
    } else if (auto* error = std::get_if<llm::RunError>(&item)) {
      co_await run_error(error->error);
      co_return true;
    } else if (std::holds_alternative<llm::RunPaused>(item)) {
      // A pausing result ends the run at its own item; a pause that no
      // result showed still ends the run paused, at the round's last result.
      const std::string no_text;
      // Both strings are empty when no result came before the pause.
      co_await pause(last_result_.name, last_result_.id, no_text);
      co_return true;
    }
    co_return false;
  }

  awaitable<void> text_delta(llm::TextDelta& t) {
    // Publishing comes first because the next step moves the text out of the item.
    co_await published_.delta(kAgentMessage, t.text, t.check);
    AgentEvent::Value ev1 = AgentEvent::TextDelta{std::move(t.text)};
    co_await send(std::move(ev1));
  }

  awaitable<void> reasoning_delta(llm::ReasoningDelta& r) {
    // Lets reasoning_whole() skip a part already streamed: after deltas for index 0, a whole part
    // 0 is dropped while a whole part 1 is still sent.
    streamed_reasoning_.insert(r.index);
    co_await published_.delta(kAgentThought, r.text, r.check);
    AgentEvent::Value ev2 = AgentEvent::ReasoningDelta{std::move(r.text)};
    co_await send(std::move(ev2));
  }

  // Whole reasoning, sent only when its index was not streamed.
  awaitable<void> reasoning_whole(llm::ReasoningWhole& w) {
    if (streamed_reasoning_.contains(w.part.index)) co_return;
    co_await published_.delta(kAgentThought, w.part.text);
    AgentEvent::Value ev3 = AgentEvent::ReasoningDelta{std::move(w.part.text)};
    co_await send(std::move(ev3));
  }

  awaitable<void> turn_rejected(const llm::TurnRejected& rejected) {
    log::debug(kTarget, kTurnRejected, {{"turn", rejected.turn}});
    if (utf8::trim(rejected.text).empty()) co_return;
    json::OrderedJson data = published_.data();
    add_turn_retried(data, rejected.text);
    co_await published_.publish("agent_turn_retried", std::move(data));
  }

  awaitable<void> register_call(const llm::ToolCall& call) {
    // Text still in the batch came before this call, so it is flushed first; otherwise
    // agent_tool_call could overtake it.
    co_await published_.flush(true);
    log::debug(kTarget, kToolRequested, {{"tool_name", call.name}, {"tool_call_id", call.id}});
    // The audience widens in steps: kNobody gets no event, kConsumer the channel event alone, and
    // the remaining case both. Registration comes before that choice, so tool_finished() can close
    // a hidden call too.
    ToolCalls::Registered added = calls_.add(call, clock_.now());
    if (added.audience == CallAudience::kNobody) co_return;
    AgentEvent::Value ev4 = AgentEvent::ToolCall{call.id, call.name, std::move(added.arguments)};
    co_await send(std::move(ev4));
    if (added.audience == CallAudience::kConsumer) co_return;
    json::OrderedJson data = published_.data();
    add_tool_running(data, call.id, call.name, added.published_arguments);
    co_await published_.publish("agent_tool_call", std::move(data));
  }

  // Ends the run on a pause; true then.
  awaitable<bool> tool_result(const llm::ToolResultItem& result) {
    const std::string& id = result.call_id;
    std::string text = collect_tool_result_text(result.content);
    const ToolResultKind kind = calls_.answer(id, text);
    // Either sign is enough to pause: the kind found by answer(), or the item's own flag.
    if (kind == ToolResultKind::Paused || result.pauses_run) {
      co_await pause(calls_.name(id), id, text);
      co_return true;
    }
    // Kept in case a RunPaused item follows, which is reported under this name and id. The name is
    // looked up before tool_finished() closes the call.
    last_result_ = {calls_.name(id), id};
    co_await tool_finished(id, kind, std::move(text));
    co_return false;
  }

  // The call's tool waits for the user: the run ends without agent_end.
  awaitable<void> pause(const std::string& name, const std::string& id, const std::string& text) {
    AgentEvent::Value ev5 = AgentEvent::Paused{name, resume::extract_paused_tool_call_id(text), id};
    co_await send(std::move(ev5));
    // This path publishes no agent_end, so text still in the batch is flushed explicitly before
    // the publisher is finished.
    co_await published_.flush(true);
    co_await published_.finish();
  }

  // A denied or ordinary result: the turn goes on.
  awaitable<void> tool_finished(const std::string& id, ToolResultKind kind, std::string text) {
    const bool denied = kind == ToolResultKind::Denied;
    std::string content = denied ? normalize_denied_tool_output(text) : std::move(text);
    if (denied) log::warn(kTarget, kDeniedContinuing, {{"tool_call_id", id}, {"output", content}});
    // Closing precedes the audience check so that hidden calls are closed as well. The returned
    // record supplies the name, arguments and start time used below.
    ToolCalls::Call call = calls_.close(id, clock_.now());
    if (call.audience == CallAudience::kNobody) co_return;
    AgentEvent::Value ev6 = AgentEvent::ToolResult{id, content};
    co_await send(std::move(ev6));
    if (call.audience == CallAudience::kConsumer) co_return;
    if (kind == ToolResultKind::Ordinary) log::debug(kTarget, kResultEmitted, {{"tool_call_id", id}});
    // A call started at 1000 ms and read here at 3500 ms gives 2500. The event shares its name
    // with the one from register_call(); the status tells them apart.
    const uint64_t duration_ms = elapsed_ms(call.started, clock_.now());
    json::OrderedJson data = published_.data();
    add_tool_finished(data, id, call.name, call.arguments, content, denied ? "denied" : "completed", duration_ms);
    co_await published_.publish("agent_tool_call", std::move(data));
  }

  awaitable<void> final_response(llm::FinalResponse response) {
    // Stays valid throughout: this frame owns response, and only its text and messages are moved
    // out below.
    const llm::Usage& u = response.usage;
    const size_t response_len = response.output().size();
    if (response_len == 0) {
      log::warn(kTarget, kStillEmpty);
      std::string text = kEmptyResponse;
      co_await fail_run(std::move(text));
      co_return;
    }
    log::info(kTarget, kFinal,
              {{"session_id", args_.session_id},
               {"response_len", response_len},
               {"input_tokens", u.input_tokens},
               {"output_tokens", u.output_tokens}});
    const bool in_reply = response.text.empty();  // the reply's message holds the text alone
    // The copy can be given up because the run ends after this item. With 4 earlier messages and 2
    // in the response, Done carries 6.
    std::vector<llm::Message> history = std::move(history_copy_);
    for (llm::Message& m : response.messages) history.push_back(std::move(m));
    // A text held by the history's last message is lent to the consumer and
    // the publisher alike; a joined one moves into the event, the consumer
    // getting its own copy.
    std::string* sole = in_reply && !history.empty() ? llm::sole_text(history.back()) : nullptr;
    std::shared_ptr<LentText> lent;
    std::string consumer_text;
    std::optional<std::string> published;
    if (sole != nullptr) {
      lent = LentText::make(std::move(*sole));
      // A moved-from string has no guaranteed value, hence the explicit clear: the last message
      // leaves with empty text, and the text itself travels in lent.
      sole->clear();
    } else {
      consumer_text = response.text;
      published = std::move(response.text);
    }
    json::OrderedJson data = published_.data();
    add_end_success(data, std::move(published), u.input_tokens, u.output_tokens);
    // The reader must be taken before lent is moved into Done, which leaves the pointer null.
    std::shared_ptr<const std::string> content = lent ? lent->reader() : nullptr;
    AgentEvent::Done done{std::move(consumer_text), std::move(history), u.input_tokens,
                          u.output_tokens, u.cache_read_tokens, u.cache_write_tokens,
                          u.reasoning_tokens, last_prompt_tokens_, std::move(lent)};
    std::shared_ptr<runtime::Notify> released;
    if (args_.keeps_streamed_text) {
      released = std::make_shared<runtime::Notify>();
      // The deleter frees nothing: it signals released when the last copy of release is dropped,
      // and its captured pointer keeps the Notify alive until then. The consumer answers by
      // letting go of release.
      done.release = std::shared_ptr<void>(released.get(), [released](void*) { released->notify_one(); });
      done.rooms = published_.rooms();
    }
    AgentEvent::Value ev7 = std::move(done);
    co_await send(std::move(ev7));
    // Whichever comes first, the release or the 2 s limit, lets agent_end go out, so a consumer
    // that keeps holding on delays it but cannot block it.
    if (released) co_await runtime::first_of(released->wait(), clock_.sleep_for(kReleaseWait));
    if (content) {
      co_await published_.publish("agent_end", std::move(data), std::move(content), response.check);
    } else {
      co_await published_.publish("agent_end", std::move(data));
    }
    co_await published_.finish();
  }

  awaitable<void> run_error(const Error& error) {
    // The full chain goes to the log and to llm_key; the consumer and agent_end get the classified
    // text.
    const std::string raw = error.chain();
    log::warn(kTarget, kLoopError, {{"error", raw}});
    llm_key::report_rejection(raw);
    std::string text = error_public::classify(error_public::ErrorKind::Run, raw, false);
    co_await fail_run(std::move(text));
  }

  awaitable<void> end_of_stream() {
    log::warn(kTarget, kEndedEarly);
    std::string text = kStreamEnded;
    co_await fail_run(std::move(text));
  }

  awaitable<void> fail_run(std::string text) {
    // Copied, not moved, because add_end_failure() needs the text again.
    AgentEvent::Value ev8 = AgentEvent::Error{text};
    co_await send(std::move(ev8));
    json::OrderedJson data = published_.data();
    add_end_failure(data, text);
    co_await published_.publish("agent_end", std::move(data));
    co_await published_.finish();
  }

  StreamArgs args_;
  StreamSettings settings_;
  runtime::Clock& clock_;
  std::shared_ptr<AgentEventChannel> events_;
  asio::any_io_executor tracked_;  // the run's tracking executor: the agent loop and its tools
  asio::any_io_executor plain_;    // the runtime's: the publisher and the item alarms
  // Destroyed in reverse order: the pump first (dropping the agent loop's
  // run), then the publisher (abandoned unless finished), then the calls
  // (their open spans end as cancelled).
  ToolCalls calls_;
  PublishedEvents published_;
  std::optional<ItemSource> source_;  // from the run's start
  std::set<uint32_t> streamed_reasoning_;
  struct LastResult {
    std::string name, id;
  } last_result_;  // the latest result that did not pause the run
  uint64_t last_prompt_tokens_ = 0;
  std::vector<llm::Message> history_copy_;
};

}  // namespace

awaitable<void> run_task(StreamArgs args, StreamSettings settings, std::shared_ptr<AgentEventChannel> events,
                         asio::any_io_executor tracked, asio::any_io_executor plain) {
  // A local of this coroutine, so its members are destroyed when the run returns and also when an
  // abort drops the suspended frame.
  RunTask task(std::move(args), std::move(settings), std::move(events), std::move(tracked), std::move(plain));
  co_await task.run();
}

awaitable<void> send_to(AgentEventChannel& events, std::optional<AgentEvent> ev) {
  // as_tuple delivers a closed channel's error as a value; without it the co_await would throw,
  // and a consumer that left would make the run fail.
  auto [ec] = co_await events.async_send(boost::system::error_code{}, std::move(ev),
                                         asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace tolvo::agent::stream
