// The `load_skill` tool: with a name it delivers a skill's body in the
// loaded-skill envelope, once per session; with a path it returns lines of
// one file of the skill's folder; with a path under "scripts" and `args` it
// runs that script jailed (skill_files.h). Names are skills of the run or
// catalog slugs (category/name) whose folders live in the catalog cache.
//
// With persistence, each delivered body is recorded as a "skill" row of the
// conversation by a detached task that owns copies of what it sends; the
// call never waits for it.
//
// Registered as Gated<LoadSkillTool> (exclusive). A built tool is const;
// `loaded` is shared with the run start and guarded by its own lock, held
// for one lookup or insertion only. Any task.
#ifndef TOLVO_SRC_AGENT_TOOLS_SKILLS_LOAD_SKILL_H_
#define TOLVO_SRC_AGENT_TOOLS_SKILLS_LOAD_SKILL_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "lib/runtime/clock.h"
#include "src/agent/skills/skill.h"
#include "src/agent/tools/mcp/skills.h"
#include "src/agent/tools/skills/skill_files.h"
#include "src/agent/tools/tool_error.h"
#include "src/sandbox/sandbox.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::skills {

struct LoadSkillArgs {
  std::string name;
  std::optional<std::string> path;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> limit;
  std::optional<std::vector<std::string>> args;
};

// The names whose bodies a session already holds; only grows. Shared by a
// run's start (which fills it from the session's skill markers), its
// load_skill tool and its end (which reads what the run added).
class LoadedSkills {
 public:
  LoadedSkills() = default;
  explicit LoadedSkills(const std::set<std::string>& names) : names_(names.begin(), names.end()) {}

  bool contains(std::string_view name) const;
  void insert(std::string name);
  // The names now, in byte order.
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> names_;
};

struct SkillPersistence {
  std::shared_ptr<manager::WorkspaceManagerClient> client;
  std::string session_id;
  std::string assistant_message_id;
};

using SharedSkills = std::shared_ptr<const std::vector<agent::skills::Skill>>;

class LoadSkillTool {
 public:
  static constexpr std::string_view kName = "load_skill";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  using Args = LoadSkillArgs;

  // Over `skills`, with a private empty loaded set, no persistence, no
  // catalog cache and an unjailed sandbox with the default shell.
  static LoadSkillTool create(SharedSkills skills);
  // The same, downloading catalog skills through `client` (cache::ensure_skill).
  static LoadSkillTool with_client(SharedSkills skills, std::shared_ptr<manager::WorkspaceManagerClient> client);
  // Over `skills` and the caller's `loaded` set; bodies are recorded under
  // the session's assistant message.
  static LoadSkillTool with_persistence(SharedSkills skills, std::shared_ptr<LoadedSkills> loaded,
                                        std::shared_ptr<manager::WorkspaceManagerClient> client,
                                        std::string session_id, std::string assistant_message_id);
  // The versions the catalog listed for this run (empty: any valid slug).
  LoadSkillTool with_catalog_versions(std::unordered_map<std::string, std::string> versions) &&;
  // Replaces each id that is given.
  LoadSkillTool with_project_context(std::optional<std::string> project_id,
                                     std::optional<std::string> session_id) &&;

  static Result<Args> parse_args(const json::Json& record);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

  // Set by the caller on the built tool.
  sandbox::Sandbox sandbox;
  std::optional<std::filesystem::path> builtin_skills_dir;  // the catalog cache root
  std::shared_ptr<runtime::Clock> clock = runtime::shared_real_clock();  // script and setup limits
  std::shared_ptr<const mcp::skills::McpSkillSources> mcp_skills;         // none: no MCP skills

  const std::shared_ptr<LoadedSkills>& loaded() const { return loaded_; }

 private:
  LoadSkillTool() = default;

  boost::asio::awaitable<ToolResult<std::string>> load_body(const std::string& name) const;
  boost::asio::awaitable<ToolResult<std::filesystem::path>> resolve_skill_root(const std::string& name) const;
  ToolError unknown_skill_error(std::string_view name) const;
  load_skill::ScriptRun script_run() const;

  std::optional<SkillPersistence> persistence_;
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::optional<std::string> project_id_;
  std::optional<std::string> session_id_;
  SharedSkills skills_;
  std::shared_ptr<LoadedSkills> loaded_;
  std::unordered_map<std::string, std::string> catalog_versions_;
};

}  // namespace tolvo::agent::tools::skills

#endif  // TOLVO_SRC_AGENT_TOOLS_SKILLS_LOAD_SKILL_H_
