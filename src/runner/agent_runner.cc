/*
 * Turns what a run collected into its result, and sets up the runner that every run shares. While
 * a run is drained, streamed text is cut into message steps by an offset that moves forward; at
 * the end the drain is consumed into either an error or an outcome. A failed run's error text is
 * mapped separately to the status and message the user sees. The order of the checks matters in
 * both places, since several conditions can hold at once.
 */
#include "src/runner/agent_runner.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/llm/agent.h"
#include "src/agent/build/prompt.h"
#include "src/agent/run_steps.h"
#include "src/error_public/classify.h"
#include "src/error_public/markers.h"
#include "src/runner/model.h"
#include "src/runner/run_skills.h"
#include "src/runner/run_tools.h"
#include "src/runner/seams.h"
#include "src/telemetry/log.h"

namespace tolvo::runner {

namespace {

constexpr std::string_view kTarget = "tolvo::runner::agent_runner";
constexpr std::string_view kPausedLog = "run_session: paused waiting for tool approval";
constexpr std::string_view kCompletedLog = "run_session: completed successfully";
constexpr std::string_view kDeniedMessage = "This action was denied by policy or the user.";
constexpr std::string_view kStopped = "stopped";

}  // namespace

Error model_error(std::string text) {
  // The message is built before `text` is moved into the cause; the other order would format a
  // moved-from string.
  std::string message = fmt::format("agent error: {}", text);
  return Error::with_cause(ModelError{std::move(text)}, std::move(message));
}

RunKind RunKind::of(const std::optional<std::string>& kind) {
  RunKind k;
  const std::string_view raw = kind ? std::string_view(*kind) : std::string_view();
  const std::string_view t = utf8::trim(raw);
  k.flow = t == "flow";
  k.non_interactive = t == "flow" || t == "slack_guest";
  k.interactive = !k.non_interactive;
  // This test uses the untrimmed text while the others use the trimmed one: " slack_guest " is
  // non-interactive but does not count as slack. Matching is case-sensitive throughout.
  k.slack = kind && (raw == "slack" || raw == "slack_guest" || raw == "slack_channel");
  k.schedule = t == "schedule";
  return k;
}

void RunDrain::flush_text() {
  // With no new text since the last flush there is nothing to add, so repeated calls do not create
  // empty steps.
  if (segment_start >= response_text.size()) return;
  agent::run_steps::push_message_step(steps, response_text.from(segment_start));
  segment_start = response_text.size();
}

void RunDrain::close_text(std::optional<std::string_view> final_text) {
  // The streamed rest is most often the final text itself: then it is read
  // there, not joined.
  std::string joined;
  // `rest` is only a view, into `final_text` or into `joined`, so `joined` has to live until
  // close_message_steps returns.
  std::string_view rest;
  if (final_text && response_text.from_equals(segment_start, *final_text)) {
    rest = *final_text;
  } else {
    joined = response_text.from(segment_start);
    rest = joined;
  }
  agent::run_steps::close_message_steps(steps, cuts, rest, final_text);
  // Marks all streamed text as handled, so a later flush_text adds nothing twice.
  segment_start = response_text.size();
}

Result<RunOutcome> RunDrain::into_outcome(SessionTurn turn, std::vector<project_fs::FileConflictInfo> conflicts) && {
  // An error wins over every flag: a drain that is both completed and paused but holds "boom"
  // still fails. The text is moved out, which is why the method needs an rvalue drain.
  if (error) {
    if (model_error) return fail(runner::model_error(std::move(*error)));
    return fail(std::move(*error));
  }
  // Checked before completion, so a paused run hands back no session even when `completed` is set.
  if (paused) {
    log::info(kTarget, kPausedLog,
              {{"session_id", turn.session_id},
               {"message_id", turn.user_message_id},
               {"total_steps", static_cast<unsigned long long>(steps.size())},
               {"partial_text_len", static_cast<unsigned long long>(response_text.size())}});
    return RunOutcome{std::nullopt, std::move(conflicts)};
  }
  log::info(kTarget, kCompletedLog,
            {{"session_id", turn.session_id},
             {"message_id", turn.user_message_id},
             {"input_tokens", static_cast<unsigned long long>(input_tokens)},
             {"output_tokens", static_cast<unsigned long long>(output_tokens)},
             {"total_steps", static_cast<unsigned long long>(steps.size())},
             {"conflict_count", static_cast<unsigned long long>(conflicts.size())}});
  RunOutcome outcome;
  // A run that neither failed nor completed still succeeds, but without a session, so the next
  // turn reloads the conversation. Compaction has the same effect.
  if (completed && !compacted) outcome.session = std::move(turn.session);
  outcome.file_conflicts = std::move(conflicts);
  outcome.user_message_done = user_message_done;
  return outcome;
}

std::string failed_run_text() {
  return std::string(error_public::fallback(error_public::ErrorKind::Run, "", false));
}

std::pair<std::string, std::string> error_finalize_status(std::string_view error) {
  // The marker may stand anywhere in the text, while the bare word must match exactly. An error
  // with both markers counts as a pause, because this test comes first.
  if (error.find(PAUSED_MARKER) != std::string_view::npos || error == "paused") {
    return {std::string(kStopped), ""};
  }
  // The prefix is case-sensitive: "denied by the reviewer" matches, while "Denied" without the
  // marker goes on to the classifier.
  if (error.find(DENIED_MARKER) != std::string_view::npos || error.starts_with("denied")) {
    return {std::string(kStopped), std::string(kDeniedMessage)};
  }
  // An exception's text (std::bad_alloc, a library's message) is internal.
  if (error.starts_with(llm::kLoopFailedPrefix)) return {std::string(kStopped), failed_run_text()};
  return {std::string(kStopped), error_public::classify(error_public::ErrorKind::Run, error, false)};
}

bool RequeuedSet::insert(const std::string& id) {
  std::lock_guard lock(mu);
  // The second insert of an id returns false until erase removes it. Test and insertion share one
  // lock, so of two callers with the same id just one gets true.
  return ids.insert(id).second;
}

void RequeuedSet::erase(const std::string& id) {
  std::lock_guard lock(mu);
  ids.erase(id);
}

// Members are initialised in the order the class declares them, and this list relies on it:
// `config` is moved into `config_` first, so the project file service must read `config_`, not the
// parameter. `client` is copied, not moved, because it is used again for that service.
AgentRunner::AgentRunner(std::shared_ptr<manager::WorkspaceManagerClient> client, Config config,
                         std::shared_ptr<const RunSeams> seams, boost::asio::any_io_executor workers)
    : client_(client),
      config_(std::move(config)),
      project_fs_(std::make_shared<project_fs::ProjectFs>(client, config_.settings.dirs)),
      active_aborts_(std::make_shared<manager::ActiveRunAborts>()),
      requeued_(std::make_shared<RequeuedSet>()),
      seams_(seams ? std::move(seams) : default_run_seams()),
      workers_(std::move(workers)) {}

void AgentRunner::prepare_first_run() const {
  prepare_builtin_skills(*seams_);
  (void)agent::build::prompt::prompts();
  prepare_run_tools(*this);
  prepare_run_model(model_source(*this, workers_));
}

}  // namespace tolvo::runner
