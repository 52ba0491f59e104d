/*
 * Maps the recorded status of a paused tool call to one of three outcomes: a default Resume, a
 * history patched with a result plus a prompt to go on, or a skipped run. The call id ties the
 * steps together, as it keys the lookup, the patch and the log lines. The local checkpoint is
 * cleared once the call's outcome is settled, so a failed lookup or a pending call leaves it for a
 * later turn. Loading the senders' placeholders is a separate step that reports nothing back to
 * its caller.
 */
#include "src/runner/resume_decision.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/agent/checkpoint.h"
#include "src/agent/resume.h"
#include "src/manager/client.h"
#include "src/telemetry/log.h"

namespace tolvo::runner {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "tolvo::runner::agent_runner";
constexpr std::string_view kCheckpointLog = "resume: using local pause checkpoint (no paused tool_result in history)";
constexpr std::string_view kDetectedLog = "resume detected: fetching completed tool result";
constexpr std::string_view kCallFailedLog = "resume: GetToolCallResult failed; skipping agent spawn";
constexpr std::string_view kNotFoundLog = "resume: tool call row not found; skipping agent spawn";
constexpr std::string_view kEmptyLog = "resume: completed tool call has empty result_summary; skipping agent spawn";
constexpr std::string_view kRejectedLog = "resume: tool call not approved; patched with rejection message";
constexpr std::string_view kPendingLog = "resume: tool call still pending; skipping agent spawn to avoid re-ask";
constexpr std::string_view kUnexpectedLog = "resume: unexpected status; skipping agent spawn";
constexpr std::string_view kPersonsLog = "person placeholders unavailable; senders keep bare ids";

// Keeps absent apart from empty in the logs: no value prints None, while an empty string still
// prints inside Some().
std::string debug_opt(const std::optional<std::string>& s) { return s ? "Some(" + debug_quoted(*s) + ")" : "None"; }

}  // namespace

std::string completed_prompt(const std::optional<std::string>& tool, std::string_view summary) {
  if (tool && *tool == "ask") {
    return fmt::format(
        "The user answered the previous `ask` tool call with: {}. Treat these answers as final. Do not ask again "
        "or request confirmation. Proceed with the task immediately.",
        debug_quoted(summary));
  }
  return fmt::format("The previous `{}` tool call completed with: {}. Continue using this result.",
                     tool ? *tool : std::string("run_tool"), debug_quoted(summary));
}

asio::awaitable<Resume> detect_resume(AgentRunner& runner, SessionTurn& turn, std::filesystem::path workspace_root) {
  Resume resume;
  // The history wins; the checkpoint is read only when the history names no paused call.
  std::optional<std::string> call_id = agent::resume::paused_tool_call_id(turn.session);
  if (!call_id) {
    auto cp = agent::checkpoint::load_checkpoint_at(workspace_root, turn.session_id);
    // A failed load, a load that finds no checkpoint and an empty id all count as nothing paused.
    if (cp && *cp && !(*cp)->tool_call_id.empty()) {
      call_id = (*cp)->tool_call_id;
      log::info(kTarget, kCheckpointLog, {{"session_id", turn.session_id}, {"tool_call_id", *call_id}});
    }
  }
  if (!call_id) co_return resume;

  resume.is_resume = true;
  resume.paused_tool_name = agent::resume::paused_tool_name(turn.session, *call_id, workspace_root);
  const std::string kind = debug_opt(resume.paused_tool_name);
  log::info(kTarget, kDetectedLog,
            {{"session_id", turn.session_id}, {"tool_call_id", *call_id}, {"resume_kind", kind}});

  std::string asked = *call_id;
  std::string second;
  auto got = co_await runner.client()->get_tool_call_result(std::move(asked), std::move(second));
  // Sets the flag on the shared resume and returns a copy, so is_resume and the tool name found
  // above stay filled in.
  const auto skip = [&] {
    resume.skip = true;
    return resume;
  };
  // A checkpoint that cannot be removed does not change the decision, so the result is dropped.
  const auto clear = [&] { (void)agent::checkpoint::clear_checkpoint_at(workspace_root, turn.session_id); };
  if (!got) {
    log::warn(kTarget, kCallFailedLog, {{"tool_call_id", *call_id}, {"error", got.error().chain()}});
    co_return skip();
  }
  if (!got->found()) {
    log::warn(kTarget, kNotFoundLog, {{"tool_call_id", *call_id}, {"found", false}});
    co_return skip();
  }
  const std::string& status = got->status();
  if (status == "completed") {
    // A summary that is blank after trimming gives the agent nothing to continue from, so the
    // history stays unpatched. The call is over, though, so its checkpoint goes.
    if (utf8::trim(got->result_summary()).empty()) {
      log::warn(kTarget, kEmptyLog, {{"tool_call_id", *call_id}, {"resume_kind", kind}});
      clear();
      co_return skip();
    }
    const std::string summary = got->result_summary();
    agent::resume::complete_paused_tool_result(turn.session, *call_id, summary);
    resume.patched_result = summary;
    resume.continuation_prompt = completed_prompt(resume.paused_tool_name, summary);
    clear();
    co_return resume;
  }
  if (status == "denied" || status == "failed" || status == "expired" || status == "rejected") {
    log::warn(kTarget, kRejectedLog, {{"tool_call_id", *call_id}, {"status", status}});
    // The status word goes into the sentence as it is: "denied" gives "The user denied this tool
    // call.", and the prompt adds "Continue accordingly."
    std::string text = fmt::format("The user {} this tool call.", status);
    agent::resume::complete_paused_tool_result(turn.session, *call_id, text);
    // Has to precede the next line, which moves text away.
    resume.continuation_prompt = fmt::format("{} Continue accordingly.", text);
    resume.patched_result = std::move(text);
    clear();
    co_return resume;
  }
  if (status == "paused" || status == "executing") {
    log::warn(kTarget, kPendingLog, {{"tool_call_id", *call_id}, {"status", status}});
  } else {
    log::warn(kTarget, kUnexpectedLog, {{"tool_call_id", *call_id}, {"status", status}});
  }
  co_return skip();
}

asio::awaitable<void> load_person_tokens(AgentRunner& runner, SessionTurn& turn) {
  std::map<std::string, std::string>& map = turn.session.person_placeholders;
  std::vector<std::string> ids;
  for (const session::SessionMessage& m : turn.session.messages) ids.push_back(m.user_id);
  ids.push_back(turn.user_id);
  // With a already in the map, the ids b, a, "", b shrink to b, b here. The sort then puts equal
  // ids side by side, which unique needs, and one b is requested.
  std::erase_if(ids, [&](const std::string& id) { return id.empty() || map.contains(id); });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) co_return;
  auto got = co_await runner.client()->person_tokens(std::move(ids));
  if (!got) {
    log::warn(kTarget, kPersonsLog, {{"error", got.error().chain()}});
    co_return;
  }
  for (const auto& [id, token] : got->values()) map[id] = token;
}

}  // namespace tolvo::runner
