// The tool table: each tool a run may be offered is one row in its family's
// folder (its name, where the agent build places it, the rule of which runs
// get it, its maker), and registry/rows.h lists the families' rows. The
// runner fills one RunToolContext per run, asks each row whether the run gets
// its tool and offers what the makers return to the agent build, which places
// the tools in the order the model sees (by the rows' placements) and behind
// the run's gate (whose access rule each tool type declares, see gate.h).
//
//   const RunToolContext& ctx = ...;
//   for (const ToolRow& row : rows)
//     if (row.offered(ctx)) if (ToolFactory f = row.make(ctx)) offer(row, std::move(f));
//
// The rules read only what is known before the run's skills, so the
// built-in skills that come with the tools are chosen by the same rows.
//
// Rows are constant; a maker only binds the run's values into a tool and may
// be called from any run's task. The context's pointers are valid for the
// call; a maker copies what its tool keeps.
#ifndef TOLVO_SRC_AGENT_TOOLS_TABLE_H_
#define TOLVO_SRC_AGENT_TOOLS_TABLE_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "proto/proto.h"
#include "src/agent/skills/skill.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/tool_state.h"
#include "src/config/env.h"
#include "src/sandbox/sandbox.h"
#include "src/session/session.h"
#include "src/paths/paths.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

// What the load_skill and dispatch_subagents rows take beyond the context;
// defined beside those rows (skills/rows.h, src/agent/subagents/rows.h) and
// filled by the runner.
namespace tolvo::agent::tools::skills {
struct SkillParts;
}
namespace tolvo::agent::subagents {
struct ChildRunParts;
}

namespace tolvo::agent::tools {

// A configured tool, wrapped behind the gate it is given.
using ToolFactory = std::function<std::shared_ptr<llm::Tool>(const ToolGate&)>;

// Provider -> its actions, sorted by provider: the integrations' (see
// integrations/actions.h) and those of the run's MCP servers.
using ActionCatalog = std::map<std::string, std::vector<proto::Action>>;

// tools/call of one tool of a connected MCP server: the result text and
// whether the server marked it an error.
using McpCall = std::function<boost::asio::awaitable<Result<std::pair<std::string, bool>>>(std::string name,
                                                                                           json::OrderedJson args)>;

// One usable external MCP server of the run.
struct RunMcpServer {
  std::string name;  // "mcp_" + sanitized name; also its provider in the catalog
  McpCall call;
};

// An MCP server left out of a run: its sanitized name and a phrase for the
// model (the reasons of mcp/external.h, or the workspace manager's).
struct UnavailableMcpServer {
  std::string name;
  std::string reason;
};

// The file-size limit of `read` and `write` when the configuration sets none.
inline constexpr uint64_t kDefaultMaxFileBytes = 1048576;

// What the rows read of one run.
struct RunToolContext {
  // The workspace manager every workspace tool talks to.
  std::shared_ptr<manager::WorkspaceManagerClient> client;

  // The run's kind.
  bool interactive = false;  // not a flow or slack_guest run
  bool slack = false;        // a Slack run
  bool schedule = false;     // a scheduled run
  std::string session_kind;  // as the session gives it ("" for none)

  // The turn and its session.
  std::string session_id;
  std::string assistant_message_id;
  std::string user_message_id;  // empty when the turn has none
  std::string user_id;
  std::optional<std::string> project_id;  // as the session has it, maybe blank
  bool onboarding = false;                // the session onboards its project
  // What tells whether the session asks for the browser extension: its
  // client kind, the turn's prompt and the session's history (null: none;
  // valid while the turn runs).
  std::optional<std::string> client_kind;
  std::string prompt;
  const std::vector<session::SessionMessage>* history = nullptr;

  // Where the run works.
  std::filesystem::path root;        // the working root
  std::filesystem::path state_root;  // pause checkpoints and caches: the workspace root
  paths::UserDirs dirs;              // the host's folders tool paths are scoped against
  std::optional<sandbox::Sandbox> sandbox;
  bool is_git_project = false;
  bool canvas_enabled = false;     // the canvas feature is on for this host
  bool subagents_enabled = false;  // the configuration lets runs dispatch subagents
  // How long a paused tool call waits for its decision.
  config::env::Seconds tool_call_wait_timeout{86400};

  // The file and shell tools' settings, which the agent build sets from its
  // configuration: the windows `read` let through (shared by copies), the
  // size limit of `read` and `write`, a foreground command's limit when the
  // call gives none.
  ToolState file_state{/*dedupe_reads=*/false};
  uint64_t max_file_bytes = kDefaultMaxFileBytes;
  uint64_t bash_default_timeout_secs = 60;

  // Integrations. `setup_actions` is null when the run used no connections
  // set-up; `catalog` (never null) adds one provider per usable MCP server.
  std::vector<proto::Connection> connections;
  std::shared_ptr<const ActionCatalog> setup_actions;
  std::shared_ptr<const ActionCatalog> catalog = std::make_shared<const ActionCatalog>();
  std::vector<RunMcpServer> mcp_servers;             // configuration order
  std::vector<std::string> mcp_server_names;         // sanitized, without "mcp_"
  std::vector<UnavailableMcpServer> setup_left_out;  // those the set-up left out
  std::vector<UnavailableMcpServer> left_out;        // every server left out, the set-up's among them

  // Null until the skills and the model of the run are known.
  const skills::SkillParts* skills = nullptr;
  const subagents::ChildRunParts* children = nullptr;

  bool has_project() const { return project_id && !project_id->empty(); }
};

// The sections of a full run's tool order, in that order.
enum class Section {
  kSkills,      // after search_skills, in place of the built-in load_skill
  kCatalog,     // before the file tools
  kFiles,       // the file and shell tools, which the agent build makes itself over its root and sandbox
  kProposals,   // after the file tools and todo
  kRun,         // after the proposals, before the browser and computer surfaces
  kUnfiltered,  // last, after the vision, file-access and allow-list filters
  kOnboarding,  // only in the onboarding set, which offering it selects
};

// The subagent children a tool goes to (Placement::children).
inline constexpr unsigned kReadingChildren = 1u << 0;  // those of the read-only roles
inline constexpr unsigned kWritingChildren = 1u << 1;  // those that change files

// Where the agent build places a tool and which run modes keep it. Tools of
// one section are ordered by `order` (no two alike).
struct Placement {
  Section section;
  int order = 0;
  int onboarding_rank = 0;       // place in the onboarding set; 0: not in it
  bool file_tools_only = false;  // kept when a run has only the file tools
  bool slack = true;             // kept in Slack runs
  bool writes = false;           // dropped when the run may not write the project
  bool runs_commands = false;    // kept in a read-only run only under the jail; dropped for uploads only
  unsigned children = 0;         // the subagent children that get it (kReadingChildren, kWritingChildren)
  bool clearable = false;        // its old results may be cleared near the context window
};

// One tool of the table. `place` is where the build puts it; `offered` is the
// rule of which runs get it; `make` binds the run's values (an empty factory
// leaves the tool out); `skill`, when set, is the built-in skill that comes
// with the tool to every run that is offered it.
struct ToolRow {
  std::string_view name;
  Placement place;
  bool (*offered)(const RunToolContext&);
  ToolFactory (*make)(const RunToolContext&);
  agent::skills::Skill (*skill)();
};

// The factory of Gated<T> over one copy of `tool`.
template <class T>
ToolFactory gated(T tool) {
  return [tool = std::move(tool)](const ToolGate& gate) -> std::shared_ptr<llm::Tool> {
    return std::make_shared<Gated<T>>(tool, gate);
  };
}

// Whether the agent build makes the tool of `row` itself rather than take it
// offered: the file and shell tools.
inline bool made_by_build(const ToolRow& row) { return row.place.section == Section::kFiles; }

// Rules that several rows share.
inline bool every_run(const RunToolContext&) { return true; }
inline bool interactive_runs(const RunToolContext& c) { return c.interactive; }

}  // namespace tolvo::agent::tools

#endif  // TOLVO_SRC_AGENT_TOOLS_TABLE_H_
