/*
 * Turns a run's events into stored steps, a finalised message and an updated session. Drainer::run
 * seeds a resumed run, then passes each event to on_event until a handler ends the loop or the
 * stream closes. Streamed text is flushed before a reasoning or tool step is added, which keeps
 * steps in event order, and tool_step_index_ ties a call to its step until the result arrives. On
 * completion the answer is lent to two storage calls and then put back into the history, which the
 * overhead measurement, the compaction and the session's transcript read.
 */
#include "src/runner/drain.h"

#include <limits>
#include <map>
#include <mutex>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/json/strict.h"
#include "src/agent/checkpoint.h"
#include "src/agent/history/estimate.h"
#include "src/agent/tools/registry/rows.h"
#include "src/manager/client.h"
#include "src/runner/finalize.h"
#include "src/agent/run_steps.h"
#include "src/session/context_usage.h"
#include "src/telemetry/log.h"

namespace tolvo::runner {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using event::AgentEvent;

constexpr std::string_view kTarget = "tolvo::runner::agent_runner::drain";

constexpr std::string_view kSeeded = "resume: seeded run_steps from prior agent run";
constexpr std::string_view kSeedFailed = "resume: GetAgentRun failed; continuing with empty run_steps";
constexpr std::string_view kToolCallReceived = "tool_call received (bookkeeping)";
constexpr std::string_view kToolResultReceived = "tool_result received (bookkeeping)";
constexpr std::string_view kPausedLog = "agent paused waiting for tool approval";
constexpr std::string_view kCheckpointNotMarked = "could not mark the pause checkpoint saved";
constexpr std::string_view kAgentError = "agent error";
constexpr std::string_view kAborting = "aborting background agent task";
constexpr std::string_view kDoneReceived = "agent_done event received";
constexpr std::string_view kOverhead = "measured request overhead (system prompt, tools, tokenizer gap)";
constexpr std::string_view kRunNotPersisted = "failed to persist agent run";
constexpr std::string_view kUsageFailed =
    "finalize_with_usage failed; treating run as failed to avoid warm-cache poisoning";
constexpr std::string_view kSkillsLoaded = "skills loaded this run (markers persisted by load_skill)";

constexpr std::string_view kPausedStatus = "paused";
constexpr std::string_view kDoneStatus = "done";
// Counted in characters, while the output_len logged beside the preview is in bytes.
constexpr size_t kPreviewChars = 200;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Compares by subtraction because a + b could wrap before it is tested: with b = 10, an a above
  // the maximum less 10 returns the maximum.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The first `n` characters of `text` (whole UTF-8 sequences).
std::string preview(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t chars = 0; i < text.size() && chars < n; ++chars) {
    // Bytes of the form 10xxxxxx continue a character and are taken along uncounted. For the bytes
    // 61 C3 A9 62 and n = 2, i goes from 0 to 1 to 3, so three bytes are kept.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// One drain: the state kept while the run's events are consumed.
class Drainer {
 public:
  // Keeps references, so all four arguments must outlive the drain. end.client is dereferenced
  // here and must not be null.
  Drainer(const RunEnd& end, SessionTurn& turn, agent::stream::AgentStream& stream, DrainInputs& in)
      : end_(end), client_(*end.client), turn_(turn), stream_(stream), in_(in) {}

  // Seeds a resumed run's steps, consumes events until the run ends, and
  // stores what is left of the tool exchanges.
  awaitable<RunDrain> run();

 private:
  // A resumed run starts from the steps its first part stored.
  awaitable<void> seed();

  // Handles one event; false when the drain ends.
  awaitable<bool> on_event(AgentEvent& ev);

  awaitable<void> on_tool_call(const AgentEvent::ToolCall& e);
  awaitable<void> on_tool_result(const AgentEvent::ToolResult& e);
  awaitable<void> on_paused(const AgentEvent::Paused& e);
  awaitable<void> on_error(const AgentEvent::Error& e);

  // Stores the completed run and adds its turn to the session. False when
  // the loop ends (a storage failure).
  awaitable<bool> on_done(AgentEvent::Done e);

  // The parts of on_done, in the order they run.
  void log_done(const AgentEvent::Done& e) const;
  void note_overhead(const AgentEvent::Done& e);
  std::string_view take_answer(AgentEvent::Done& e);
  session::ContextUsage add_context_usage(const AgentEvent::Done& e);
  // An empty result means success, both here and in finalize_done; otherwise it holds the text
  // that becomes the run's error.
  awaitable<std::optional<std::string>> create_run_record(std::shared_ptr<const std::string> answer,
                                                          const session::ContextUsage& usage);
  awaitable<std::optional<std::string>> finalize_done(const AgentEvent::Done& e,
                                                      std::shared_ptr<const std::string> answer);
  std::vector<std::string> skills_loaded_this_run(const std::vector<std::string>& loaded_names) const;
  awaitable<CompactOutcome> compact(AgentEvent::Done& e, session::CountedText answer,
                                    const std::vector<std::string>& loaded_names);
  void add_turn_to_session(AgentEvent::Done& e, session::CountedText answer, std::vector<PersistedExchange>& exchanges,
                           const std::vector<std::string>& new_skills, bool run_failed);

  // A run that ended without storing its exchanges: the calls still pending
  // are stored as interrupted; the drained steps keep them open.
  awaitable<void> store_interrupted_exchanges();

  const RunEnd& end_;
  manager::WorkspaceManagerClient& client_;
  SessionTurn& turn_;
  agent::stream::AgentStream& stream_;
  DrainInputs& in_;
  RunDrain drained_;
  // Ids of load_skill calls still waiting for a result. These calls get no step, so their results
  // have to be recognised by id and dropped.
  std::set<std::string> load_skill_calls_;
  // Call id to position in drained_.steps. An entry is removed when its result arrives, so what
  // remains at the end are the unanswered calls.
  std::map<std::string, size_t> tool_step_index_;
  // Set by on_paused and on_done once they have stored the exchanges, so that run() does not store
  // them again as interrupted. on_error leaves it false.
  bool exchanges_stored_ = false;
};

awaitable<RunDrain> Drainer::run() {
  // Must come before the first event: the seeded steps stand at the front of the list, and the
  // positions noted for new calls count from there.
  co_await seed();
  while (std::optional<AgentEvent> ev = co_await stream_.next()) {
    if (!co_await on_event(*ev)) break;
  }
  // Reached with the flag unset after an agent error, or when the stream closed without a pause or
  // a completion.
  if (!exchanges_stored_) co_await store_interrupted_exchanges();
  // co_return does not move a member by itself; without std::move the whole result would be
  // copied. The Drainer is spent after this.
  co_return std::move(drained_);
}

awaitable<void> Drainer::seed() {
  // The stored run is looked up by its assistant message, so without that id there is nothing to
  // seed from.
  if (!in_.resume.resumes || turn_.assistant_message_id.empty()) co_return;
  std::string run_id;
  std::string message_id = turn_.assistant_message_id;
  auto prior = co_await client_.get_agent_run(std::move(run_id), std::move(message_id));
  // A failed lookup does not stop the resumed run: the step list stays empty, and later snapshots
  // hold just the steps of this part of the run.
  if (!prior) {
    log::warn(kTarget, kSeedFailed,
              {{"error", prior.error().chain()},
               {"session_id", turn_.session_id},
               {"assistant_id", turn_.assistant_message_id}});
    co_return;
  }
  const std::vector<proto::AgentRunStep> stored(prior->steps().begin(), prior->steps().end());
  drained_.steps = agent::run_steps::steps_from_agent_run(stored);
  // The text for the paused call comes with the resume inputs, not from the earlier run. Filling
  // it in before the first event lets later snapshots carry it; without a result the seeded steps
  // stay as stored.
  if (in_.resume.result) agent::run_steps::fill_last_empty_tool_content(drained_.steps, *in_.resume.result);
  log::info(kTarget, kSeeded,
            {{"session_id", turn_.session_id},
             {"assistant_id", turn_.assistant_message_id},
             {"step_count", drained_.steps.size()}});
}

// Paused and Error end the loop in every case, Done only when storing failed. After a clean
// completion the loop therefore reads on until the stream closes. An event of a kind not handled
// here is passed over.
awaitable<bool> Drainer::on_event(AgentEvent& ev) {
  if (auto* e = std::get_if<AgentEvent::TextDelta>(&ev.value)) {
    drained_.response_text.append(std::move(e->text));
  } else if (auto* e = std::get_if<AgentEvent::ReasoningDelta>(&ev.value)) {
    // Text that arrived earlier must become a step first, or it would end up behind the reasoning
    // that followed it.
    drained_.flush_text();
    agent::run_steps::push_reasoning_step(drained_.steps, e->text);
  } else if (auto* e = std::get_if<AgentEvent::ToolCall>(&ev.value)) {
    co_await on_tool_call(*e);
  } else if (auto* e = std::get_if<AgentEvent::ToolResult>(&ev.value)) {
    co_await on_tool_result(*e);
  } else if (auto* e = std::get_if<AgentEvent::Paused>(&ev.value)) {
    co_await on_paused(*e);
    co_return false;
  } else if (auto* e = std::get_if<AgentEvent::Error>(&ev.value)) {
    co_await on_error(*e);
    co_return false;
  } else if (auto* e = std::get_if<AgentEvent::Done>(&ev.value)) {
    co_return co_await on_done(std::move(*e));
  }
  co_return true;
}

awaitable<void> Drainer::on_tool_call(const AgentEvent::ToolCall& e) {
  log::info(kTarget, kToolCallReceived, {{"tool_call_id", e.id}, {"tool_name", e.name}});
  drained_.flush_text();
  // Only the id of such a call is remembered and no step is added. The steps are still saved,
  // because the flush above may have added one.
  if (agent::run_steps::is_load_skill(e.name)) {
    load_skill_calls_.insert(e.id);
    co_await persist_completed_steps(client_, turn_, drained_.steps, true);
    co_return;
  }
  // Taken after the flush, which may add a step, and before push_back, so the size is the index
  // the new step gets: with three steps in the list, the call is noted at 3.
  tool_step_index_[e.id] = drained_.steps.size();
  agent::run_steps::Step step;
  step.set_type(std::string(agent::run_steps::kToolCall));
  step.set_name(e.name);
  step.set_arguments(json::dump(e.arguments));
  drained_.steps.push_back(std::move(step));
  // While more events are queued the write is left to a later handler, so a burst of calls need
  // not cost one write each.
  if (!stream_.has_pending()) co_await persist_completed_steps(client_, turn_, drained_.steps, true);
}

awaitable<void> Drainer::on_tool_result(const AgentEvent::ToolResult& e) {
  log::info(kTarget, kToolResultReceived,
            {{"tool_call_id", e.id}, {"output_len", e.text.size()}, {"output_preview", preview(e.text, kPreviewChars)}});
  // erase tests for the id and forgets it in one go; the result of a load_skill call has no step
  // to fill.
  if (load_skill_calls_.erase(e.id) > 0) co_return;
  std::optional<size_t> index;
  if (auto it = tool_step_index_.find(e.id); it != tool_step_index_.end()) {
    index = it->second;
    tool_step_index_.erase(it);
  }
  // The index is empty for a call this drain did not see, such as one from the seeded steps, which
  // are not entered in the map. Which step gets the text is then up to set_tool_step_content.
  agent::run_steps::set_tool_step_content(drained_.steps, index, e.text);
  if (!stream_.has_pending()) co_await persist_completed_steps(client_, turn_, drained_.steps, false);
}

awaitable<void> Drainer::on_paused(const AgentEvent::Paused& e) {
  log::info(kTarget, kPausedLog,
            {{"session_id", turn_.session_id},
             {"message_id", turn_.user_message_id},
             {"tool_name", e.tool_name},
             {"tool_call_id", e.paused_call_id},
             {"partial_text_len", drained_.response_text.size()},
             {"steps_so_far", drained_.steps.size()}});
  // Stops the run task before the writes below, which may suspend this coroutine several times.
  stream_.abort_handle().abort();
  std::optional<size_t> paused_step;
  // The step is looked up by tool_call_id, the key noted when the call came in, while
  // paused_call_id is the id passed to storage. The entry stays in the map, since a paused call
  // has no result yet. Without a match no step is named as paused.
  if (auto it = tool_step_index_.find(e.tool_call_id); it != tool_step_index_.end()) paused_step = it->second;
  std::optional<std::string> paused_call_id = e.paused_call_id;
  co_await persist_tool_exchanges(client_, turn_, drained_.steps, paused_step, std::move(paused_call_id));
  exchanges_stored_ = true;
  co_await persist_completed_steps(client_, turn_, drained_.steps, true);
  std::string status(kPausedStatus);
  std::string partial = drained_.response_text.whole();
  co_await finalize_assistant_message(client_, turn_, std::move(status), std::move(partial));
  // Comes after the exchanges, the steps and the message, so the mark is not set ahead of them. If
  // marking fails, that is logged and the run still counts as paused.
  if (Status marked = agent::checkpoint::mark_persisted_at(end_.workspace_root, turn_.session_id); !marked) {
    log::warn(kTarget, kCheckpointNotMarked, {{"error", marked.error().chain()}, {"session_id", turn_.session_id}});
  }
  drained_.paused = true;
}

awaitable<void> Drainer::on_error(const AgentEvent::Error& e) {
  log::warn(kTarget, kAgentError,
            {{"error", e.text},
             {"session_id", turn_.session_id},
             {"message_id", turn_.user_message_id},
             {"steps_so_far", drained_.steps.size()}});
  log::info(kTarget, kAborting);
  stream_.abort_handle().abort();
  auto [status, shown] = error_finalize_status(e.text);
  // There is no final answer to close with. This has to happen before take() below hands the
  // streamed text away.
  drained_.close_text(std::nullopt);
  // The snapshot prefers the text streamed so far and falls back to the text shown for the error.
  // The message gets the shown text in both cases, which is why it is copied here and moved only
  // at its last use.
  std::string content = drained_.response_text.empty() ? shown : drained_.response_text.take();
  const std::span<const size_t> cuts(drained_.cuts);
  co_await persist_agent_run_snapshot(client_, turn_, drained_.steps, std::move(content), true, cuts);
  co_await finalize_assistant_message(client_, turn_, std::move(status), std::move(shown));
  // The raw error goes to the caller, while the message received the shown text. model_error tells
  // this case from a storage failure, where on_done sets error alone.
  drained_.error = e.text;
  drained_.model_error = true;
}

// A storage failure skips none of the later parts: the exchanges are stored, and the turn is
// compacted or added to the session either way. It only keeps the model transcript out of the
// session and ends the loop with the error.
awaitable<bool> Drainer::on_done(AgentEvent::Done e) {
  std::string_view answer = take_answer(e);
  log_done(e);
  const session::ContextUsage usage = add_context_usage(e);

  // Either storage failure fails the run; the finalisation runs regardless.
  // Both calls read the answer where it is held.
  LentText& lent = e.lend();
  std::shared_ptr<const std::string> for_record = lent.reader();
  std::optional<std::string> run_error = co_await create_run_record(std::move(for_record), usage);
  std::shared_ptr<const std::string> for_message = lent.reader();
  if (std::optional<std::string> finalize_error = co_await finalize_done(e, std::move(for_message))) {
    // When both calls fail, the error of the finalisation replaces that of the run record, so the
    // caller sees the later one.
    run_error = finalize_error;
  }
  // What reads the history from here on needs the answer in it.
  e.restore_history();
  // Restoring may move the text, so the view from take_answer is not relied on past this point and
  // is read anew.
  answer = e.text();
  // Runs before the compaction, so the session already holds the new overhead when the turn is
  // handed over.
  note_overhead(e);

  std::vector<std::string> loaded_names;
  if (in_.skills.loaded_shared) loaded_names = in_.skills.loaded_shared->names();
  const std::vector<std::string> new_skills = skills_loaded_this_run(loaded_names);

  // A completed run has no paused call, so both markers stay empty.
  std::optional<size_t> no_step;
  std::optional<std::string> no_call_id;
  std::vector<PersistedExchange> exchanges =
      co_await persist_tool_exchanges(client_, turn_, drained_.steps, no_step, std::move(no_call_id));
  exchanges_stored_ = true;

  // Counted once: the reloaded history and the estimates, or the session, take the count.
  const session::CountedText counted{answer, session::count_tokens(answer)};
  const CompactOutcome compacted = co_await compact(e, counted, loaded_names);
  // One or the other: a compacted session takes this turn from its reloaded history, and adding it
  // here as well would list its messages twice.
  if (!compacted.compacted) add_turn_to_session(e, counted, exchanges, new_skills, run_error.has_value());
  drained_.compacted = compacted.compacted;
  drained_.user_message_done = compacted.user_message_done;

  if (!run_error) {
    drained_.completed = true;
    co_return true;
  }
  // Leaving the loop early means nobody reads the stream any longer, so the run task is stopped.
  // The success path above needs no abort, as it reads until the stream closes.
  stream_.abort_handle().abort();
  drained_.error = std::move(run_error);
  co_return false;
}

// Logs the completion with the run's token counts.
void Drainer::log_done(const AgentEvent::Done& e) const {
  log::info(kTarget, kDoneReceived,
            {{"session_id", turn_.session_id},
             {"message_id", turn_.assistant_message_id},
             {"model", in_.model_name},
             {"input_tokens", e.input_tokens},
             {"output_tokens", e.output_tokens},
             {"cache_read_tokens", e.cache_read_tokens},
             {"cache_write_tokens", e.cache_write_tokens},
             {"cache_hit_pct", cache_hit_pct(e.cache_read_tokens, e.input_tokens)},
             {"reasoning_tokens", e.reasoning_tokens},
             {"response_len", e.text().size()},
             {"last_prompt_tokens", e.last_prompt_tokens},
             {"context_window", static_cast<long long>(turn_.context_window)}});
}

// Keeps the request overhead the last prompt measured on the session.
void Drainer::note_overhead(const AgentEvent::Done& e) {
  // With no history there is nothing to measure the prompt against. The session then keeps its
  // earlier overhead, as it does when the measurement yields no value.
  if (!e.history) return;
  session::Session& session = turn_.session;
  std::optional<uint64_t> overhead;
  {
    // The cleared tool results have their own mutex, held for the measurement and released at the
    // end of this block, before anything is logged.
    std::lock_guard lock(session.cleared_tool_results->mu);
    overhead = agent::history::measured_overhead_tokens(e.last_prompt_tokens, *e.history,
                                                        session.cleared_tool_results->value,
                                                        agent::tools::registry::clearable);
  }
  if (overhead) {
    log::debug(kTarget, kOverhead, {{"session_id", turn_.session_id}, {"overhead_tokens", *overhead}});
    session.overhead_tokens = overhead;
  }
}

// Records the token counts, closes the steps with the final message and
// returns the answer, read from the event: the streamed text is released.
std::string_view Drainer::take_answer(AgentEvent::Done& e) {
  drained_.input_tokens = e.input_tokens;
  drained_.output_tokens = e.output_tokens;
  const std::string_view answer = e.text();
  drained_.close_text(answer);
  // Possible only after close_text has run. The returned view stays valid, because it points into
  // the event and not into the streamed text.
  drained_.response_text.clear(e.rooms.get());
  drained_.segment_start = 0;
  // Comes last, once the steps are closed and the streamed text is dropped.
  e.release.reset();  // the run task may write agent_end's copy of the answer now
  return answer;
}

// Adds the run's tokens to the session's context usage and returns it.
session::ContextUsage Drainer::add_context_usage(const AgentEvent::Done& e) {
  session::Session& session = turn_.session;
  // Usage adds up over the session's runs; a session without any starts from a default value.
  session::ContextUsage usage = session.context_usage.value_or(session::ContextUsage{});
  usage.add(e.input_tokens, e.output_tokens);
  // Written before the run record is stored, so the counts stay on the session even if storing
  // fails.
  session.context_usage = usage;
  return usage;
}

// Stores the run record; the run's error when that fails.
awaitable<std::optional<std::string>> Drainer::create_run_record(std::shared_ptr<const std::string> answer,
                                                                 const session::ContextUsage& usage) {
  proto::CreateAgentRunRequest record;
  record.set_message_id(turn_.assistant_message_id);
  // The moves empty the list made for storage, not drained_.steps, which the tool exchanges are
  // still built from afterwards.
  for (agent::run_steps::Step& step : agent::run_steps::steps_for_persist(drained_.steps, true, drained_.cuts)) {
    *record.add_steps() = std::move(step);
  }
  record.set_session_id(turn_.session_id);
  record.set_context_usage(session::to_json(usage));
  record.set_trace_json(turn_.trace.to_json());
  // The answer travels beside the record, not as one of its fields, so it can be read from where
  // the event holds it.
  if (auto created = co_await client_.create_agent_run(std::move(record), std::move(answer)); !created) {
    log::warn(kTarget, kRunNotPersisted, {{"error", created.error().chain()}});
    co_return fmt::format("create_agent_run failed: {}", created.error().message());
  }
  co_return std::nullopt;
}

// Finalises the message "done" with the billed usage; the run's error when
// that fails.
awaitable<std::optional<std::string>> Drainer::finalize_done(const AgentEvent::Done& e,
                                                             std::shared_ptr<const std::string> answer) {
  // The values are matched to the fields by position, so their order must follow RunUsage; two
  // swapped counts could go unnoticed.
  RunUsage billed{e.input_tokens, e.output_tokens, e.cache_read_tokens, e.cache_write_tokens, e.reasoning_tokens};
  std::string status(kDoneStatus);
  std::string model = in_.model_name;
  Status finalized = co_await finalize_with_usage(client_, turn_, std::move(status), std::move(answer),
                                                  std::move(model), billed, end_.usage_provider);
  // A failure here fails the run even if its record was stored, because on_done takes the returned
  // text as the run's error.
  if (!finalized) {
    log::warn(kTarget, kUsageFailed,
              {{"error", finalized.error().chain()},
               {"session_id", turn_.session_id},
               {"assistant_id", turn_.assistant_message_id}});
    co_return fmt::format("finalize_message failed: {}", finalized.error().message());
  }
  co_return std::nullopt;
}

// The skills of `loaded_names` not loaded before the run, logged.
std::vector<std::string> Drainer::skills_loaded_this_run(const std::vector<std::string>& loaded_names) const {
  std::vector<std::string> new_skills;
  for (const std::string& name : loaded_names) {
    // skills.loaded is fixed at the start of the run, while loaded_names is read at its end. With
    // a loaded before and the names a and b, only b is returned; the order of loaded_names is
    // kept.
    if (!in_.skills.loaded.contains(name)) new_skills.push_back(name);
  }
  if (!new_skills.empty()) {
    log::debug(kTarget, kSkillsLoaded,
               {{"session_id", turn_.session_id},
                {"count", new_skills.size()},
                {"skills", fmt::format("{}", fmt::join(new_skills, ", "))}});
  }
  return new_skills;
}

// Marks the user message done and compacts the session when the run's
// context asks for it.
awaitable<CompactOutcome> Drainer::compact(AgentEvent::Done& e, session::CountedText answer,
                                           const std::vector<std::string>& loaded_names) {
  CompactInputs compact;
  compact.settings = in_.compaction;
  compact.skills = in_.skills.skills;
  compact.cache_dir = in_.skills.cache_dir;
  compact.loaded_skill_names = loaded_names;
  // The span and the answer's view borrow from the event, which on_done keeps alive until the
  // awaited compaction returns. Without a history the field keeps its default.
  if (e.history) compact.model_history = std::span<const llm::Message>(*e.history);
  compact.answer = answer;
  compact.answer_holder = e.holder();
  // The last prompt and the output together stand for the context now in use: 90000 and 2000
  // tokens give 92000. Sticking at the maximum avoids a wrap to a small number, which would make a
  // full context look nearly empty.
  compact.last_context_tokens = saturating_add(e.last_prompt_tokens, e.output_tokens);
  co_return co_await maybe_compact(client_, end_.summary_model, turn_, std::move(compact));
}

// Adds the turn to the in-memory session: the user's message unless it is
// there already, the tool exchanges, the answer and the skills loaded; the
// model transcript too when the run stored cleanly.
void Drainer::add_turn_to_session(AgentEvent::Done& e, session::CountedText answer,
                                  std::vector<PersistedExchange>& exchanges,
                                  const std::vector<std::string>& new_skills, bool run_failed) {
  session::Session& session = turn_.session;
  // An empty id cannot identify a message, so the prompt is then added as new.
  const bool user_known =
      !turn_.user_message_id.empty() &&
      std::any_of(session.messages.begin(), session.messages.end(),
                  [&](const session::SessionMessage& m) { return m.id == turn_.user_message_id; });
  if (!user_known) session.add_message(session::MessageRole::User, turn_.prompt, turn_.user_id);
  // Each call is followed directly by its result, and the pairs go between the prompt and the
  // answer, as in the conversation. The texts are moved out, so exchanges must not be read
  // afterwards.
  for (PersistedExchange& x : exchanges) {
    session.add_message(session::MessageRole::ToolCall, std::move(x.call), "");
    session.add_message(session::MessageRole::ToolResult, std::move(x.result), "");
  }
  // The text is copied because the view does not own it, and the token count is passed along to
  // avoid counting it again.
  session.add_message(session::MessageRole::Assistant, std::string(answer.text), "", answer.tokens);
  for (const std::string& name : new_skills) session.add_message(session::MessageRole::Skill, name, "");
  // Has to be last: the history is moved out of the event, and the answer's view may point into
  // it. After a failed run the session keeps the transcript it had.
  if (!run_failed && e.history) session.set_model_transcript(std::move(*e.history));
}

awaitable<void> Drainer::store_interrupted_exchanges() {
  agent::run_steps::Steps marked = drained_.steps;
  std::vector<size_t> pending;
  // The map is ordered by call id, so the indices need not ascend: call a at step 4 comes before
  // call b at step 2.
  for (const auto& [id, index] : tool_step_index_) pending.push_back(index);
  agent::run_steps::mark_interrupted_tools(marked, pending);
  std::optional<size_t> no_step;
  std::optional<std::string> no_call_id;
  co_await persist_tool_exchanges(client_, turn_, marked, no_step, std::move(no_call_id));
}

}  // namespace

uint64_t cache_hit_pct(uint64_t cache_read_tokens, uint64_t input_tokens) {
  // Guards the division below, whose divisor is twice the input.
  if (input_tokens == 0) return 0;
  using Wide = unsigned __int128;
  // Adding half the divisor rounds to the nearest whole number, halves upward: 1 of 8 tokens gives
  // (200 + 8) / 16 = 13, for 12.5 percent. The 128-bit type is needed because 200 times a large
  // count can exceed 64 bits.
  const Wide doubled = Wide(cache_read_tokens) * 200 + input_tokens;
  return static_cast<uint64_t>(doubled / (Wide(input_tokens) * 2));
}

// The stream and the inputs are taken by value so that they live in this coroutine's frame while
// the Drainer refers to them. end and turn are references, which the caller must keep alive until
// the drain has finished.
awaitable<RunDrain> drain_run_events(const RunEnd& end, SessionTurn& turn, agent::stream::AgentStream stream,
                                     DrainInputs in) {
  Drainer drainer(end, turn, stream, in);
  co_return co_await drainer.run();
}

}  // namespace tolvo::runner
