// The `project_chat` tool: reads and posts messages in one agent thread of
// the run's project (ListProjectMessages, PostProjectMessage, both with the
// run's session and assistant message ids as provenance). A post is never
// repeated by the client: a second post would post twice.
//
// format_messages renders a message list for the model; the channels tool
// shows channel messages with it too. Message texts are other people's
// words: the tool relays them with every 0x01 byte replaced by U+FFFD.
//
// The runner builds one ProjectChatTool per run with a project; const and
// shared by the run's calls (Gated takes the gate exclusively, reads too).
#ifndef TOLVO_SRC_AGENT_TOOLS_WORKSPACE_PROJECT_CHAT_H_
#define TOLVO_SRC_AGENT_TOOLS_WORKSPACE_PROJECT_CHAT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "proto/proto.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::workspace {

struct ProjectChatArgs {
  std::string action;
  std::string thread_id;
  std::optional<std::string> content;
  std::optional<std::string> since;
  std::optional<int32_t> limit;
};

namespace project_chat {

// The effective read limit: 50 when absent, else clamped to 1..100.
int32_t effective_limit(std::optional<int32_t> limit);

// The caption ("messages since {}" or "latest messages"), the count with a
// "limit reached" note once it is at least `limit`, then one block per
// message: "\n[{created_at}] {sender_name}:\n{content}\n". "No {caption}."
// when there are none. Fields exactly as received.
std::string format_messages(const proto::ProjectMessages& reply, int32_t limit);

}  // namespace project_chat

class ProjectChatTool {
 public:
  static constexpr std::string_view kName = "project_chat";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  using Args = ProjectChatArgs;

  ProjectChatTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
                  std::string assistant_message_id);

  // An object, or an array of the fields in order (action, thread_id, content, since, limit).
  static Result<Args> parse_text(std::string_view text);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::string session_id_;
  std::string assistant_message_id_;
};

}  // namespace tolvo::agent::tools::workspace

#endif  // TOLVO_SRC_AGENT_TOOLS_WORKSPACE_PROJECT_CHAT_H_
