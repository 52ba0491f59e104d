// The `websearch` tool: searches the web through the workspace manager's
// WebSearch method and prints the results as a numbered plain-text list.
// The count and category go to the service unchanged; its rules apply.
//
// Built once per run (ordinary runs and read-only subagent runs) and
// registered as Gated<WebSearchTool>, shared access. Const; any task.
#ifndef TOLVO_SRC_AGENT_TOOLS_WEB_WEBSEARCH_H_
#define TOLVO_SRC_AGENT_TOOLS_WEB_WEBSEARCH_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "src/agent/tool_media/vision_expand.h"
#include "src/agent/tools/tool_error.h"
#include "proto/proto.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::web {

struct WebSearchArgs {
  std::string query;
  std::optional<int32_t> num_results;
  std::optional<std::string> category;
};

// "No results found." for none; otherwise "{n}. {title}\n   {url}" and
// "\n   {snippet}" when the snippet is not empty, entries joined by an empty
// line, no trailing line feed; past `limit` bytes cut with the truncation
// marker (CutText).
std::string render_websearch(const proto::WebSearchResponse& results, size_t limit = tool_media::kFreshTextLimit);

class WebSearchTool {
 public:
  static constexpr std::string_view kName = "websearch";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  static constexpr bool kShared = true;  // calls take the gate shared
  using Args = WebSearchArgs;

  WebSearchTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id)
      : client_(std::move(client)), session_id_(std::move(session_id)) {}

  static Result<Args> parse_args(const json::Json& record);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  // "query is required" for a blank query (nothing sent); the count and
  // category go out exactly when given; "websearch: {}" on failure.
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::string session_id_;
};

}  // namespace tolvo::agent::tools::web

#endif  // TOLVO_SRC_AGENT_TOOLS_WEB_WEBSEARCH_H_
