/*
 * Builds the JSON text of a paused tool call's event and sends it through the workspace manager
 * client. A failed send ends in a warning, so the calling tool goes on either way.
 */
#include "src/agent/tools/paused_event.h"

#include "lib/json/strict.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools {
namespace {

constexpr std::string_view kTarget = "tolvo::agent::tools";
constexpr std::string_view kPublishFailed = "failed to publish paused tool event";

}  // namespace

std::string paused_tool_event_json(const PausedToolCall& call) {
  // Members are written in the order they are assigned, and the test compares the exact text.
  json::OrderedJson data = json::OrderedJson::object();
  data["session_id"] = call.session_id;
  data["message_id"] = call.message_id;
  data["tool_call_id"] = call.tool_call_id;
  data["tool_name"] = call.tool_name;
  // Stored as a string and not parsed, so its quotes come out escaped: {"q":1} is sent as
  // "{\"q\":1}".
  data["tool_arguments"] = call.arguments;
  data["tool_status"] = call.status;
  json::OrderedJson event = json::OrderedJson::object();
  event["type"] = "agent_tool_call";
  event["data"] = std::move(data);
  return json::dump(event);
}

// Both parameters are taken by value so that the coroutine's frame owns them while it is
// suspended.
boost::asio::awaitable<void> publish_paused_tool_event(std::shared_ptr<manager::WorkspaceManagerClient> client,
                                                       PausedToolCall call) {
  std::string event = paused_tool_event_json(call);
  Result<proto::PublishAgentEventResponse> sent = co_await client->publish_agent_event(std::move(event));
  if (!sent) {
    log::warn(kTarget, kPublishFailed,
              {{"error", sent.error().chain()}, {"tool_call_id", call.tool_call_id}, {"tool_name", call.tool_name}});
  }
}

}  // namespace tolvo::agent::tools
