// What a run reaches beyond the runner: the integration catalog, the MCP
// servers, the skill sources, the tool table, and the hosts of the browser
// and computer surfaces. The runner's set-up phases (connections set-up,
// tools, skills, agent assembly) keep the order and the logs; each seam only
// makes its module's piece. Every hook may be empty: an empty hook yields
// nothing (no skill, no server, the fetched actions as they are), and an
// empty table no tool of its own, so a run works with any subset filled.
//
// Who fills what (in default_run_seams(), src/runner/seams.cc):
//   integrations: aggregate_actions, mcp_tool_actions (integration_seams.h);
//   MCP servers: connect_external_mcp;
//   skills: the SkillSeams;
//   the tools: the rows of src/agent/tools/registry/rows.h and of
//     src/agent/subagents/rows.h;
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
#include "src/agent/build/build.h"
#include "src/agent/skills/skill.h"
#include "src/agent/tools/table.h"
#include "src/agent/tools/mcp/external.h"
#include "src/agent/tools/mcp/skills.h"
#include "src/agent/tools/mcp/transport.h"
#include "src/config/config.h"
#include "src/config/environment.h"
#include "src/runner/agent_runner.h"
#include "src/runner/run_scope.h"

namespace tolvo::runner {

using agent::tools::ActionCatalog;

// The connections set-up of an interactive run (GetConnections and the
// actions of its providers); absent when GetConnections failed.
struct RunToolSetup {
  std::vector<proto::Connection> connections;
  ActionCatalog actions;  // visible actions by provider (aggregate_actions)
  std::vector<agent::tools::mcp::McpServerConfig> mcp_servers;  // references resolved
  std::vector<agent::tools::UnavailableMcpServer> unavailable_mcp_servers;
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
  std::vector<agent::tools::UnavailableMcpServer> unavailable;
  std::vector<agent::skills::Skill> skills;  // guide skill, then advertised ones, per server
  // The advertised skills of every server that connected; never null.
  std::shared_ptr<const agent::tools::mcp::skills::McpSkillSources> skill_sources =
      std::make_shared<const agent::tools::mcp::skills::McpSkillSources>();
};

// The skill sources of a run (load_run_skills keeps the order and the logs).
struct SkillSeams {
  // The skills of the given folders, the first of a name winning.
  std::function<std::vector<agent::skills::Skill>(const std::vector<std::filesystem::path>& dirs)> load_skill_dirs;
  // Drops skills whose scripts this host (its environment) cannot run.
  std::function<std::vector<agent::skills::Skill>(std::vector<agent::skills::Skill>, const config::Environment&)>
      retain_runnable;
  // A built-in skill by name ("__internal_browser_use", "__internal_computer_use",
  // "__internal_canvas", "__internal_flows", "__internal_chrome_use").
  std::function<std::optional<agent::skills::Skill>(std::string_view name)> builtin;
  // Whether the desktop application's browser host can be found now.
  std::function<bool(const config::Settings& host)> browser_host_present;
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

  // MCP servers: connects every configuration at once on `ex` (the
  // runtime's executor: remote connections outlive the run in the
  // connection cache) with the host's settings; the result lists the usable
  // servers, those left out by connecting (not the set-up's), and the
  // servers' skills. Empty hook: no server.
  std::function<boost::asio::awaitable<ExternalMcp>(boost::asio::any_io_executor ex,
                                                    std::vector<agent::tools::mcp::McpServerConfig> servers,
                                                    config::Settings host)>
      connect_external_mcp;

  SkillSeams skills;

  // The tool table: each row's rule decides whether a run gets its tool and
  // its maker binds the run's values (src/agent/tools/table.h). Empty: the
  // run gets only the agent build's own tools.
  std::vector<agent::tools::ToolRow> tools;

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
