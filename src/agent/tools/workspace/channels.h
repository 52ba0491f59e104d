// The `channels` tool: read-only access to the workspace's channels (the
// shared chats outside projects) of the person the run works for: list them
// (ListChannels), read one's messages (ListChannelMessages, shown as
// project_chat::format_messages shows them) and list its members
// (GetWorkspaceInfo "channel_members", shown as workspace::format_members).
// Every call carries the run's session and assistant message ids as
// provenance; the manager answers for the person they name. Titles,
// descriptions, messages and member fields are relayed with every 0x01 byte
// replaced by U+FFFD.
//
// The runner builds one ChannelsTool per run outside Slack; const and shared
// by the run's calls (Gated takes the gate shared).
#ifndef TOLVO_SRC_AGENT_TOOLS_WORKSPACE_CHANNELS_H_
#define TOLVO_SRC_AGENT_TOOLS_WORKSPACE_CHANNELS_H_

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

struct ChannelsArgs {
  std::string action;
  std::optional<std::string> channel_id;
  std::optional<std::string> since;
  std::optional<int32_t> limit;
};

namespace channels {

// `channel_id` trimmed, else "channel_id is required; get it from action=list".
// A tag or a leading "#" is kept as written.
ToolResult<std::string> channel_id(const ChannelsArgs& args);

// "The person you are working for is in no channels.", or the count line and
// "- #{title} | channel_id: {id}[ | {description}]" per channel, in order.
std::string format_channels(const proto::Channels& reply);

}  // namespace channels

class ChannelsTool {
 public:
  static constexpr std::string_view kName = "channels";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  static constexpr bool kShared = true;  // calls take the gate shared
  using Args = ChannelsArgs;

  ChannelsTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
               std::string assistant_message_id);

  // An object, or an array of the fields in order (action, channel_id, since, limit).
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

#endif  // TOLVO_SRC_AGENT_TOOLS_WORKSPACE_CHANNELS_H_
