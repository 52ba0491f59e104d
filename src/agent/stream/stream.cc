#include "src/agent/stream/stream.h"

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/base/utf8.h"
#include "lib/runtime/notify.h"
#include "src/agent/resume.h"
#include "src/agent/stream/classify.h"
#include "src/agent/stream/events.h"
#include "src/agent/stream/publisher.h"
#include "src/agent/tool_media/tracker.h"
#include "src/error_public/classify.h"
#include "src/error_public/markers.h"
#include "src/manager/llm_key.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::stream {

namespace asio = boost::asio;
using asio::awaitable;
using event::AgentEvent;
using Seconds = std::chrono::duration<uint64_t>;

namespace {

constexpr std::string_view kTarget = "tolvo::agent::stream";
constexpr std::string_view kSpawning = "spawning streaming agent task";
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
constexpr std::string_view kPanicked = "agent task panicked";
constexpr std::string_view kToolSpanOp = "gen_ai.execute_tool";
constexpr char kToolNameData[] = "gen_ai.tool.name";
constexpr char kSpanOk[] = "ok";
constexpr char kSpanDenied[] = "permission_denied";
constexpr char kSpanCancelled[] = "cancelled";

constexpr Seconds kToolWaitExtra{60};
constexpr std::chrono::milliseconds kFlushAfter = kBatchAge;

// The one item the pump has read ahead; an inner nullopt is the end.
struct Mailbox {
  std::mutex mu;
  std::optional<std::optional<llm::RunItem>> slot;  // guarded by mu
  runtime::Notify ready;                            // the slot was filled
  runtime::Notify taken;                            // the slot was emptied

  std::optional<std::optional<llm::RunItem>> take() {
    std::optional<std::optional<llm::RunItem>> got;
    {
      std::lock_guard lock(mu);
      got.swap(slot);
    }
    if (got) taken.notify_one();
    return got;
  }
};

// Rings the mailbox's bell at `at`, marking `rang` first. Runs as a task of
// its own beside the run task's single wait for the bell: racing the two
// waits with Asio's awaitable operators puts each under a co_spawn, and in
// Boost 1.81 a side cancelled before its start was dispatched (the run's
// executor never runs handlers inline) throws past the race and ends the
// process.
awaitable<void> ring_at(std::shared_ptr<runtime::Clock> clock, runtime::Clock::time_point at,
                        std::shared_ptr<Mailbox> box, std::shared_ptr<std::atomic<bool>> rang) {
  co_await clock->sleep_until(at);
  rang->store(true, std::memory_order_release);
  box->ready.notify_one();
}

// Aborts the alarm task on every way out of a wait.
struct Disarm {
  runtime::AbortHandle alarm;
  ~Disarm() { alarm.abort(); }
};

// Reads the agent loop's items one at a time into the mailbox, so that the
// run task can race its timers against a wait that never loses an item.
awaitable<void> pump(std::unique_ptr<llm::AgentRun> run, std::shared_ptr<Mailbox> box) {
  for (;;) {
    std::optional<llm::RunItem> item = co_await run->next();
    const bool end = !item;
    {
      std::lock_guard lock(box->mu);
      box->slot.emplace(std::move(item));
    }
    box->ready.notify_one();
    if (end) co_return;
    for (;;) {
      {
        std::lock_guard lock(box->mu);
        if (!box->slot) break;
      }
      co_await box->taken.wait();
    }
  }
}

struct PendingCall {
  std::string name;
  std::string arguments;  // compact JSON text, cut for publishing
  runtime::Clock::time_point started;
};

class RunTask {
 public:
  RunTask(StreamArgs args, StreamSettings settings, std::shared_ptr<AgentEventChannel> events,
          asio::any_io_executor tracked, asio::any_io_executor plain)
      : args_(std::move(args)),
        settings_(std::move(settings)),
        clock_(*settings_.clock),
        events_(std::move(events)),
        tracked_(std::move(tracked)),
        plain_(std::move(plain)),
        batch_(clock_) {}

  ~RunTask() {
    if (pump_) pump_->abort();  // drops the agent loop's run, unfinished
    if (publisher_ && !publisher_finished_) abandon_publisher(*publisher_);
    // Calls still running when the run ends (an abort, or a pause or an end
    // beside them) never get their result: their spans end as cancelled.
    for (auto& [id, span] : open_spans_) {
      span.set_status(kSpanCancelled);
      span.finish();
    }
  }

  awaitable<void> run() {
    publisher_.emplace(setup_publisher(plain_, args_.client, args_.session_id, args_.message_id, args_.parent));
    json::OrderedJson start = event_data(args_.session_id, args_.message_id);
    add_start(start, args_.in_reply_to);
    co_await publish("agent_start", std::move(start));

    history_copy_ = args_.history;
    for (const std::shared_ptr<llm::Tool>& tool : args_.agent->tools) {
      llm::ToolDescriptor d = tool->descriptor();
      if (d.can_pause_or_deny) can_pause_.insert(std::move(d.name));
    }
    auto box = std::make_shared<Mailbox>();
    box_ = box;
    std::unique_ptr<llm::AgentRun> agent_run =
        llm::AgentRun::start(tracked_, args_.agent, std::move(args_.prompt), std::move(args_.history));
    runtime::TaskHandle<void> pumping = runtime::spawn(tracked_, pump(std::move(agent_run), std::move(box)));
    pump_.emplace(pumping.abort_handle());
    log::debug(kTarget, kOpened);

    for (;;) {
      std::optional<llm::RunItem> item = co_await next_stream_item(!pending_.empty());
      if (!item) {
        co_await end_of_stream();
        co_return;
      }
      if (co_await handle(std::move(*item))) co_return;
    }
  }

 private:
  // Sends to the consumer, waiting for room; a consumer that is gone is ignored.
  awaitable<void> send(AgentEvent::Value value) {
    std::optional<AgentEvent> ev(AgentEvent{std::move(value)});
    auto [ec] = co_await events_->async_send(boost::system::error_code{}, std::move(ev),
                                             asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  awaitable<void> flush(bool force) {
    co_await batch_.flush(publisher_->sender, args_.session_id, args_.message_id, force);
  }

  awaitable<void> publish(std::string_view kind, json::OrderedJson data) {
    co_await flush(true);
    json::OrderedJson ev = event_object(kind, std::move(data));
    co_await send_event(publisher_->sender, std::move(ev));
  }

  awaitable<void> finish() {
    co_await finish_publisher(*publisher_);
    publisher_finished_ = true;
  }

  awaitable<std::optional<llm::RunItem>> next_stream_item(bool tools_in_flight) {
    const Seconds budget = item_budget(settings_, tools_in_flight);
    const std::optional<runtime::Clock::time_point> deadline = item_deadline(clock_.now(), budget);
    bool flush_timer = !batch_.empty() && batch_.first_at().has_value();
    for (;;) {
      if (auto got = box_->take()) co_return std::move(*got);
      std::optional<runtime::Clock::time_point> wake = deadline;
      bool wake_flushes = false;
      if (flush_timer) {
        const runtime::Clock::time_point due = runtime::saturating_deadline(*batch_.first_at(), kFlushAfter);
        if (!wake || due < *wake) {
          wake = due;
          wake_flushes = true;
        }
      }
      if (!wake) {
        co_await box_->ready.wait();
        continue;
      }
      auto rang = std::make_shared<std::atomic<bool>>(false);
      runtime::TaskHandle<void> alarm = runtime::spawn(plain_, ring_at(settings_.clock, *wake, box_, rang));
      {
        Disarm disarm{alarm.abort_handle()};
        co_await box_->ready.wait();
      }
      if (!rang->load(std::memory_order_acquire)) continue;  // an item (or a spent bell): take it
      if (wake_flushes) {
        flush_timer = false;  // once per wait; the item's deadline runs on
        co_await flush(false);
        continue;
      }
      if (auto got = box_->take()) co_return std::move(*got);  // it came with the deadline
      log::warn(kTarget, kStalled, {{"idle_secs", budget.count()}, {"tools_in_flight", tools_in_flight}});
      co_return std::nullopt;
    }
  }

  // Handles one item; true when the run has ended.
  awaitable<bool> handle(llm::RunItem item) {
    if (auto* t = std::get_if<llm::TextDelta>(&item)) {
      co_await note_delta(batch_, publisher_->sender, args_.session_id, args_.message_id, kAgentMessage, t->text);
      AgentEvent::Value ev1 = AgentEvent::TextDelta{std::move(t->text)};
      co_await send(std::move(ev1));
    } else if (auto* r = std::get_if<llm::ReasoningDelta>(&item)) {
      streamed_reasoning_.insert(r->index);
      co_await note_delta(batch_, publisher_->sender, args_.session_id, args_.message_id, kAgentThought, r->text);
      AgentEvent::Value ev2 = AgentEvent::ReasoningDelta{std::move(r->text)};
      co_await send(std::move(ev2));
    } else if (auto* w = std::get_if<llm::ReasoningWhole>(&item)) {
      if (!streamed_reasoning_.contains(w->part.index)) {
        co_await note_delta(batch_, publisher_->sender, args_.session_id, args_.message_id, kAgentThought,
                            w->part.text);
        AgentEvent::Value ev3 = AgentEvent::ReasoningDelta{std::move(w->part.text)};
        co_await send(std::move(ev3));
      }
    } else if (auto* c = std::get_if<llm::ToolCallItem>(&item)) {
      if (!pending_.contains(c->call.id) && !answered_.contains(c->call.id)) co_await register_call(c->call);
    } else if (auto* res = std::get_if<llm::ToolResultItem>(&item)) {
      co_return co_await tool_result(*res);
    } else if (auto* done = std::get_if<llm::ModelCallCompleted>(&item)) {
      if (done->prompt_tokens && *done->prompt_tokens != 0) last_prompt_tokens_ = *done->prompt_tokens;
    } else if (auto* rejected = std::get_if<llm::TurnRejected>(&item)) {
      log::debug(kTarget, kTurnRejected, {{"turn", rejected->turn}});
      if (!utf8::trim(rejected->text).empty()) {
        json::OrderedJson data = event_data(args_.session_id, args_.message_id);
        add_turn_retried(data, rejected->text);
        co_await publish("agent_turn_retried", std::move(data));
      }
    } else if (auto* final = std::get_if<llm::FinalResponse>(&item)) {
      co_await final_response(std::move(*final));
      co_return true;
    } else if (auto* error = std::get_if<llm::RunError>(&item)) {
      co_await run_error(error->error);
      co_return true;
    }
    co_return false;
  }

  awaitable<void> register_call(const llm::ToolCall& call) {
    co_await flush(true);
    log::debug(kTarget, kToolRequested, {{"tool_name", call.name}, {"tool_call_id", call.id}});
    nlohmann::json arguments = nlohmann::json::parse(call.arguments, nullptr, false);
    if (arguments.is_discarded()) arguments = call.arguments;  // kept as the model wrote it
    const std::string compact = arguments.is_string() && arguments.get_ref<const std::string&>() == call.arguments
                                    ? call.arguments
                                    : json::dump(arguments);
    const bool hidden = call.name == "load_skill" && arguments.is_object() && arguments.contains("name") &&
                        arguments["name"].is_string() &&
                        arguments["name"].get_ref<const std::string&>().starts_with("__internal_");
    const std::string_view trimmed = utf8::trim(call.name);
    const bool quiet = trimmed == "search_connectors" || trimmed == "tool_search";
    if (telemetry::SpanRef span = telemetry::child_span(args_.transaction, kToolSpanOp, call.name)) {
      span->set_data(kToolNameData, call.name);
      open_spans_.insert_or_assign(call.id, std::move(*span));
    }
    pending_[call.id] = PendingCall{call.name, cut_published_text(compact), clock_.now()};
    if (hidden) {
      hidden_.insert(call.id);
      co_return;
    }
    AgentEvent::Value ev4 = AgentEvent::ToolCall{call.id, call.name, std::move(arguments)};
    co_await send(std::move(ev4));
    if (quiet) {
      quiet_.insert(call.id);
      co_return;
    }
    json::OrderedJson data = event_data(args_.session_id, args_.message_id);
    add_tool_running(data, call.id, call.name, pending_[call.id].arguments);
    co_await publish("agent_tool_call", std::move(data));
  }

  // Whether the call's tool says its results may pause or deny; the result of
  // any other tool, or of a call never registered, is ordinary.
  bool may_pause_or_deny(const std::string& id) const {
    auto it = pending_.find(id);
    return it != pending_.end() && can_pause_.contains(it->second.name);
  }

  // Ends the run on a pause; true then.
  awaitable<bool> tool_result(const llm::ToolResultItem& result) {
    const std::string& id = result.call_id;
    answered_.insert(id);
    std::string text = collect_tool_result_text(result.content);
    const ToolResultKind kind = may_pause_or_deny(id) ? classify_tool_result(text) : ToolResultKind::Ordinary;
    if (auto span = open_spans_.find(id); span != open_spans_.end()) {
      span->second.set_status(kind == ToolResultKind::Denied ? kSpanDenied : kSpanOk);
      span->second.finish();
      open_spans_.erase(span);
    }
    if (kind == ToolResultKind::Paused) {
      hidden_.erase(id);
      auto entry = pending_.find(id);  // the entry stays
      std::string name = entry != pending_.end() ? entry->second.name : std::string();
      AgentEvent::Value ev5 = AgentEvent::Paused{std::move(name), resume::extract_paused_tool_call_id(text), id};
      co_await send(std::move(ev5));
      co_await flush(true);
      co_await finish();
      co_return true;
    }
    std::string content = kind == ToolResultKind::Denied ? normalize_denied_tool_output(text) : std::move(text);
    if (kind == ToolResultKind::Denied) {
      log::warn(kTarget, kDeniedContinuing, {{"tool_call_id", id}, {"output", content}});
    }
    const bool was_hidden = hidden_.erase(id) > 0;
    const bool was_quiet = quiet_.erase(id) > 0;
    PendingCall entry{{}, {}, clock_.now()};
    if (auto it = pending_.find(id); it != pending_.end()) {
      entry = std::move(it->second);
      pending_.erase(it);
    }
    if (was_hidden) co_return false;
    AgentEvent::Value ev6 = AgentEvent::ToolResult{id, content};
    co_await send(std::move(ev6));
    if (was_quiet) co_return false;
    if (kind == ToolResultKind::Ordinary) log::debug(kTarget, kResultEmitted, {{"tool_call_id", id}});
    const runtime::Clock::time_point now = clock_.now();
    const uint64_t duration_ms =
        now > entry.started
            ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.started).count())
            : 0;
    json::OrderedJson data = event_data(args_.session_id, args_.message_id);
    add_tool_finished(data, id, entry.name, entry.arguments, content,
                      kind == ToolResultKind::Denied ? "denied" : "completed", duration_ms);
    co_await publish("agent_tool_call", std::move(data));
    co_return false;
  }

  awaitable<void> final_response(llm::FinalResponse response) {
    const llm::Usage& u = response.usage;
    if (response.text.empty()) {
      log::warn(kTarget, kStillEmpty);
      std::string text = kEmptyResponse;
      co_await fail_run(std::move(text));
      co_return;
    }
    log::info(kTarget, kFinal,
              {{"session_id", args_.session_id},
               {"response_len", response.text.size()},
               {"input_tokens", u.input_tokens},
               {"output_tokens", u.output_tokens}});
    std::vector<llm::Message> history = std::move(history_copy_);
    for (llm::Message& m : response.messages) history.push_back(std::move(m));
    // The published copy is made first: the text itself moves on to the consumer.
    json::OrderedJson data = event_data(args_.session_id, args_.message_id);
    add_end_success(data, response.text, u.input_tokens, u.output_tokens);
    AgentEvent::Value ev7 = AgentEvent::Done{std::move(response.text), std::move(history), u.input_tokens, u.output_tokens,
                                   u.cache_read_tokens, u.cache_write_tokens, u.reasoning_tokens,
                                   last_prompt_tokens_};
    co_await send(std::move(ev7));
    co_await publish("agent_end", std::move(data));
    co_await finish();
  }

  awaitable<void> run_error(const Error& error) {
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
    AgentEvent::Value ev8 = AgentEvent::Error{text};
    co_await send(std::move(ev8));
    json::OrderedJson data = event_data(args_.session_id, args_.message_id);
    add_end_failure(data, text);
    co_await publish("agent_end", std::move(data));
    co_await finish();
  }

  StreamArgs args_;
  StreamSettings settings_;
  runtime::Clock& clock_;
  std::shared_ptr<AgentEventChannel> events_;
  asio::any_io_executor tracked_;  // the run's tracking executor: the agent loop and its tools
  asio::any_io_executor plain_;    // the runtime's: the publisher
  std::optional<Publisher> publisher_;
  bool publisher_finished_ = false;
  std::shared_ptr<Mailbox> box_;
  std::optional<runtime::AbortHandle> pump_;
  TextDelta batch_;
  std::map<std::string, PendingCall> pending_;
  std::map<std::string, reporting::Span> open_spans_;  // by call id, until the call's result
  std::set<std::string> hidden_;
  std::set<std::string> quiet_;
  std::set<std::string> answered_;  // never emptied during the run
  std::set<std::string> can_pause_;  // names of the tools whose results may pause or deny
  std::set<uint32_t> streamed_reasoning_;
  uint64_t last_prompt_tokens_ = 0;
  std::vector<llm::Message> history_copy_;
};

awaitable<void> run_task(StreamArgs args, StreamSettings settings, std::shared_ptr<AgentEventChannel> events,
                         asio::any_io_executor tracked, asio::any_io_executor plain) {
  RunTask task(std::move(args), std::move(settings), std::move(events), std::move(tracked), std::move(plain));
  co_await task.run();
}

// Reports a crash of the run task once, then ends the consumer's stream.
awaitable<void> watcher(runtime::TaskHandle<void> run, std::shared_ptr<AgentEventChannel> events) {
  Status ended = co_await run.join();
  if (!ended && ended.error().find<runtime::TaskFailed>() != nullptr) {
    log::error(kTarget, kPanicked, {{"error", ended.error().chain()}});
    std::optional<AgentEvent> crash(AgentEvent{AgentEvent::Error{kInternalError}});
    auto [ec] = co_await events->async_send(boost::system::error_code{}, std::move(crash),
                                            asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  std::optional<AgentEvent> end;
  auto [ec] = co_await events->async_send(boost::system::error_code{}, std::move(end),
                                          asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace

StreamSettings StreamSettings::from(const config::Settings& settings) {
  return StreamSettings{settings.stream_idle_timeout, settings.tool_call_wait_timeout, runtime::shared_real_clock()};
}

Seconds item_budget(const StreamSettings& s, bool tools_in_flight) {
  if (!tools_in_flight) return s.stream_idle_timeout;
  const uint64_t wait = s.tool_call_wait_timeout.count();
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  return Seconds(wait > max - kToolWaitExtra.count() ? max : wait + kToolWaitExtra.count());
}

std::optional<runtime::Clock::time_point> item_deadline(runtime::Clock::time_point now, Seconds budget) {
  const runtime::Clock::time_point deadline = runtime::saturating_deadline(now, budget);
  if (deadline == runtime::Clock::time_point::max()) return std::nullopt;
  return deadline;
}

AgentStream::~AgentStream() {
  if (events_) events_->close();
}

awaitable<std::optional<AgentEvent>> AgentStream::next() {
  if (ahead_) {
    std::optional<AgentEvent> ev = std::move(ahead_);
    ahead_.reset();
    co_return ev;
  }
  if (ended_) co_return std::nullopt;
  auto [ec, ev] = co_await events_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !ev) {
    ended_ = true;
    co_return std::nullopt;
  }
  co_return std::move(ev);
}

bool AgentStream::has_pending() {
  if (ahead_) return true;
  if (ended_) return false;
  events_->try_receive([this](boost::system::error_code ec, std::optional<AgentEvent> ev) {
    if (ec || !ev) {
      ended_ = true;
    } else {
      ahead_ = std::move(ev);
    }
  });
  return ahead_.has_value();
}

AgentStream spawn_stream(const asio::any_io_executor& ex, StreamArgs args, StreamSettings settings) {
  auto events = std::make_shared<AgentEventChannel>(ex, kAgentEventCapacity);
  log::debug(kTarget, kSpawning, {{"history_len", args.history.size()}, {"is_subagent", args.parent.has_value()}});
  tool_media::TrackingExecutor tracked = tool_media::make_tracking_executor(ex);
  std::shared_ptr<tool_media::Tracker> tracker = tracked.tracker();
  runtime::TaskHandle<void> run = runtime::spawn(
      tracked, tool_media::scope_tool_media(std::move(tracker), run_task(std::move(args), std::move(settings), events,
                                                                        tracked, ex)));
  runtime::AbortHandle abort = run.abort_handle();
  runtime::spawn(ex, watcher(std::move(run), events));  // nobody awaits the watcher
  return AgentStream(std::move(events), std::move(abort));
}

}  // namespace tolvo::agent::stream
