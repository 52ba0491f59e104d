/*
 * Runs one subagent child from session creation to result, turning the failures it meets into a
 * SubagentResult. run_subagent awaits the steps in order: create the session, build and spawn the
 * agent, drain its events, store the transcript, clear the abort registration, form the result. A
 * ChildDrain carries the state between them: the event loop fills it, run_child sets its error
 * text on a build failure or a timeout, persist_child moves its steps out, and child_result reads
 * the texts and counts that remain. Storing comes before clearing, so a registered child stays
 * stoppable under its parent while its message is finalised.
 */
#include "src/agent/subagents/child_run.h"

#include <expected>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "lib/runtime/deadline.h"
#include "lib/runtime/first_of.h"
#include "src/agent/tools/shell/bash_text.h"
#include "src/agent/tools/skills/rows.h"
#include "src/manager/finalize_request.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::subagents {
namespace {

namespace asio = boost::asio;
namespace steps = agent::run_steps;

constexpr const char* kTarget = "agent::tools::dispatch_subagents";

constexpr const char* kCreateFailed =
    "failed to create subagent session: {}; child was not started (no synthetic session id)";
constexpr const char* kEmptyIds = "CreateSubagentSession returned empty session ids; child was not started";
constexpr const char* kBuildFailed = "failed to build the subagent's agent: {}";
constexpr const char* kBudget = "exceeded {}s wall-clock budget; aborted. See session {} for partial work.";
constexpr const char* kNoResponse = "(no response — see session {})";
constexpr const char* kPartial = "{}\n\nOutput before the run ended:\n{}";
constexpr const char* kNotStarted = "the dispatch call ended before this subagent started";
constexpr const char* kDefaultProvider = "litellm";

constexpr const char* kLogCreateFailed = "CreateSubagentSession failed";
constexpr const char* kLogEmptyIds = "CreateSubagentSession returned empty ids";
constexpr const char* kLogTimedOut = "dispatch_subagents: child timed out, aborting";
constexpr const char* kLogPersistFailed =
    "dispatch_subagents: failed to persist child agent run; child session transcript may be empty";
constexpr const char* kLogFinalizeFailed =
    "dispatch_subagents: failed to finalize child message; child session transcript may be empty";
constexpr const char* kLogEndFailed = "dispatch_subagents: failed to publish agent_end for timed-out child";

// Used before a session exists, so the session and message ids are left at their defaults and the
// result points at no transcript.
SubagentResult not_started(const ChildInputs& in, std::string text) {
  SubagentResult r;
  r.name = std::string(in.spec->name);
  r.title = in.link.subagent_title;
  r.status = kError;
  r.result = std::move(text);
  return r;
}

// Text of up to 8192 + 2048 = 10,240 bytes passes whole; a longer one loses its middle.
std::string cut(std::string_view text) { return tools::shell::bash::cut_middle(text, kResultHead, kResultTail); }

// Applies one event; true when it ends the loop.
bool apply(ChildDrain& d, std::string& segment, event::AgentEvent ev) {
  using E = event::AgentEvent;
  // The last branch takes whatever the named cases leave and reads the fields of a finished run. A
  // new event kind would land there, so give it a branch of its own.
  return std::visit(
      [&](auto&& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, E::TextDelta>) {
          // Two buffers grow together: streamed_text keeps the whole output for the partial
          // result, while segment holds just the text since the last flush and becomes one message
          // step.
          d.streamed_text += v.text;
          segment += v.text;
          return false;
        } else if constexpr (std::is_same_v<T, E::ReasoningDelta>) {
          // Flushing first keeps the steps in the order things happened: text said before the
          // reasoning stands before it.
          steps::flush_text_segment(d.steps, segment);
          steps::push_reasoning_step(d.steps, v.text);
          return false;
        } else if constexpr (std::is_same_v<T, E::ToolCall>) {
          steps::flush_text_segment(d.steps, segment);
          // The index is taken before the push, so it is the place the new step is about to get:
          // with one step present, the call is recorded at 1. It stays right because steps are
          // only appended during the loop.
          d.open_calls[v.id] = d.steps.size();
          steps::Step step;
          step.set_type(std::string(steps::kToolCall));
          step.set_name(v.name);
          step.set_arguments(json::dump(v.arguments));
          d.steps.push_back(std::move(step));
          return false;
        } else if constexpr (std::is_same_v<T, E::ToolResult>) {
          std::optional<size_t> index;
          if (auto it = d.open_calls.find(v.id); it != d.open_calls.end()) {
            index = it->second;
            // What is left in open_calls at the end is the set of calls without a result, which
            // drain_child marks as interrupted.
            d.open_calls.erase(it);
          }
          // An unknown id goes on as not found: the last tool_call step.
          steps::set_tool_step_content(d.steps, index, v.text);
          return false;
        } else if constexpr (std::is_same_v<T, E::Paused>) {
          // error_text stays empty here, so a paused child without a final text reports the "(no
          // response" line, plus any partial output.
          d.status = kPaused;
          return true;
        } else if constexpr (std::is_same_v<T, E::Error>) {
          d.error_text = v.text;
          // The match is exact and case-sensitive: "denied" pauses, "Denied" is an error.
          d.status = (v.text == "paused" || v.text == "denied") ? kPaused : kError;
          return true;
        } else {
          // Asks text() and not the response field, since the answer may be held only by the last
          // message of the history.
          d.final_text = v.text();
          d.input_tokens = v.input_tokens;
          d.output_tokens = v.output_tokens;
          d.cache_read_tokens = v.cache_read_tokens;
          d.cache_write_tokens = v.cache_write_tokens;
          d.reasoning_tokens = v.reasoning_tokens;
          d.status = kDone;
          return true;
        }
      },
      std::move(ev.value));
}

// The next event, or none when `deadline` came first (`timed_out` set).
asio::awaitable<std::optional<event::AgentEvent>> next_before(const NextEvent& next, runtime::Clock& clock,
                                                               runtime::Clock::time_point deadline, bool& timed_out) {
  // The race below cannot enforce the budget alone: a source that always has an event ready could
  // win it every time. The test is >=, so an event is no longer asked for at the very moment of
  // the deadline.
  if (clock.now() >= deadline) {
    timed_out = true;
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<event::AgentEvent>> item = next();
  asio::awaitable<void> timer = clock.sleep_until(deadline);
  // Index 0 is the event, which is itself none when the channel closed; index 1 is the timer. As
  // both ends return nullopt, timed_out is what tells them apart for the caller.
  std::variant<std::optional<event::AgentEvent>, std::monostate> first =
      co_await runtime::first_of(std::move(item), std::move(timer));
  if (first.index() == 1) {
    timed_out = true;
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(first));
}

std::string agent_end_json(const ChildInputs& in, const std::string& session_id, const std::string& message_id,
                           const ChildDrain& d) {
  // An ordered object keeps the keys as inserted, so the order of these assignments is the order
  // in the published text.
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["session_id"] = session_id;
  data["message_id"] = message_id;
  data["content"] = d.streamed_text;
  data["success"] = false;
  data["error"] = d.error_text;
  data["parent_session_id"] = in.link.parent_session_id;
  data["parent_message_id"] = in.link.parent_message_id;
  data["subagent_name"] = in.link.subagent_name;
  // An untitled child has no subagent_title key at all, not an empty one.
  if (!in.link.subagent_title.empty()) data["subagent_title"] = in.link.subagent_title;
  nlohmann::ordered_json ev = nlohmann::ordered_json::object();
  ev["type"] = "agent_end";
  ev["data"] = std::move(data);
  return json::dump(ev);
}

// The child's agent, built like a main run's with the role's settings.
asio::awaitable<Result<llm::Agent>> build_child_agent(const ChildContext& ctx, const ChildInputs& in,
                                                      const std::string& session_id,
                                                      const std::string& message_id) {
  build::AgentBuild b = build::AgentBuild::make_default();
  offer_child_tools(b, ctx, *in.spec, session_id, message_id);
  b.tool_root = ctx.working_root;
  b.dirs = ctx.dirs;
  b.turn_limit_override = in.max_turns;
  // offer_child_tools skips the tools the build makes itself, so the role's limit on those has to
  // come through this list.
  b.tool_allowlist = tool_names(*in.spec);
  b.system_prompt_override = std::string(in.spec->system_prompt);
  b.skills = ctx.skills;
  b.skills_dir = ctx.skills_dir;
  b.cwd = ctx.display_dir;
  b.file_access = ctx.file_access;
  b.browser_tools = false;
  if (ctx.factories) b.factories = ctx.factories;

  // Bound to the child's session, so its model requests carry the child's session id as their
  // cache key and not the parent's.
  tool_media::VisionExpandingModel model = ctx.model.for_session(session_id);
  // The context is const and shared with sibling children, so the build is given copies it may
  // consume.
  sandbox::Sandbox box = ctx.sandbox;
  std::string model_name = ctx.run_model_name;
  std::string location;  // a child's prompt has no location line
  co_return co_await build::build_agent(std::move(b), std::move(box), model, std::move(model_name), *ctx.config,
                                        std::move(location));
}

}  // namespace

void offer_child_tools(build::AgentBuild& build, const ChildContext& ctx, const SubagentSpec& spec,
                       const std::string& session_id, const std::string& message_id) {
  tools::skills::SkillParts skills;
  if (ctx.skills) skills.skills = *ctx.skills;
  skills.loaded = std::make_shared<tools::skills::LoadedSkills>();
  skills.cache_dir = ctx.dirs.workspace_root / "skills" / "__builtin";
  skills.catalog_versions = ctx.catalog_versions;
  tools::RunToolContext c;
  c.client = ctx.client;
  c.interactive = true;
  c.session_id = session_id;
  c.assistant_message_id = message_id;
  c.root = ctx.working_root;
  c.dirs = ctx.dirs;
  c.sandbox = ctx.sandbox;
  // Points at a local. A row's make() has to take what it needs before this function returns; a
  // factory that kept this pointer, or a reference to c, would dangle.
  c.skills = &skills;
  for (const tools::ToolRow& row : ctx.rows) {
    // children and spec.tools are bit sets, and one shared bit is enough. A row that names no
    // child set has 0 here and is skipped for every role. offered() is asked last, once the row is
    // known to belong to the role.
    if (tools::made_by_build(row) || (row.place.children & spec.tools) == 0 || !row.offered(c)) continue;
    // A row may decline by returning an empty factory; it is then left out without an error.
    if (tools::ToolFactory made = row.make(c)) build::offer(build, row, std::move(made));
  }
}

asio::awaitable<ChildDrain> drain_child(NextEvent next, runtime::Clock& clock, runtime::Clock::time_point deadline) {
  ChildDrain d;
  std::string segment;
  for (;;) {
    bool timed_out = false;
    std::optional<event::AgentEvent> ev = co_await next_before(next, clock, deadline, timed_out);
    if (timed_out) {
      d.status = kTimeout;
      break;
    }
    // The status is still the kError that ChildDrain starts with, and error_text is empty.
    if (!ev) break;  // the channel closed: the run was stopped or crashed
    if (apply(d, segment, std::move(*ev))) break;
  }
  // Text after the last tool call or reasoning has had no later event to flush it. Without this
  // the tail of the output would be missing from the steps.
  steps::flush_text_segment(d.steps, segment);
  if (d.status != kDone && !d.open_calls.empty()) {
    std::vector<size_t> pending;
    for (const auto& [id, index] : d.open_calls) pending.push_back(index);
    // The map is ordered by call id, not by step. Ids "b" at step 1 and "a" at step 3 come out as
    // 3, 1 and are put back to 1, 3.
    std::sort(pending.begin(), pending.end());
    steps::mark_interrupted_tools(d.steps, pending);
  }
  co_return d;
}

// Only the streamed part is cut; the leading text stays whole. Blank output counts as none, but
// output that is kept is shown untrimmed: "boom" with "out" gives "boom", a blank line, the
// heading, then "out".
std::string failure_result(std::string_view text, std::string_view streamed, std::string_view session_id) {
  const std::string base = text.empty() ? fmt::format(kNoResponse, session_id) : std::string(text);
  if (utf8::trim(streamed).empty()) return base;
  return fmt::format(kPartial, base, cut(streamed));
}

namespace {

// The child's own session and assistant message.
struct ChildSession {
  std::string session_id;
  // May be empty: the child then runs all the same, but run_subagent stores nothing for it.
  std::string message_id;
};

// Creates the child's session under its parent; a failure is the result of a
// child that never started.
asio::awaitable<std::expected<ChildSession, SubagentResult>> create_child_session(const ChildContext& ctx,
                                                                                   const ChildInputs& in) {
  const std::string role(in.spec->name);
  const std::string& parent = in.link.parent_session_id;
  proto::CreateSubagentSessionRequest create;
  create.set_parent_session_id(parent);
  create.set_parent_message_id(in.link.parent_message_id);
  create.set_subagent_name(role);
  create.set_subagent_title(in.link.subagent_title);
  create.set_user_id(ctx.run_owner_id);
  Result<proto::CreateSubagentSessionResponse> created = co_await ctx.client->create_subagent_session(std::move(create));
  if (!created) {
    log::warn(kTarget, kLogCreateFailed,
              {{"error", created.error().chain()}, {"parent_session_id", parent}, {"subagent", role}});
    // The parent's model is shown the error's message alone; the full chain goes to the log.
    co_return std::unexpected(not_started(in, fmt::format(kCreateFailed, created.error().message())));
  }
  // Only the session id is required. An empty message id is let through and dealt with in
  // run_subagent.
  if (created->session_id().empty()) {
    log::warn(kTarget, kLogEmptyIds, {{"parent_session_id", parent}, {"subagent", role}});
    co_return std::unexpected(not_started(in, kEmptyIds));
  }
  co_return ChildSession{created->session_id(), created->assistant_message_id()};
}

struct ChildOutcome {
  ChildDrain drain;
  bool registered = false;  // with the active aborts, to be cleared
};

// Builds the child's agent and runs it as its own stream, stoppable through
// its parent, its events drained under the call's budget (past it the run is
// aborted).
asio::awaitable<ChildOutcome> run_child(const ChildContext& ctx, const ChildInputs& in, const ChildSession& s) {
  ChildOutcome out;
  Result<llm::Agent> agent = co_await build_child_agent(ctx, in, s.session_id, s.message_id);
  if (!agent) {
    // The drain keeps its initial error status and registered stays false. run_subagent therefore
    // has no registration to clear, but still finalises the message that was created with the
    // session, as "stopped".
    out.drain.error_text = fmt::format(kBuildFailed, agent.error().message());
    co_return out;
  }
  stream::StreamArgs args;
  args.agent = std::make_shared<const llm::Agent>(std::move(*agent));
  args.prompt = llm::Message::user(in.prompt);
  args.client = ctx.client;
  args.session_id = s.session_id;
  args.message_id = s.message_id;
  args.parent = in.link;
  stream::StreamSettings settings = ctx.stream_settings ? *ctx.stream_settings : stream::StreamSettings::from(ctx.config->settings);
  // Without a worker executor the run task shares the one this coroutine runs on.
  const asio::any_io_executor ex = ctx.workers ? ctx.workers : co_await asio::this_coro::executor;
  stream::AgentStream run = stream::spawn_stream(ex, std::move(args), std::move(settings));
  const runtime::AbortHandle handle = run.abort_handle();

  // The call may have been cancelled while the session was created or the agent built. track()
  // aborts a run handed to a cancelled scope, which closes that gap after the check in
  // run_subagent.
  if (in.scope) in.scope->track(handle);
  std::string parent_id = in.link.parent_session_id;
  std::string child_id = s.session_id;
  // A parent that has already ended gets the child aborted here; the drain below then sees a
  // closed channel and ends as an error.
  co_await ctx.aborts->register_child(std::move(parent_id), std::move(child_id), handle);
  out.registered = true;

  // The budget starts now, so the time spent on creating the session and building the agent is not
  // charged to the child.
  const runtime::Clock::time_point deadline =
      runtime::saturating_deadline(ctx.clock->now(), std::chrono::duration<uint64_t>(in.budget_secs));
  // Holds run by reference, which is sound because this frame keeps run alive until the drain has
  // finished.
  NextEvent next = [&run]() { return run.next(); };
  out.drain = co_await drain_child(std::move(next), *ctx.clock, deadline);
  if (out.drain.status == kTimeout) {
    log::warn(kTarget, kLogTimedOut,
              {{"session_id", s.session_id}, {"subagent", std::string(in.spec->name)}, {"budget_secs", in.budget_secs}});
    // drain_child merely stops reading at the deadline; the run task would go on working without
    // this.
    handle.abort();
    // drain_child leaves the text empty on a timeout. Set here, it serves both the parent's result
    // and the published agent_end.
    out.drain.error_text = fmt::format(kBudget, in.budget_secs, s.session_id);
  }
  co_return out;
}

// Keeps the child's transcript under its message: the agent run record, the
// finalised message with its usage, and for a timed-out child its agent_end.
// Failures are logged; the parent's result does not depend on them.
asio::awaitable<void> persist_child(const ChildContext& ctx, const ChildInputs& in, const ChildSession& s,
                                    ChildDrain& drain) {
  const std::string content = !drain.final_text.empty() ? drain.final_text : drain.streamed_text;
  // An error and a timeout are both stored as "stopped"; the difference survives only in the
  // SubagentResult.
  const char* status = drain.status == kDone ? "done" : drain.status == kPaused ? "paused" : "stopped";
  // The drain has already flushed the trailing text as a step. When that text equals the content,
  // the record still ends in one message step, not two.
  steps::push_final_message_step(drain.steps, content);

  proto::CreateAgentRunRequest record;
  record.set_message_id(s.message_id);
  record.set_content(content);
  // Leaves moved-from steps in the drain. Nothing after this reads them, and the strings
  // child_result needs are untouched.
  for (steps::Step& step : drain.steps) *record.add_steps() = std::move(step);
  record.set_session_id(s.session_id);
  Result<proto::AgentRunCreated> stored = co_await ctx.client->create_agent_run(std::move(record));
  if (!stored) log::warn(kTarget, kLogPersistFailed, {{"error", stored.error().chain()}, {"session_id", s.session_id}});

  // Sent even when the run record failed, so the message does not stay unfinished. The token
  // counts come from the done event alone and are zero for other endings.
  proto::FinalizeMessageRequest fin = manager::finalize_request(
      {.session_id = s.session_id,
       .message_id = s.message_id,
       .status = status,
       .content = content,
       .completed = drain.status == kDone,
       .user_id = ctx.run_owner_id,
       .model = ctx.run_model_name,
       .provider = ctx.config->settings.usage_provider,
       .usage = {drain.input_tokens, drain.output_tokens, drain.cache_read_tokens, drain.cache_write_tokens,
                 drain.reasoning_tokens}});
  Result<proto::FinalizeMessageResponse> done = co_await ctx.client->finalize_message(std::move(fin));
  if (!done) log::warn(kTarget, kLogFinalizeFailed, {{"error", done.error().chain()}, {"session_id", s.session_id}});

  if (drain.status == kTimeout) {
    std::string end = agent_end_json(in, s.session_id, s.message_id, drain);
    Result<proto::PublishAgentEventResponse> sent = co_await ctx.client->publish_agent_event(std::move(end));
    if (!sent) log::warn(kTarget, kLogEndFailed, {{"error", sent.error().chain()}, {"session_id", s.session_id}});
  }
}

SubagentResult child_result(const ChildInputs& in, const ChildSession& s, const ChildDrain& drain) {
  SubagentResult r;
  r.name = std::string(in.spec->name);
  r.title = in.link.subagent_title;
  r.session_id = s.session_id;
  r.assistant_message_id = s.message_id;
  r.status = drain.status;
  r.input_tokens = drain.input_tokens;
  r.output_tokens = drain.output_tokens;
  // A final text wins whatever the status. Without one, the result is built from the error and the
  // partial output.
  r.result = !drain.final_text.empty() ? cut(drain.final_text)
                                       : failure_result(drain.error_text, drain.streamed_text, s.session_id);
  return r;
}

}  // namespace

asio::awaitable<SubagentResult> run_subagent(std::shared_ptr<const ChildContext> ctx, ChildInputs in) {
  // A call that already unwound starts nothing more.
  if (in.scope && in.scope->cancelled()) co_return not_started(in, kNotStarted);
  std::expected<ChildSession, SubagentResult> session = co_await create_child_session(*ctx, in);
  if (!session) co_return std::move(session.error());
  ChildOutcome outcome = co_await run_child(*ctx, in, *session);
  // Without a message there is nothing to keep the transcript under.
  if (!session->message_id.empty()) co_await persist_child(*ctx, in, *session, outcome.drain);
  // Follows what run_child really did: a child whose build failed was never registered.
  if (outcome.registered) {
    std::string parent_id = in.link.parent_session_id;
    std::string child_id = session->session_id;
    co_await ctx->aborts->clear_child(std::move(parent_id), std::move(child_id));
  }
  co_return child_result(in, *session, outcome.drain);
}

ChildRunner child_runner(std::shared_ptr<const ChildContext> ctx) {
  // Each call hands the coroutine its own share of the context, and the inputs by value, so a
  // child may outlive the runner that started it.
  return [ctx = std::move(ctx)](ChildInputs in) { return run_subagent(ctx, std::move(in)); };
}

}  // namespace tolvo::agent::subagents
