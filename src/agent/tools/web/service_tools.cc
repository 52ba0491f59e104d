/*
 * Binds a tool to its session once and returns a function that wraps it behind whatever gate it is
 * later given. The bound tool lives inside the returned function, so copies of that function carry
 * the client pointer and session strings with them.
 */
#include "src/agent/tools/web/service_tools.h"

#include "src/agent/tools/web/generate_image.h"
#include "src/agent/tools/web/webfetch.h"
#include "src/agent/tools/web/websearch.h"

namespace tolvo::agent::tools::web {

GatedFactory webfetch_factory(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id) {
  // The lambda is not mutable, so its captured tool is const and can't be moved out: the factory
  // can be called again and still has its tool.
  return [tool = WebFetchTool(std::move(client), std::move(session_id))](const ToolGate& gate) {
    return std::make_shared<Gated<WebFetchTool>>(tool, gate);
  };
}

GatedFactory websearch_factory(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id) {
  return [tool = WebSearchTool(std::move(client), std::move(session_id))](const ToolGate& gate) {
    return std::make_shared<Gated<WebSearchTool>>(tool, gate);
  };
}

GatedFactory generate_image_factory(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
                                    std::string assistant_message_id, std::filesystem::path working_root) {
  return [tool = GenerateImageTool(std::move(client), std::move(session_id), std::move(assistant_message_id),
                                   std::move(working_root))](const ToolGate& gate) {
    return std::make_shared<Gated<GenerateImageTool>>(tool, gate);
  };
}

}  // namespace tolvo::agent::tools::web
