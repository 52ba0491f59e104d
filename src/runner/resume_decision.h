// Whether a turn continues a paused tool call, and the person placeholders
// of the session's senders: the two steps of a run between the agent build
// and the spawn.
//
// detect_resume finds the paused call (in the history, else in the local
// pause checkpoint), asks the workspace manager for its decision, and either
// patches the call's result into the history with a continuation prompt or
// decides to skip the run. Both run on the run's task and change only the
// turn's session.
#ifndef TOLVO_SRC_RUNNER_RESUME_DECISION_H_
#define TOLVO_SRC_RUNNER_RESUME_DECISION_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "src/runner/agent_runner.h"

namespace tolvo::runner {

struct Resume {
  std::optional<std::string> continuation_prompt;
  std::optional<std::string> paused_tool_name;
  std::optional<std::string> patched_result;
  bool is_resume = false;
  bool skip = false;  // do not start the agent at all
};

using tolvo::debug_quoted;  // lib/base/error.h

// The continuation prompt of a completed call of `tool` (none: run_tool).
std::string completed_prompt(const std::optional<std::string>& tool, std::string_view summary);

// The resume decision of the turn; `workspace_root` holds the checkpoints.
boost::asio::awaitable<Resume> detect_resume(AgentRunner& runner, SessionTurn& turn,
                                             std::filesystem::path workspace_root);

// Fetches (PersonTokens) the placeholders of the senders that have none yet
// and merges them into the session's map; a failure only warns.
boost::asio::awaitable<void> load_person_tokens(AgentRunner& runner, SessionTurn& turn);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_RESUME_DECISION_H_
