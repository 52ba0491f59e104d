// Paused tool calls and the history and prompt of one run.
//
// A pausing tool's result carries PAUSED_MARKER and the paused call's id; the
// runner stores the call and a placeholder result (status "paused"). The
// functions here read the id out of a result text, find the paused call and
// its tool at the end of a session's history, write the user's completed
// result into the placeholder, and build what the agent loop is given: the
// model history and the prompt of a fresh or resumed turn.
//
// Nothing here fails. Thread-safe; a Session belongs to the calling task.
// paused_tool_name reads the checkpoint file; the history builder reads
// skill files and referenced images.
#ifndef TOLVO_SRC_AGENT_RESUME_H_
#define TOLVO_SRC_AGENT_RESUME_H_

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/llm/message.h"
#include "src/agent/history/clear.h"
#include "src/agent/skills/skill.h"
#include "src/paths/paths.h"
#include "src/session/session.h"

namespace tolvo::agent::resume {

// The paused call's id is sought among this many newest history entries.
inline constexpr size_t kLookBack = 8;

// The first non-empty id after an occurrence of `marker` (up to white space
// or a quote), trimmed; none without one.
std::optional<std::string> id_after(std::string_view text, std::string_view marker);

// The id after PAUSED_MARKER, else after a bare "paused:"; empty without one.
std::string extract_paused_tool_call_id(std::string_view text);

// The id of a placeholder row of status "paused" ending the history (no user
// row after it, within kLookBack entries).
std::optional<std::string> paused_tool_call_id(const session::Session& session);

// The tool that made call `tool_call_id`: the kind of the session's matching
// pause checkpoint under `workspace_root`, else the newest matching tool_call
// row within kLookBack entries.
std::optional<std::string> paused_tool_name(const session::Session& session, std::string_view tool_call_id,
                                            const std::filesystem::path& workspace_root);

// Completes the oldest tool_result row of `tool_call_id` with `result` and
// recounts its tokens; a warning and no change when there is none.
void complete_paused_tool_result(session::Session& session, std::string_view tool_call_id, std::string result);

// What a run needs to know of its turn.
struct Turn {
  session::Session* session = nullptr;  // its model transcript is dropped
  std::string session_id;
  std::string user_message_id;  // empty: nothing is excluded from the history
  std::string user_id;
  std::string sent_at;
  std::string content;
};

// The resume decision of the turn.
struct ResumeDecision {
  bool is_resume = false;
  std::optional<std::string> continuation_prompt;
  std::string paused_tool_name;
};

struct HistoryAndPrompt {
  std::vector<llm::Message> history;
  llm::Message prompt;
};

// The model history and the prompt of the turn, with results of `clearable`
// tools cleared; none for a resume without a continuation prompt (the run is
// then skipped).
std::optional<HistoryAndPrompt> run_history_and_prompt(const Turn& turn, const ResumeDecision& resume,
                                                       std::span<const skills::Skill> skills,
                                                       const std::optional<std::filesystem::path>& skill_cache,
                                                       const std::optional<std::filesystem::path>& root,
                                                       const paths::UserDirs& dirs, bool vision,
                                                       history::ClearableTools clearable);

}  // namespace tolvo::agent::resume

#endif  // TOLVO_SRC_AGENT_RESUME_H_
