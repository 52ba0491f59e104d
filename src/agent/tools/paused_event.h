// The announcement that a tool call now waits for the user: one
// `agent_tool_call` event sent straight to the workspace manager, apart from
// the run's event publisher, so the desktop app learns of it at once.
//
// Any task may call it; it runs inside the calling tool's gated call.
#ifndef TOLVO_SRC_AGENT_TOOLS_PAUSED_EVENT_H_
#define TOLVO_SRC_AGENT_TOOLS_PAUSED_EVENT_H_

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/manager/client.h"

namespace tolvo::agent::tools {

struct PausedToolCall {
  std::string session_id;
  std::string message_id;    // the run's assistant message
  std::string tool_call_id;
  std::string tool_name;
  std::string arguments;     // JSON text, carried as a string
  std::string status;        // "paused" or "waiting_approval"
};

// The event's compact JSON text.
std::string paused_tool_event_json(const PausedToolCall& call);

// Publishes the event; a failure is logged as a warning, never returned.
boost::asio::awaitable<void> publish_paused_tool_event(std::shared_ptr<manager::WorkspaceManagerClient> client,
                                                       PausedToolCall call);

}  // namespace tolvo::agent::tools

#endif  // TOLVO_SRC_AGENT_TOOLS_PAUSED_EVENT_H_
