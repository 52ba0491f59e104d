// The `workspace` tool: a read-only view of the run's surroundings for the
// model (who it talks to, the company and project, members, people, secret
// names, flows, one flow, the project's schedules) and one way to get a
// credential: `request_secret` shows a private card on which the user types
// a secret and pauses the run until the card is answered. Secret values
// never pass through this tool.
//
// Each action makes at most one workspace-manager call; GetWorkspaceInfo and
// the card carry the run's session and assistant message ids as provenance.
// Names, emails and flow texts come from other people: they are relayed with
// every 0x01 byte replaced by U+FFFD, so that only this host can write the
// pause and denial markers.
//
// The runner builds one WorkspaceTool per run; it is const and shared by the
// run's calls (Gated takes the gate exclusively). The card's checkpoint is
// written on the blocking pool.
#ifndef TOLVO_SRC_AGENT_TOOLS_WORKSPACE_WORKSPACE_H_
#define TOLVO_SRC_AGENT_TOOLS_WORKSPACE_WORKSPACE_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <google/protobuf/repeated_ptr_field.h>
#include <nlohmann/json.hpp>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "proto/proto.h"
#include "src/agent/tools/actions/run_tool.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::workspace {

struct WorkspaceArgs {
  std::string action;
  std::optional<std::string> name;
  std::optional<std::string> flow_id;
  std::optional<std::string> reason;
};


// "- {name or email}[ <{email}>] | user_id: {}[ | role: {}] | timezone: {or unknown}"
std::string format_user(const proto::WorkspaceUser& user);
// "No members found.", or the count line and one format_user line each.
std::string format_members(const google::protobuf::RepeatedPtrField<proto::WorkspaceUser>& members);
// The secret names (never values) and how flows use them.
std::string format_secrets(const proto::WorkspaceInfo& info);
// Who the run talks to, the company and the project.
std::string format_me(const proto::WorkspaceInfo& info);
// The trimmed name when it has 1 to 255 bytes of ASCII letters, digits and
// underscores; else the naming error.
ToolResult<std::string> validate_secret_name(std::string_view name);


class WorkspaceTool {
 public:
  static constexpr std::string_view kName = "workspace";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  static constexpr bool kCanPauseOrDeny = true;  // the secret card
  using Args = WorkspaceArgs;

  // `project_id` empty: the chat has no project. `interactive`: a person is
  // in the chat (the run kind's flag). `checkpoint_root` is where the
  // session's pause checkpoint lives (the workspace root).
  WorkspaceTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string project_id, actions::RunToolIds ids,
                bool interactive, std::filesystem::path checkpoint_root);

  // An object, or an array of the fields in order (action, name, flow_id, reason).
  static Result<Args> parse_text(std::string_view text);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  boost::asio::awaitable<ToolResult<std::string>> info(std::string view) const;
  boost::asio::awaitable<ToolResult<std::string>> list_flows() const;
  boost::asio::awaitable<ToolResult<std::string>> get_flow(std::string flow_id) const;
  boost::asio::awaitable<ToolResult<std::string>> list_schedules() const;
  boost::asio::awaitable<ToolResult<std::string>> request_secret(Args args) const;

  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::string project_id_;
  actions::RunToolIds ids_;
  bool interactive_;
  std::filesystem::path checkpoint_root_;
};

}  // namespace tolvo::agent::tools::workspace

#endif  // TOLVO_SRC_AGENT_TOOLS_WORKSPACE_WORKSPACE_H_
