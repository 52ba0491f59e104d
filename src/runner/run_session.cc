// AgentRunner::run_session: the run of one claimed turn, from the set-up to
// the outcome, and the spawn with the stop-while-starting rule.
#include <exception>

#include <fmt/format.h>

#include "lib/runtime/aborted.h"
#include "lib/runtime/first_of.h"
#include "src/agent/resume.h"
#include "src/agent/stream/stream.h"
#include "src/agent/tools/registry/rows.h"
#include "src/manager/active_aborts.h"
#include "src/manager/client.h"
#include "src/manager/llm_key.h"
#include "src/runner/agent_runner.h"
#include "src/runner/drain.h"
#include "src/runner/finalize.h"
#include "src/runner/finalize_fs.h"
#include "src/runner/llm_client.h"
#include "src/runner/model.h"
#include "src/runner/resume_decision.h"
#include "src/runner/run_agent.h"
#include "src/runner/run_fs.h"
#include "src/runner/run_scope.h"
#include "src/runner/run_setup.h"
#include "src/runner/run_skills.h"
#include "src/agent/run_steps.h"
#include "src/runner/run_tools.h"
#include "src/runner/seams.h"
#include "src/telemetry/log.h"

namespace tolvo::runner {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "tolvo::runner::agent_runner";
constexpr std::string_view kSetup = "setup";
constexpr std::string_view kStartingLog = "run_session: starting";
constexpr std::string_view kSpawnedLog = "agent spawned on background task, draining events";
constexpr std::string_view kCancelledLog = "start cancelled before spawn; finalizing as stopped";
constexpr std::string_view kAbortedLog = "agent run aborted externally; finalizing as stopped";
constexpr std::string_view kStopped = "stopped";
constexpr std::string_view kSetupThrewLog = "run set-up threw; finalizing the assistant message as failed";
constexpr std::string_view kSetupFailed = "run set-up failed";

// A run stopped before it was spawned: the answer is finalised "stopped".
asio::awaitable<void> finish_stopped_start(AgentRunner& runner, SessionTurn& turn) {
  manager::WorkspaceManagerClient& client = *runner.client();
  log::info(kTarget, kCancelledLog, {{"session_id", turn.session_id}, {"message_id", turn.user_message_id}});
  std::string clear_id = turn.session_id;
  co_await runner.active_aborts()->clear(std::move(clear_id));
  std::string status(kStopped), content;
  co_await finalize_assistant_message(client, turn, std::move(status), std::move(content));
  std::string end_content, end_error(kStopped);
  co_await publish_agent_end_failed(client, turn, std::move(end_content), std::move(end_error));
}

// Starts the run task unless a stop came while the run was starting; a stop
// between the start and the registration aborts the task at once.
asio::awaitable<std::optional<agent::stream::AgentStream>> spawn_run(AgentRunner& runner, SessionTurn& turn,
                                                                     llm::Agent agent, std::vector<llm::Message> history,
                                                                     llm::Message prompt) {
  manager::ActiveRunAborts& aborts = *runner.active_aborts();
  std::string id = turn.session_id;
  if (co_await aborts.is_start_cancelled(std::move(id))) {
    co_await finish_stopped_start(runner, turn);
    co_return std::nullopt;
  }

  agent::stream::StreamArgs args;
  args.agent = std::make_shared<const llm::Agent>(std::move(agent));
  args.prompt = std::move(prompt);
  args.history = std::move(history);
  args.client = runner.client();
  args.session_id = turn.session_id;
  args.message_id = turn.assistant_message_id;
  args.in_reply_to = turn.user_message_id;
  args.keeps_streamed_text = true;  // the drain's RunText, released when it takes the answer
  args.rooms = agent_runner::streamed_text_rooms();
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  const asio::any_io_executor& ex = runner.workers() ? runner.workers() : current;
  agent::stream::AgentStream stream =
      agent::stream::spawn_stream(ex, std::move(args), agent::stream::StreamSettings::from(runner.config().settings));
  if (runner.seams().after_spawn) {
    std::string pause_id = turn.session_id;
    co_await runner.seams().after_spawn(std::move(pause_id));
  }
  std::string register_id = turn.session_id;
  runtime::AbortHandle handle = stream.abort_handle();
  co_await aborts.register_run(std::move(register_id), std::move(handle));
  co_return std::move(stream);
}

// Logs the start of the turn's run.
void log_start(const SessionTurn& turn) {
  log::info(kTarget, kStartingLog,
            {{"session_id", turn.session_id},
             {"message_id", turn.user_message_id},
             {"prompt_len", static_cast<unsigned long long>(turn.prompt.size())},
             {"history_len", static_cast<unsigned long long>(turn.session.messages.size())}});
}

// What a run needs once it is set up: the model, the scope, the skills, the
// built agent and whether it resumes a paused turn.
struct PreparedRun {
  ResolvedModel model;
  RunScope scope;
  RunSkills skills;
  llm::Agent agent;
  Resume resume;
};

// Sets the run up: the setup branches side by side, then the model, the
// scope, the tools, the skills, the agent and the resume decision, each in
// its "setup" span. A failure of the agent's build has been passed to
// `fail_run`.
asio::awaitable<Result<PreparedRun>> prepare_run(AgentRunner& runner, SessionTurn& turn, RunKind kind,
                                                 const FailRun& fail_run) {
  std::string model_name = parse_stored_model(turn.model).second;
  FailRun for_setup = fail_run;
  SetupResults setup = co_await run_setup(runner, turn, std::move(model_name), kind, std::move(for_setup));
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  auto resolved = resolve_run_model(turn, setup.model_info, runner.config(), model_source(runner, current));
  if (!resolved) co_return fail(std::move(resolved.error()));

  auto span = turn.trace.span(kSetup, "prepare_scope");
  if (!setup.fs_context) co_return fail(std::move(setup.fs_context.error()));
  std::optional<project_fs::SessionFsContext> fs_context = std::move(*setup.fs_context);
  FailRun for_scope = fail_run;
  auto scope = co_await prepare_run_scope(runner, std::move(fs_context), turn, std::move(for_scope));
  if (!scope) co_return fail(std::move(scope.error()));

  span.next("resolve_tools");
  std::optional<RunToolSetup> tool_setup = std::move(setup.tool_setup);
  RunTools tools = co_await resolve_run_tools(runner, std::move(tool_setup), turn, *scope, kind);
  span.next("load_skills");
  Result<proto::ListSkillsResponse> catalog = std::move(setup.skills);
  RunSkills skills = co_await load_run_skills(runner, std::move(catalog), turn, tools, kind);
  span.next("build_agent");
  auto agent = co_await build_run_agent(runner, std::move(tools), turn, *resolved, *scope, skills, kind);
  if (!agent) {
    std::string text = agent.error().message();
    co_await fail_run(std::move(text));
    co_return fail(std::move(agent.error()));
  }
  span.next("detect_resume");
  Resume resume = co_await detect_resume(runner, turn, runner.project_fs()->workspace_root());
  span.next("load_person_tokens");
  co_await load_person_tokens(runner, turn);
  co_return PreparedRun{std::move(*resolved), std::move(*scope), std::move(skills), std::move(*agent),
                        std::move(resume)};
}

// prepare_run with what it throws kept in `thrown`, so that the race below
// ends with it.
asio::awaitable<Result<PreparedRun>> prepare_run_keeping(AgentRunner& runner, SessionTurn& turn, RunKind kind,
                                                         const FailRun& fail_run, std::exception_ptr& thrown) {
  try {
    co_return co_await prepare_run(runner, turn, kind, fail_run);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return fail("run set-up threw");
}

// The run's set-up, unless a stop comes first: nullopt then, the set-up
// cancelled wherever it waits (a peer that never answers included).
asio::awaitable<std::optional<Result<PreparedRun>>> prepare_unless_stopped(AgentRunner& runner, SessionTurn& turn,
                                                                            RunKind kind, const FailRun& fail_run) {
  std::exception_ptr thrown;
  std::string id = turn.session_id;
  auto first = co_await runtime::first_of(prepare_run_keeping(runner, turn, kind, fail_run, thrown),
                                          runner.active_aborts()->wait_start_cancelled(std::move(id)));
  if (first.index() == 1) co_return std::nullopt;
  if (!thrown) co_return std::move(std::get<0>(first));
  // A throw that is not an abort (std::bad_alloc from a peer's endless
  // answer) is a failed run: nothing finalised the assistant message, so
  // `fail_run` does, with the failed-run text.
  if (runtime::is_operation_aborted(thrown)) std::rethrow_exception(thrown);
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::error(kTarget, kSetupThrewLog, {{"session_id", turn.session_id}, {"error", what}});
  co_await fail_run(failed_run_text());
  co_return fail(Error::msg(std::move(what)).context(std::string(kSetupFailed)));
}

// The model history and the prompt the run starts from; none when a resume
// has nothing to continue with.
std::optional<agent::resume::HistoryAndPrompt> history_and_prompt(SessionTurn& turn, const PreparedRun& run,
                                                                   const paths::UserDirs& dirs) {
  agent::resume::Turn history_turn;
  history_turn.session = &turn.session;
  history_turn.session_id = turn.session_id;
  history_turn.user_message_id = turn.user_message_id;
  history_turn.user_id = turn.user_id;
  history_turn.sent_at = turn.sent_at;
  history_turn.content = turn.prompt;
  agent::resume::ResumeDecision decision;
  decision.is_resume = run.resume.is_resume;
  decision.continuation_prompt = run.resume.continuation_prompt;
  decision.paused_tool_name = run.resume.paused_tool_name.value_or("");
  return agent::resume::run_history_and_prompt(history_turn, decision, *run.skills.skills, run.skills.cache_dir,
                                               run.scope.root, dirs, run.model.supports_vision,
                                               agent::tools::registry::clearable);
}

// What the end of the run uses of the runner.
RunEnd run_end(const AgentRunner& runner, const asio::any_io_executor& current) {
  RunEnd end;
  end.client = runner.client();
  end.workspace_root = runner.project_fs()->workspace_root();
  end.usage_provider = runner.config().settings.usage_provider;
  end.summary_model = [source = model_source(runner, current)](const std::string& name) {
    return build_completion_model(name, "summary", source);
  };
  return end;
}

// What the drain reads of the prepared run.
DrainInputs drain_inputs(const SessionTurn& turn, const PreparedRun& run) {
  DrainInputs in;
  in.resume.resumes = run.resume.is_resume;
  in.resume.result = run.resume.patched_result;
  in.compaction = run.model.compaction;
  in.model_name = parse_stored_model(turn.model).second;
  in.skills.skills = *run.skills.skills;
  in.skills.cache_dir = run.skills.cache_dir;
  in.skills.loaded = run.skills.loaded;
  in.skills.loaded_shared = run.skills.loaded_shared;
  return in;
}

// A run aborted from outside before it ended: stores what it drained and
// finalises the message "stopped".
asio::awaitable<RunOutcome> finish_aborted_run(manager::WorkspaceManagerClient& client, SessionTurn& turn,
                                               RunDrain& drain, std::vector<project_fs::FileConflictInfo> conflicts) {
  log::info(kTarget, kAbortedLog,
            {{"session_id", turn.session_id},
             {"message_id", turn.user_message_id},
             {"partial_text_len", static_cast<unsigned long long>(drain.response_text.size())},
             {"steps_so_far", static_cast<unsigned long long>(drain.steps.size())}});
  drain.close_text(std::nullopt);
  std::string snapshot_text = drain.response_text.whole();
  const std::span<const size_t> cuts(drain.cuts);
  co_await persist_agent_run_snapshot(client, turn, drain.steps, std::move(snapshot_text), false, cuts);
  std::string status(kStopped), content = drain.response_text.whole();
  co_await finalize_assistant_message(client, turn, std::move(status), std::move(content));
  std::string end_content = drain.response_text.take(), end_error(kStopped);
  co_await publish_agent_end_failed(client, turn, std::move(end_content), std::move(end_error));
  co_return RunOutcome{std::nullopt, std::move(conflicts)};
}

}  // namespace

asio::awaitable<Result<RunOutcome>> AgentRunner::run_session(SessionTurn turn) {
  log_start(turn);
  const RunKind kind = RunKind::of(turn.session.session_kind);
  FailRun fail_run = [this, &turn](std::string text) -> asio::awaitable<void> {
    co_await finalize_failed_run(*client_, turn, std::move(text));
  };
  std::optional<Result<PreparedRun>> ready = co_await prepare_unless_stopped(*this, turn, kind, fail_run);
  if (!ready) {
    co_await finish_stopped_start(*this, turn);
    co_return RunOutcome{};
  }
  Result<PreparedRun> run = std::move(*ready);
  if (!run) co_return fail(std::move(run.error()));
  if (run->resume.skip) co_return RunOutcome{};
  auto prepared = history_and_prompt(turn, *run, config_.settings.dirs);
  if (!prepared) co_return RunOutcome{};

  llm::Agent built = std::move(run->agent);
  std::vector<llm::Message> history = std::move(prepared->history);
  llm::Message prompt = std::move(prepared->prompt);
  auto stream = co_await spawn_run(*this, turn, std::move(built), std::move(history), std::move(prompt));
  if (!stream) co_return RunOutcome{};
  log::info(kTarget, kSpawnedLog);

  const asio::any_io_executor current = co_await asio::this_coro::executor;
  const RunEnd end = run_end(*this, current);
  DrainInputs in = drain_inputs(turn, *run);
  agent::stream::AgentStream run_stream = std::move(*stream);
  RunDrain drain = co_await drain_run_events(end, turn, std::move(run_stream), std::move(in));

  std::string end_status = run_end_status(drain);
  std::vector<project_fs::FileConflictInfo> conflicts =
      co_await finalize_run_fs(*project_fs_, *client_, turn, run->scope, drain.completed, std::move(end_status));
  std::string clear_id = turn.session_id;
  co_await active_aborts_->clear(std::move(clear_id));

  if (drain.completed || drain.error || drain.paused) {
    co_return std::move(drain).into_outcome(std::move(turn), std::move(conflicts));
  }
  co_return co_await finish_aborted_run(*client_, turn, drain, std::move(conflicts));
}

}  // namespace tolvo::runner
