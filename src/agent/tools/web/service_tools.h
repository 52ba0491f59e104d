// Factories of the tools that front workspace-manager services (`webfetch`,
// `websearch`, `generate_image`), for the agent build's tool-factory seam
// and the per-session tool makers: each binds the tool to one session (and,
// for images, one assistant message and working root) and wraps it behind
// the gate it is given.
//
// The returned functions are copyable values; call them from any task.
#ifndef TOLVO_SRC_AGENT_TOOLS_WEB_SERVICE_TOOLS_H_
#define TOLVO_SRC_AGENT_TOOLS_WEB_SERVICE_TOOLS_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "lib/llm/tool.h"
#include "src/agent/tools/gate.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::web {

using GatedFactory = std::function<std::shared_ptr<llm::Tool>(const ToolGate&)>;

GatedFactory webfetch_factory(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id);
GatedFactory websearch_factory(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id);
GatedFactory generate_image_factory(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
                                    std::string assistant_message_id, std::filesystem::path working_root);

}  // namespace tolvo::agent::tools::web

#endif  // TOLVO_SRC_AGENT_TOOLS_WEB_SERVICE_TOOLS_H_
