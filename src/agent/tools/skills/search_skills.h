// The `search_skills` tool: ranks the local catalog index (written at run
// start) against the model's query and answers with slugs and short
// descriptions for `load_skill`. It never calls the workspace manager.
//
// Registered as Gated<SearchSkillsTool> (shared access); the search runs on
// the blocking pool. Const; any task.
#ifndef TOLVO_SRC_AGENT_TOOLS_SKILLS_SEARCH_SKILLS_H_
#define TOLVO_SRC_AGENT_TOOLS_SKILLS_SEARCH_SKILLS_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::agent::tools::skills {

struct SearchSkillsArgs {
  std::string query;
  std::optional<std::int64_t> limit;
};

class SearchSkillsTool {
 public:
  static constexpr std::string_view kName = "search_skills";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  static constexpr bool kShared = true;  // calls take the gate shared
  static constexpr std::int64_t kDefaultLimit = 8;
  using Args = SearchSkillsArgs;

  explicit SearchSkillsTool(std::filesystem::path index) : index_(std::move(index)) {}

  static Result<Args> parse_args(const json::Json& record);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  std::filesystem::path index_;
};

}  // namespace tolvo::agent::tools::skills

#endif  // TOLVO_SRC_AGENT_TOOLS_SKILLS_SEARCH_SKILLS_H_
