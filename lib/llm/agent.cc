/*
 * Runs a conversation with a model as a task that feeds a bounded channel, from which a reader
 * takes items one at a time. AgentRun::start spawns run_loop, which builds a Loop and drives its
 * turns. A turn sends the messages so far, streams the reply and asks the hooks for a verdict;
 * then it ends the run, retries, or runs the requested tools and appends their results for the
 * next turn. Loop and reader share the channel in AgentRun::State, and each side holds a reference
 * to it. Aborting the task unwinds the loop at a wait.
 */
#include "lib/llm/agent.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/json/strict.h"
#include "lib/runtime/child.h"
#include "lib/runtime/task.h"

namespace tolvo::llm {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The turn limit ends the run as a RunError. The three texts after it become error results of
// single tool calls, so the model reads them and the run goes on.
constexpr std::string_view kTurnLimit = "reached the limit of {} model turns without a final response";
constexpr std::string_view kNoSuchTool = "tool not found: {}";
constexpr std::string_view kNotAllowed = "tool {} is not allowed by the request's tool choice";
constexpr std::string_view kBadArguments = "failed to parse tool arguments: {}";
// Items that may wait unread. With 64 buffered, the next send suspends until the reader takes one,
// so a slow reader holds the loop back.
constexpr size_t kItemCapacity = 64;

using ItemChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, RunItem)>;

// Uses the very code that run() and run_loop() test for, so that a vanished reader unwinds the
// loop instead of being reported as a failure.
[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

// The last item of a loop that threw `what`.
RunItem loop_failure(std::string_view what) { return RunError{Error::msg(fmt::format("{}{}", kLoopFailedPrefix, what))}; }

// The parser's message when `args` is not JSON; empty when it is.
std::string argument_error(const std::string& args) {
  // Empty arguments are not an error: call_tool() passes "{}" to the tool in their place.
  if (args.empty()) return {};
  const Result<json::Json> parsed = json::parse(args);
  return parsed ? std::string() : parsed.error().message();
}

}  // namespace

std::string_view to_string(InvalidReason reason) {
  switch (reason) {
    case InvalidReason::kNoSuchTool: return "no such tool";
    case InvalidReason::kNotAllowed: return "not allowed by tool choice";
    case InvalidReason::kMalformedArguments: return "malformed arguments";
  }
  return "";
}

// Held by shared_ptr from both the AgentRun and the run_loop() coroutine, so the channel outlives
// the AgentRun while an aborted loop is still unwinding.
struct AgentRun::State {
  explicit State(asio::any_io_executor ex) : items(std::move(ex), kItemCapacity) {}
  ItemChannel items;  // thread-safe: the loop's task sends, the reader receives
};

namespace {

// The state of one run, living in the frame of run_loop(). Its tool calls share the members
// without a lock because they interleave on one strand.
class Loop {
 public:
  // run_start_ is taken from the history before the prompt is appended: with 4 history messages it
  // is 4, the index where the prompt lands. This relies on messages_ being declared before
  // run_start_.
  Loop(AgentRun::State& state, std::shared_ptr<const Agent> agent, Message prompt, std::vector<Message> history)
      : st_(state),
        agent_holder_(std::move(agent)),
        agent_(*agent_holder_),
        messages_(std::move(history)),
        run_start_(messages_.size()) {
    ctx_.scratch = &scratch_;
    definitions_.reserve(agent_.tools.size());
    // Fills definitions_ and tool_names_ in the order of agent_.tools; find_tool() uses an index
    // into the names as an index into the tools.
    for (const auto& t : agent_.tools) {
      definitions_.push_back(t->definition());
      tool_names_.push_back(definitions_.back().name);
    }
    append(std::move(prompt));
  }

  awaitable<void> run() {
    ex_ = co_await asio::this_coro::executor;
    // Carries the message out of the handlers, since co_await is not allowed inside a catch block.
    std::string failure;
    try {
      for (const auto& h : agent_.hooks) co_await h->on_run_start(ctx_);
      RunItem last = co_await turns();
      // A paused run is not settled, so these hooks are skipped for it. Otherwise they finish
      // before the last item is sent, so a reader that sees the end knows they have run. A
      // RunError returned by turns() settles too; an exception does not.
      if (!std::holds_alternative<RunPaused>(last)) {
        for (const auto& h : agent_.hooks) co_await h->on_run_settled(ctx_);
      }
      // The channel stays open: closing it would drop items still buffered.
      co_await emit(std::move(last));
      co_return;
    } catch (const boost::system::system_error& err) {
      if (err.code() == asio::error::operation_aborted) throw;  // the reader went away
      failure = err.what();
    } catch (const std::exception& err) {
      failure = err.what();
    }
    // Sent like any other item, so it waits behind those the reader has not taken yet.
    RunItem failed = loop_failure(failure);
    co_await emit(std::move(failed));
  }

 private:
  void append(Message m) { messages_.push_back(std::move(m)); }

  // The prompt and what followed, moved out: the loop ends with them.
  std::vector<Message> take_run_messages() {
    // With 4 history messages and 7 in all, the last 3 are moved out and the history stays.
    auto first = messages_.begin() + static_cast<std::ptrdiff_t>(run_start_);
    std::vector<Message> run(std::make_move_iterator(first), std::make_move_iterator(messages_.end()));
    messages_.erase(first, messages_.end());
    return run;
  }

  // Callers pass named values, never temporaries made in the co_await
  // expression: GCC 12 destroys those twice.
  awaitable<void> emit(RunItem item) {
    // as_tuple delivers a failed send as a value instead of an exception, so that the error can be
    // turned into the abort code below.
    auto [ec] = co_await st_.items.async_send(boost::system::error_code{}, std::move(item),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) throw_aborted();  // the reader is gone
  }

  // The mask guards the calls about one kind of effect or event. The run start, run settled, model
  // selection and completion call hooks are called without it.
  bool observes(const Hook& h, uint32_t kind) const { return (h.observes() & kind) != 0; }

  // Each turn sends the whole conversation again. The preamble is put in front here and not stored
  // in messages_, so it does not show up among the messages of the FinalResponse.
  Request build_request() const {
    Request r;
    r.model = agent_.model;
    if (!agent_.preamble.empty()) r.messages.push_back(Message::system(agent_.preamble));
    r.messages.insert(r.messages.end(), messages_.begin(), messages_.end());
    r.tools = definitions_;
    r.tool_choice = agent_.tool_choice;
    r.max_tokens = agent_.max_tokens;
    r.temperature = agent_.temperature;
    r.extra = agent_.extra;
    r.stream = true;
    return r;
  }

  // Closes what on_dispatch opened, with the same effect and id, whether the stream failed to
  // open, broke off or finished. The hooks' answers are not used.
  awaitable<void> model_outcome(const Effect& effect, EffectId id, const Outcome& outcome) {
    for (const auto& h : agent_.hooks) {
      if (observes(*h, kModelRequestKind)) co_await h->on_outcome(ctx_, effect, id, outcome);
    }
  }

  // Returns the run's last item instead of sending it, so that run() can settle the hooks first.
  // The other items are sent from here and from the tool calls.
  awaitable<RunItem> turns() {
    for (uint64_t turn = 1; turn <= agent_.max_turns; ++turn) {
      ctx_.turn = turn;
      for (const auto& h : agent_.hooks) co_await h->on_model_selection(ctx_);
      Effect effect = ModelRequestEffect{build_request()};
      EffectId id = next_effect_++;
      for (const auto& h : agent_.hooks) {
        if (!observes(*h, kModelRequestKind)) continue;
        DispatchAnswer a = co_await h->on_dispatch(ctx_, effect, id);
        // Each replacement is written into the effect, so the next hook is shown the request as
        // the ones before it left it.
        if (auto* r = std::get_if<ReplaceRequest>(&a)) std::get<ModelRequestEffect>(effect).request = std::move(r->request);
      }
      for (const auto& h : agent_.hooks) co_await h->on_completion_call(ctx_);
      // Bound after the hooks have had their say. The tool choice checked later is this request's,
      // so a choice replaced by a hook also governs the calls of the reply.
      const Request& sent = std::get<ModelRequestEffect>(effect).request;

      auto stream = co_await agent_.client->stream(sent);
      if (!stream) {
        // The error's text is copied for the hooks before the error itself is moved into the
        // RunError.
        Outcome failed = FailedOutcome{stream.error().chain()};
        co_await model_outcome(effect, id, failed);
        co_return RunError{std::move(stream.error())};
      }
      for (;;) {
        auto event = co_await stream->next();
        if (!event) {
          Outcome failed = FailedOutcome{event.error().chain()};
          co_await model_outcome(effect, id, failed);
          co_return RunError{std::move(event.error())};
        }
        // An empty event marks the end of the stream; only then is the reply put together by
        // finish().
        if (!*event) break;
        co_await on_event(std::move(**event));
      }
      Completion reply = stream->finish();
      // Points at `reply`, so the outcome is good only for the hook calls that follow: the message
      // is moved away further down.
      Outcome done = ModelOutcome{&reply};
      co_await model_outcome(effect, id, done);
      std::optional<uint64_t> prompt_tokens;
      if (reply.usage) {
        // Added before the verdict, so the tokens of a reply that is then rejected count in the
        // final usage as well.
        usage_ += *reply.usage;
        prompt_tokens = reply.usage->input_tokens;
      }
      RunItem completed = ModelCallCompleted{prompt_tokens};
      co_await emit(std::move(completed));

      // The first hook that answers something other than Accept decides, and the hooks after it
      // are not asked.
      TurnAnswer answer = Accept{};
      for (const auto& h : agent_.hooks) {
        if (!observes(*h, kTurnFinishedKind)) continue;
        TurnAnswer a = co_await h->on_turn_finished(ctx_, reply.message);
        if (!std::holds_alternative<Accept>(a)) {
          answer = std::move(a);
          break;
        }
      }
      // The reply is dropped from the conversation, so the next turn starts from the same
      // messages. The retry still uses up one of max_turns.
      if (std::holds_alternative<RetryTurn>(answer)) {
        RunItem rejected = TurnRejected{turn, joined_text(reply.message)};
        co_await emit(std::move(rejected));
        continue;
      }
      // Unlike a plain retry, this keeps the reply and adds the hook's text as a user message, so
      // the model sees both. The rejected text is read before the message is moved.
      if (auto* r = std::get_if<RetryWithUser>(&answer)) {
        RunItem rejected = TurnRejected{turn, joined_text(reply.message)};
        append(std::move(reply.message));
        append(Message::user(std::move(r->text)));
        co_await emit(std::move(rejected));
        continue;
      }

      // Copied, since the message holding the calls is moved into messages_ before they run.
      std::vector<ToolCall> calls;
      for (const Part& p : reply.message.parts) {
        if (const auto* c = std::get_if<ToolCall>(&p)) calls.push_back(*c);
      }
      if (calls.empty()) {
        // Kept as a bool because the pointer leads into a message about to be moved. A sole text
        // stays in that message alone and `text` is left empty; output() finds it there. The
        // append must come before take_run_messages(), or the reply would be missing from the run.
        const bool sole = sole_text(reply.message) != nullptr;
        std::string text = sole ? std::string() : joined_text(reply.message);
        append(std::move(reply.message));
        co_return FinalResponse{std::move(text), usage_, take_run_messages(),
                                sole ? reply.text_check : json::TextCheck::kNone};
      }
      append(std::move(reply.message));
      // All calls of the reply are announced before the first one starts.
      for (const ToolCall& c : calls) {
        RunItem item = ToolCallItem{c};
        co_await emit(std::move(item));
      }
      Message results{Role::kUser, {}};
      bool paused = false;
      // Results come back in the order of the calls, whichever finished first. One pausing result
      // is enough to pause the run, but the whole round is still collected.
      for (CallResult& r : co_await run_tools(calls, sent.tool_choice)) {
        paused = paused || r.pauses_run;
        results.parts.push_back(std::move(r.part));
      }
      append(std::move(results));
      if (paused) co_return RunPaused{};
    }
    // Reached when no turn ended the run. With max_turns at 1, a reply that calls tools gets them
    // run, and then the run ends here without a second request.
    co_return RunError{Error::msg(fmt::format(kTurnLimit, agent_.max_turns))};
  }

  // Hooks read the delta before it is moved into the item. A whole reasoning block goes to the
  // reader without a hook call, and a tool call delta goes to the hooks without becoming an item.
  awaitable<void> on_event(StreamEvent event) {
    if (auto* t = std::get_if<TextDelta>(&event)) {
      for (const auto& h : agent_.hooks) {
        if (observes(*h, kTextDeltaKind)) h->on_text_delta(ctx_, t->text);
      }
      RunItem item = std::move(*t);
      co_await emit(std::move(item));
    } else if (auto* r = std::get_if<ReasoningDelta>(&event)) {
      for (const auto& h : agent_.hooks) {
        if (observes(*h, kReasoningDeltaKind)) h->on_reasoning_delta(ctx_, r->text, r->index);
      }
      RunItem item = std::move(*r);
      co_await emit(std::move(item));
    } else if (auto* w = std::get_if<ReasoningWhole>(&event)) {
      RunItem item = std::move(*w);
      co_await emit(std::move(item));
    } else if (auto* d = std::get_if<ToolCallDelta>(&event)) {
      for (const auto& h : agent_.hooks) {
        if (observes(*h, kToolCallDeltaKind)) h->on_tool_call_delta(ctx_, *d);
      }
    }
  }

  // A call's result part, and whether its output paused the run.
  struct CallResult {
    ToolResultPart part;
    bool pauses_run = false;
  };

  // Needs at least one call, which turns() ensures by returning earlier when there are none. The
  // calls[0] inside decltype is not evaluated and starts nothing.
  awaitable<std::vector<CallResult>> run_tools(const std::vector<ToolCall>& calls,
                                                   std::optional<ToolChoice> choice) {
    // On the task's own strand: the calls interleave at their waits, never run in parallel.
    std::vector<decltype(runtime::spawn_child(ex_, call_tool(calls[0], choice)))> ops;
    for (const ToolCall& c : calls) ops.push_back(runtime::spawn_child(ex_, call_tool(c, choice)));
    auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // Looked at only after every call has ended, so one that throws does not cut the others short.
    // The first exception in call order goes up to run().
    for (const std::exception_ptr& e : errors) {
      if (e) std::rethrow_exception(e);
    }
    co_return std::move(results);
  }

  // When two tools share a name, the first one in the agent's list is used.
  std::shared_ptr<Tool> find_tool(const std::string& name) const {
    for (size_t i = 0; i < tool_names_.size(); ++i) {
      if (tool_names_[i] == name) return agent_.tools[i];
    }
    return nullptr;
  }

  // The common end of each path through call_tool(). The content is copied into the item first and
  // then moved into the part for the model. Items therefore appear as calls finish, while the
  // parts keep the call order.
  awaitable<CallResult> finish_call(const std::string& id, const std::string& name, ToolOutput output) {
    RunItem item = ToolResultItem{id, output.content, output.is_error, output.pauses_run};
    co_await emit(std::move(item));
    co_return CallResult{ToolResultPart{id, std::move(output.content), name}, output.pauses_run};
  }

  awaitable<CallResult> call_tool(ToolCall call, std::optional<ToolChoice> choice) {
    // Working copies: a repair may change the name, but the result still goes out under the id and
    // name the model used.
    std::string name = call.name;
    std::string args = call.arguments;
    std::shared_ptr<Tool> tool = find_tool(name);
    std::optional<InvalidToolCall> invalid;
    std::string parse_error = argument_error(args);
    // One reason is reported, in this order: an unknown tool with malformed arguments counts as
    // unknown.
    if (!tool) {
      invalid = InvalidToolCall{name, InvalidReason::kNoSuchTool, {}, &tool_names_};
    } else if (choice && !choice->allows(name)) {
      invalid = InvalidToolCall{name, InvalidReason::kNotAllowed, {}, &tool_names_};
    } else if (!parse_error.empty()) {
      invalid = InvalidToolCall{name, InvalidReason::kMalformedArguments, parse_error, &tool_names_};
    }
    if (invalid) {
      InvalidAnswer answer = NoOpinion{};
      for (const auto& h : agent_.hooks) {
        if (!observes(*h, kInvalidToolCallKind)) continue;
        InvalidAnswer a = co_await h->on_invalid_tool_call(ctx_, *invalid);
        if (!std::holds_alternative<NoOpinion>(a)) {
          answer = std::move(a);
          break;
        }
      }
      if (auto* w = std::get_if<AnswerWith>(&answer)) {
        ToolOutput out = ToolOutput::text(w->text);
        co_return co_await finish_call(call.id, call.name, std::move(out));
      }
      // Only the name changes. If no tool has the new name either, the check below answers with an
      // error naming it.
      if (auto* r = std::get_if<RepairTo>(&answer)) {
        name = r->name;
        tool = find_tool(name);
      }
      if (!tool) {
        ToolOutput out = ToolOutput::error(fmt::format(kNoSuchTool, name));
        co_return co_await finish_call(call.id, call.name, std::move(out));
      }
      // An unknown tool has already returned above, so the reason here is either the tool choice
      // or the arguments.
      if (std::holds_alternative<NoOpinion>(answer)) {
        std::string text = invalid->reason == InvalidReason::kNotAllowed ? fmt::format(kNotAllowed, name)
                                                                         : fmt::format(kBadArguments, parse_error);
        ToolOutput out = ToolOutput::error(std::move(text));
        co_return co_await finish_call(call.id, call.name, std::move(out));
      }
    }

    Effect effect = ToolCallEffect{call.id, name, args};
    // Drawn from the same counter as the model requests, so an id names one effect within the run.
    EffectId id = next_effect_++;
    for (const auto& h : agent_.hooks) {
      if (!observes(*h, kToolCallKind)) continue;
      DispatchAnswer a = co_await h->on_dispatch(ctx_, effect, id);
      if (auto* r = std::get_if<RewriteArguments>(&a)) {
        std::get<ToolCallEffect>(effect).arguments = std::move(r->arguments);
      } else if (auto* ans = std::get_if<AnswerCall>(&a)) {
        ToolOutput out = ToolOutput::text(std::move(ans->text));
        co_return co_await finish_call(call.id, call.name, std::move(out));
      }
    }
    // Built as a named value first: GCC 12 double-destroys a conditional
    // temporary passed by value into a coroutine.
    std::string final_args = std::get<ToolCallEffect>(effect).arguments;
    // Only the copy is filled in. The effect keeps its arguments, because the on_outcome hooks
    // still receive it.
    if (final_args.empty()) final_args = "{}";
    ToolContext tool_ctx{ctx_, call.id};
    ToolOutput output = co_await tool->call(tool_ctx, std::move(final_args));
    for (const auto& h : agent_.hooks) {
      if (!observes(*h, kToolCallKind)) continue;
      // Points at `output`, so each hook sees what the hooks before it changed.
      Outcome outcome = ToolOutcome{&output};
      OutcomeAnswer a = co_await h->on_outcome(ctx_, effect, id, outcome);
      // Replaces all content with one text part; the error and pause flags stay as the tool set
      // them.
      if (auto* r = std::get_if<ReplaceOutput>(&a)) output.content = {TextPart{std::move(r->text)}};
      if (auto* r = std::get_if<ReplaceTexts>(&a)) {
        // Fills text parts in order and leaves other parts alone. With parts text A, a non-text
        // part, text B and the single replacement X, the result is X, the non-text part, B.
        size_t next = 0;
        for (ContentPart& part : output.content) {
          auto* text = std::get_if<TextPart>(&part);
          if (text != nullptr && next < r->texts.size()) text->text = std::move(r->texts[next++]);
        }
      }
    }
    // Only a tool that says it can pause pauses the run.
    if (output.pauses_run && !tool->descriptor().can_pause_or_deny) output.pauses_run = false;
    co_return co_await finish_call(call.id, call.name, std::move(output));
  }

  AgentRun::State& st_;
  asio::any_io_executor ex_;  // the run task's strand
  // Must be declared before agent_, which refers to the object it keeps alive.
  std::shared_ptr<const Agent> agent_holder_;
  const Agent& agent_;
  ScratchStore scratch_;
  RunContext ctx_;
  EffectId next_effect_ = 1;
  std::vector<ToolDefinition> definitions_;  // read once: a tool's definition is fixed for the run
  std::vector<std::string> tool_names_;
  std::vector<Message> messages_;  // history and run: what the model sees
  size_t run_start_;               // where the prompt and what followed begin
  Usage usage_;
};

// Takes its arguments by value, so that they live in the coroutine's frame after start() has
// returned.
awaitable<void> run_loop(std::shared_ptr<AgentRun::State> state, std::shared_ptr<const Agent> agent, Message prompt,
                         std::vector<Message> history) {
  std::string failure;
  try {
    Loop loop(*state, std::move(agent), std::move(prompt), std::move(history));
    co_await loop.run();
    co_return;
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) {
      // Aborted (by its reader or by the runtime's shutdown): a reader still
      // waiting learns that nothing more comes.
      state->items.close();
      throw;
    }
    failure = err.what();
  } catch (const std::exception& err) {
    failure = err.what();
  }
  // Only what escaped the loop's own handling (its set-up) lands here.
  RunItem failed = loop_failure(failure);
  // try_send does not wait. If the item is refused, closing the channel lets a waiting reader get
  // nullopt instead of waiting on.
  if (!state->items.try_send(boost::system::error_code{}, std::move(failed))) state->items.close();
}

}  // namespace

std::unique_ptr<AgentRun> AgentRun::start(asio::any_io_executor ex, std::shared_ptr<const Agent> agent, Message prompt,
                                          std::vector<Message> history) {
  auto state = std::make_shared<State>(ex);
  // run_loop() gets its own copy of the pointer here, before the next statement moves `state` into
  // the AgentRun.
  runtime::TaskHandle<void> task =
      runtime::spawn(ex, run_loop(state, std::move(agent), std::move(prompt), std::move(history)));
  return std::make_unique<AgentRun>(std::move(state), task.abort_handle());
}

AgentRun::~AgentRun() {
  // The abort alone stops the loop: closing the channel here as well would
  // wake the loop's pending send on another path while the abort is on its
  // way. The loop closes the channel itself as it unwinds.
  task_.abort();
}

awaitable<std::optional<RunItem>> AgentRun::next() {
  // The channel stays open after the last item, so without this flag another call would wait for
  // an item that does not come.
  if (ended_) co_return std::nullopt;
  auto [ec, item] = co_await state_->items.async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    ended_ = std::holds_alternative<FinalResponse>(item) || std::holds_alternative<RunError>(item) ||
             std::holds_alternative<RunPaused>(item);
    co_return std::optional<RunItem>(std::move(item));
  }
  // A closed channel is a quiet end. Any other error, such as a cancelled wait, unwinds the
  // reader.
  if (ec == asio::experimental::channel_errc::channel_closed) co_return std::nullopt;
  throw_aborted();
}

// The view points into this object's `text` or its last message, so it must not outlive the
// FinalResponse or a change to either.
std::string_view FinalResponse::output() const {
  if (!text.empty() || messages.empty()) return text;
  const std::string* sole = sole_text(messages.back());
  return sole != nullptr ? std::string_view(*sole) : std::string_view(text);
}

}  // namespace tolvo::llm
