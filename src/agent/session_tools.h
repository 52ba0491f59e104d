// Tools that depend on the session rather than the workspace: the tools a
// subagent's child run gets bound to its own session.
//
// Pure apart from the makers' own work; thread-safe.
#ifndef TOLVO_SRC_AGENT_SESSION_TOOLS_H_
#define TOLVO_SRC_AGENT_SESSION_TOOLS_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/agent/build.h"
#include "src/agent/tools/skills/load_skill.h"
#include "src/manager/client.h"
#include "src/sandbox/sandbox.h"
#include "src/session/session.h"

namespace tolvo::agent::session_tools {

// The names of the skills a session has loaded, shared by a run's start,
// its load_skill tool and its end.
using LoadedSkills = agent::tools::skills::LoadedSkills;

// What the session-bound tools of one child run are built from.
struct PerSessionInputs {
  std::shared_ptr<manager::WorkspaceManagerClient> client;
  agent::build::SkillList skills;
  std::shared_ptr<LoadedSkills> loaded_skills;
  std::string session_id;
  std::string assistant_message_id;
  std::string working_folder;
  std::filesystem::path workspace_root;  // the built-in skills' cache lives below it
  sandbox::Sandbox sandbox;
  std::map<std::string, std::string> catalog_versions;
};

// Builders of each session-bound tool, filled by the tools' modules; an empty
// one leaves its tool out.
struct PerSessionToolMakers {
  using Maker = std::function<agent::build::ToolFactory(const PerSessionInputs&)>;
  Maker search_memory, webfetch, websearch, generate_image, load_skill;
};

// Makers of `webfetch`, `websearch` and `generate_image` over the
// workspace-manager services, bound to the inputs' session, assistant message
// and working folder, and of `load_skill` over the inputs' skills, loaded set
// and versions (markers under the child's message, the workspace's catalog
// cache, the inputs' sandbox, no MCP skills).
PerSessionToolMakers service_tool_makers();

// The maker of `search_memory` bound to the inputs' session.
PerSessionToolMakers::Maker search_memory_maker();

struct PerSessionTools {
  agent::build::ToolFactory search_memory, webfetch, websearch, generate_image, load_skill;
  sandbox::Sandbox sandbox;  // handed back unchanged
};

// The five tools bound to `inputs`' session, and its sandbox settings.
PerSessionTools build_per_session_tools(const PerSessionToolMakers& makers, PerSessionInputs inputs);

}  // namespace tolvo::agent::session_tools

#endif  // TOLVO_SRC_AGENT_SESSION_TOOLS_H_
