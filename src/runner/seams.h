// The hooks through which other modules supply a run's integrations, MCP
// servers, skills and per-run tools. The runner's set-up phases (connections
// set-up, tools, skills, agent assembly) keep the gates, the order and the
// logs; each hook only makes its module's piece. Every hook may be empty: an
// empty hook yields nothing (no tool, no skill, no server, the fetched
// actions as they are), so a run works with any subset filled.
//
// Who fills what (in default_run_seams(), src/runner/seams.cc):
//   integrations and connectors: aggregate_actions, mcp_tool_actions,
//     run_tool, connectors, tool_search;
//   conversation tools: ask, proposals, save_project_instructions;
//   MCP servers: connect_external_mcp;
//   skills: the SkillSeams;
//   workspace conversation tools: workspace, search_memory, project_chat,
//     channels (workspace_seams.h);
//   workspace and service tools: the other ToolMakers;
//   the browser and computer surfaces: build_factories.
//
// Thread-safety: a RunSeams is built once, then shared read-only by every
// run (hooks are called from any run's task, concurrently); a hook must not
// keep references into the context it is given beyond its call, except
// through the shared handles the context holds.
#ifndef TOLVO_SRC_RUNNER_SEAMS_H_
#define TOLVO_SRC_RUNNER_SEAMS_H_

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "proto/proto.h"
#include "src/agent/build.h"
#include "src/agent/skills/skill.h"
#include "src/agent/tool_media/vision_model.h"
#include "src/agent/tools/mcp/external.h"
#include "src/agent/tools/mcp/skills.h"
#include "src/agent/tools/mcp/transport.h"
#include "src/config/config.h"
#include "src/runner/agent_runner.h"
#include "src/runner/run_scope.h"
#include "src/agent/session_tools.h"

namespace tolvo::runner {

// Provider -> its actions, sorted by provider.
using ActionCatalog = std::map<std::string, std::vector<proto::Action>>;

// The connections set-up of an interactive run (GetConnections and the
// actions of its providers); absent when GetConnections failed.
struct RunToolSetup {
  std::vector<proto::Connection> connections;
  ActionCatalog actions;  // visible actions by provider (aggregate_actions)
  std::vector<agent::tools::mcp::McpServerConfig> mcp_servers;  // references resolved
  std::vector<agent::tools::mcp::UnavailableMcpServer> unavailable_mcp_servers;
  bool browser_use_enabled = false;
  bool computer_use_enabled = false;
};

// One usable external MCP server of a run.
struct ConnectedMcpServer {
  std::string name;  // "mcp_" + sanitized name; also its provider in the catalog
  std::vector<agent::tools::mcp::McpToolInfo> tools;  // sorted by name, unique, never empty
  std::shared_ptr<const agent::tools::mcp::McpToolTransport> transport;
};

// The run's external MCP servers after connecting them.
struct ExternalMcp {
  std::vector<ConnectedMcpServer> servers;  // configuration order
  std::vector<std::string> server_names;    // sanitized, without "mcp_"
  std::vector<agent::tools::mcp::UnavailableMcpServer> unavailable;
  std::vector<agent::skills::Skill> skills;  // guide skill, then advertised ones, per server
  // The advertised skills of every server that connected; never null.
  std::shared_ptr<const agent::tools::mcp::skills::McpSkillSources> skill_sources =
      std::make_shared<const agent::tools::mcp::skills::McpSkillSources>();
};

// What a per-run tool maker is given. The pointers are valid for the call.
struct RunToolContext {
  std::shared_ptr<manager::WorkspaceManagerClient> client;
  const SessionTurn* turn = nullptr;  // ids, content, session attributes
  const RunScope* scope = nullptr;    // root, sandbox, is_git_project
  RunKind kind;
  const RunToolSetup* setup = nullptr;  // null: no set-up used
  const ExternalMcp* external_mcp = nullptr;
  // The set-up's actions plus one provider per usable MCP server.
  std::shared_ptr<const ActionCatalog> catalog;
};

// A maker of one per-run tool; an empty factory leaves the tool out.
using ToolMaker = std::function<agent::build::ToolFactory(const RunToolContext&)>;

// The two connector tools share one run state, so one maker makes both.
struct ConnectorTools {
  agent::build::ToolFactory search_connectors;
  agent::build::ToolFactory suggest_connectors;
};

// What the load_skill maker is given beyond the tool context.
struct LoadSkillContext {
  agent::build::SkillList skills;
  std::shared_ptr<agent::session_tools::LoadedSkills> loaded;  // the tool adds to it
  std::filesystem::path cache_dir;
  std::map<std::string, std::string> catalog_versions;
  std::shared_ptr<const agent::tools::mcp::skills::McpSkillSources> skill_sources;
};

// What the dispatch_subagents maker is given beyond the tool context.
struct SubagentContext {
  agent::tool_media::VisionExpandingModel model;
  std::string model_name;
  Config config;
  agent::build::SkillList skills;  // without "mcp_" skills
  std::vector<std::filesystem::path> skill_dirs;
  std::shared_ptr<manager::ActiveRunAborts> aborts;
  boost::asio::any_io_executor workers;  // where the children run; empty: the caller's executor
};

// The skill sources of a run (load_run_skills keeps the order and the logs).
struct SkillSeams {
  // The skills of the given folders, the first of a name winning.
  std::function<std::vector<agent::skills::Skill>(const std::vector<std::filesystem::path>& dirs)> load_skill_dirs;
  // Drops skills whose scripts this host cannot run.
  std::function<std::vector<agent::skills::Skill>(std::vector<agent::skills::Skill>)> retain_runnable;
  // A built-in skill by name ("__internal_browser_use", "__internal_computer_use",
  // "__internal_canvas", "__internal_flows", "__internal_chrome_use").
  std::function<std::optional<agent::skills::Skill>(std::string_view name)> builtin;
  // Whether the desktop application's browser host can be found now.
  std::function<bool()> browser_host_present;
  // The advertised MCP skills, the bodies of those named in `loaded_names`
  // fetched afresh (a failure gives the "(skill content unavailable: …)" body).
  std::function<boost::asio::awaitable<std::vector<agent::skills::Skill>>(
      std::vector<agent::skills::Skill> advertised,
      std::shared_ptr<const agent::tools::mcp::skills::McpSkillSources> sources,
      std::vector<std::string> loaded_names)>
      with_loaded_bodies;
  // Writes the catalog search index of a ListSkills answer into `cache_dir`.
  std::function<Status(const std::filesystem::path& cache_dir, const proto::ListSkillsResponse& answer)>
      write_catalog_index;
  // Makes sure catalog skill `slug` (at `version` when known) is in the cache.
  std::function<boost::asio::awaitable<Status>(std::shared_ptr<manager::WorkspaceManagerClient> client,
                                               std::filesystem::path cache_dir, std::string slug,
                                               std::optional<std::string> version)>
      ensure_skill;
  // The load_skill tool.
  std::function<agent::build::ToolFactory(const RunToolContext&, const LoadSkillContext&)> load_skill;
};

struct RunSeams {
  // Integrations: the fetched actions by provider grouped into the visible
  // catalog (empty hook: the fetched map unchanged).
  std::function<ActionCatalog(const std::vector<proto::Connection>& connections, const ActionCatalog& fetched)>
      aggregate_actions;
  // An MCP server's tools as the actions of its provider (empty hook: none).
  std::function<std::vector<proto::Action>(std::string_view provider,
                                           const std::vector<agent::tools::mcp::McpToolInfo>& tools)>
      mcp_tool_actions;
  ToolMaker run_tool;    // called when a set-up is used or a server is usable
  ToolMaker tool_search;  // called with run_tool, over the catalog
  std::function<ConnectorTools(const RunToolContext&)> connectors;  // interactive runs with a set-up

  // MCP servers: connects every configuration at once on `ex` (the
  // runtime's executor: remote connections outlive the run in the
  // connection cache); the result lists the usable servers, those left out
  // by connecting (not the set-up's), and the servers' skills. Empty hook:
  // no server.
  std::function<boost::asio::awaitable<ExternalMcp>(boost::asio::any_io_executor ex,
                                                    std::vector<agent::tools::mcp::McpServerConfig> servers)>
      connect_external_mcp;

  SkillSeams skills;

  // Per-run tools, each called only where its gate lets the tool in.
  ToolMaker ask, chrome, search_memory, webfetch, websearch, generate_image, workspace, schedules, flows, canvas,
      project_chat, channels, get_trigger_schema;
  std::function<agent::build::ToolFactory(const RunToolContext&, const SubagentContext&)> dispatch_subagents;
  // Proposal tools (interactive, not schedule, with a user message id).
  std::function<std::optional<agent::build::Proposals>(const RunToolContext&)> proposals;
  ToolMaker save_project_instructions;  // with the proposals, for onboarding sessions

  // The agent build's factories: default_factories() with the browser and
  // computer surfaces filled in. Null: the build's defaults.
  std::shared_ptr<const agent::build::ToolFactories> build_factories;

  // Called after a run task starts and before its abort handle is
  // registered (tests pause a run here to land a stop in between).
  std::function<boost::asio::awaitable<void>(std::string session_id)> after_spawn;
};

// The seams of this process: every module that is wired in fills its hooks.
std::shared_ptr<const RunSeams> default_run_seams();

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_SEAMS_H_
