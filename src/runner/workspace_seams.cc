/*
 * Installs four RunSeams hooks, each a lambda that reads a run's context, builds one conversation
 * tool from its client and ids, and passes it to gated(). What comes back is a factory: the
 * llm::Tool itself is made only when the factory is given a ToolGate. Child runs get the same
 * search tool through a separate maker, fed from PerSessionInputs instead of a turn.
 */
#include "src/runner/workspace_seams.h"

#include <memory>
#include <utility>

#include "src/agent/tools/workspace/channels.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/workspace/project_chat.h"
#include "src/agent/tools/workspace/search_facts.h"
#include "src/agent/tools/workspace/workspace.h"
#include "src/paths/workspace_root.h"

namespace tolvo::runner {
namespace {

namespace tools = agent::tools;

// The factory of a Gated<T> over one copy of `tool`.
template <class T>
agent::build::ToolFactory gated(T tool) {
  // The kept tool is const here and is not moved out, so one factory can be called again with
  // another gate.
  return [tool = std::move(tool)](const tools::ToolGate& gate) -> std::shared_ptr<llm::Tool> {
    return std::make_shared<tools::Gated<T>>(tool, gate);
  };
}

}  // namespace

void add_workspace_seams(RunSeams& seams) {
  seams.workspace = [](const RunToolContext& c) -> agent::build::ToolFactory {
    // The hooks read through c.turn without a check, so it must be set before any of them is
    // called.
    tools::actions::RunToolIds ids{c.turn->session_id, c.turn->assistant_message_id, c.turn->user_message_id};
    // A session without a project yields an empty project id.
    return gated(tools::workspace::WorkspaceTool(c.client, c.turn->session.project_id.value_or(std::string()), std::move(ids),
                                      c.kind.interactive, paths::default_workspace_root()));
  };
  seams.search_memory = [](const RunToolContext& c) {
    return gated(tools::workspace::SearchFactsTool(c.client, c.turn->session_id));
  };
  seams.project_chat = [](const RunToolContext& c) {
    return gated(tools::workspace::ProjectChatTool(c.client, c.turn->session_id, c.turn->assistant_message_id));
  };
  seams.channels = [](const RunToolContext& c) {
    return gated(tools::workspace::ChannelsTool(c.client, c.turn->session_id, c.turn->assistant_message_id));
  };
}

agent::session_tools::PerSessionToolMakers::Maker search_memory_maker() {
  return [](const agent::session_tools::PerSessionInputs& in) {
    return gated(tools::workspace::SearchFactsTool(in.client, in.session_id));
  };
}

}  // namespace tolvo::runner
