// The `git_project` tool: a read-only view of a git-backed project's hosting
// side (projects, repository, branches, pull requests and their files,
// commits, checks, reviews and comments, ref comparisons). The tool holds no
// credentials: it sends the action, the project id and a small parameters
// object to the workspace manager's GitHubQuery and returns the JSON result,
// pretty-printed with its key order kept.
//
// Registered as Gated<GitProjectTool> (exclusive access) when the agent build
// gives it a client. Const; any task. git_project_skill() parses the built-in
// skill once per process (thread-safe) and aborts the process if it does not parse.
#ifndef TOLVO_SRC_AGENT_TOOLS_WEB_GIT_PROJECT_H_
#define TOLVO_SRC_AGENT_TOOLS_WEB_GIT_PROJECT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "src/agent/skills/skill.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::web {

struct GitProjectArgs {
  std::string action;
  std::optional<std::string> project_id;
  std::optional<std::int64_t> number;
  std::optional<std::string> state;
  std::optional<std::string> ref_name;
  std::optional<std::string> base;
  std::optional<std::string> head;
};

namespace git_project {

// The parameters object, compact: "number", "state", "ref", "base", "head" in
// that order, each only when given (texts trimmed, blank ones left out).
std::string params_json(const GitProjectArgs& args);

// `result_json` pretty-printed (two blanks per level, key order kept), or
// unchanged when it is not JSON.
std::string pretty_result(std::string_view result_json);

// The embedded SKILL.md text.
std::string_view skill_markdown();

}  // namespace git_project

// The built-in skill "__internal_git_project" at "internal://git_project".
agent::skills::Skill git_project_skill();

class GitProjectTool {
 public:
  static constexpr std::string_view kName = "git_project";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  using Args = GitProjectArgs;

  GitProjectTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string project_id)
      : client_(std::move(client)), project_id_(std::move(project_id)) {}

  static Result<Args> parse_args(const json::Json& record);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::string project_id_;
};

}  // namespace tolvo::agent::tools::web

#endif  // TOLVO_SRC_AGENT_TOOLS_WEB_GIT_PROJECT_H_
