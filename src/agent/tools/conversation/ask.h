// The `ask` tool: clarifying questions on one card, sent with AskUser. An
// answered or declined card comes back as text; a card that waits for the
// user announces the paused call, writes the session's "ask" checkpoint and
// fails with PAUSED_MARKER and the manager's tool call id, so the gate
// refuses the rest of the reply and a later run continues the turn.
//
// The runner builds one AskTool per interactive run (one question per card in
// a project onboarding session, else five). The tool is const and keeps no
// state between calls; checkpoint files are written on the blocking pool.
#ifndef TOLVO_SRC_AGENT_TOOLS_CONVERSATION_ASK_H_
#define TOLVO_SRC_AGENT_TOOLS_CONVERSATION_ASK_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/llm/tool.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::conversation {

struct AskQuestionArgs {
  std::string question;
  std::string kind;
  std::vector<std::string> options;
  bool allow_custom = false;
};

struct AskArgs {
  std::vector<AskQuestionArgs> questions;
};

// One checked question: `question` and `kind` trimmed, the rest as sent.
struct ValidatedQuestion {
  std::string kind;
  AskQuestionArgs question;
};

namespace ask {

// The questions checked in order against `max_questions`; the first failing
// rule's message otherwise.
ToolResult<std::vector<ValidatedQuestion>> validate_ask_args(const std::vector<AskQuestionArgs>& questions,
                                                             uint64_t max_questions);

// "Ask denied ({code}): {message}" with both trimmed, "denied" and "user
// declined this ask" standing in for blanks.
std::string format_ask_denied(std::string_view decision_code, std::string_view message);

// The failure of a card that waits for the user: PAUSED_MARKER + id.
ToolError map_ask_wait_cancel(std::string_view tool_call_id);

// The compact {"questions":[...]} text shown with the paused call.
std::string tool_arguments(const std::vector<ValidatedQuestion>& questions);

}  // namespace ask

class AskTool {
 public:
  static constexpr std::string_view kName = "ask";
  static constexpr bool kCanPauseOrDeny = true;
  using Args = AskArgs;

  // `checkpoint_root`: the workspace root the pause checkpoint goes under.
  AskTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
          std::string assistant_message_id, std::string user_message_id, uint64_t max_questions,
          std::filesystem::path checkpoint_root);

  // Nested records are strict too (a repeated key at any depth fails); an
  // array by position stands for a record at either level.
  static Result<Args> parse_text(std::string_view text);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

  uint64_t max_questions() const { return max_questions_; }
  uint64_t schema_key() const { return max_questions_; }  // all parameters() reads

 private:
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::string session_id_;
  std::string assistant_message_id_;
  std::string user_message_id_;
  uint64_t max_questions_;
  std::filesystem::path checkpoint_root_;
};

}  // namespace tolvo::agent::tools::conversation

#endif  // TOLVO_SRC_AGENT_TOOLS_CONVERSATION_ASK_H_
