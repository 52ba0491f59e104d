// The `webfetch` tool: reads one web page through the workspace manager's
// WebFetch method. The host never opens the URL itself; it forwards the
// argument unchanged and prints the page's URL, title and Markdown.
//
// Built once per run (ordinary runs and read-only subagent runs) and
// registered as Gated<WebFetchTool>, shared access. Const; any task.
#ifndef TOLVO_SRC_AGENT_TOOLS_WEB_WEBFETCH_H_
#define TOLVO_SRC_AGENT_TOOLS_WEB_WEBFETCH_H_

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

struct WebFetchArgs {
  std::string url;
};

// "URL: {url}\n", "Title: {title}\n" when the title is not empty, "\n", then
// the Markdown unchanged; past `limit` bytes cut with the truncation marker
// (CutText).
std::string render_webfetch(const proto::WebFetchResponse& page, size_t limit = tool_media::kFreshTextLimit);

class WebFetchTool {
 public:
  static constexpr std::string_view kName = "webfetch";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  static constexpr bool kShared = true;  // calls take the gate shared
  using Args = WebFetchArgs;

  WebFetchTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id)
      : client_(std::move(client)), session_id_(std::move(session_id)) {}

  static Result<Args> parse_args(const json::Json& record);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  // "url is required" for a blank url (nothing sent); "webfetch: {}" with the
  // client error's own message.
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::string session_id_;
};

}  // namespace tolvo::agent::tools::web

#endif  // TOLVO_SRC_AGENT_TOOLS_WEB_WEBFETCH_H_
