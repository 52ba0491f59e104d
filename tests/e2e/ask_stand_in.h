// A stand-in `ask` tool for end-to-end runs: it asks nothing of anyone. Each
// call announces that it now waits for the user (the paused agent_tool_call
// event), writes the session's pause checkpoint of kind "ask" and answers
// with the paused marker and its call id, as a pausing tool does. The user's
// answer then comes as the tool call's decision in the workspace manager.
//
// Built into agent-e2e-host only. Const; any task.
#ifndef TOLVO_TESTS_E2E_ASK_STAND_IN_H_
#define TOLVO_TESTS_E2E_ASK_STAND_IN_H_

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "src/agent/tools/tool_error.h"
#include "src/manager/client.h"
#include "src/runner/seams.h"

namespace tolvo::e2e {

struct AskArgs {
  std::string question;
};

class AskStandIn {
 public:
  static constexpr std::string_view kName = "ask";
  static constexpr bool kCanPauseOrDeny = true;
  using Args = AskArgs;

  struct Run {
    std::shared_ptr<manager::WorkspaceManagerClient> client;
    std::string session_id;
    std::string assistant_message_id;
    std::string user_message_id;
    std::filesystem::path workspace_root;  // where the checkpoint goes
  };
  explicit AskStandIn(Run run) : run_(std::move(run)) {}

  static Result<Args> parse_args(const json::Json& record);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<agent::tools::ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  Run run_;
};

// The maker of the run's `ask` tool, over the process's workspace root.
runner::ToolMaker ask_stand_in_maker();

}  // namespace tolvo::e2e

#endif  // TOLVO_TESTS_E2E_ASK_STAND_IN_H_
