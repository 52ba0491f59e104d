// The `canvas` tool: the agent builds, reads and lists canvases (mini-apps
// the workspace manager compiles and stores). `get` checks a canvas out into
// a fresh scratch folder (canvas_workspace.h), `create` and `update` publish
// a scratch folder with SaveCanvas (deletions included; an update carries its
// checkout version, so a save after someone else's is refused), `list` lists
// the project's canvases and `probe` lists the manager-side MCP tools or runs
// one read tool once.
//
// The tool never pauses: every 0x01 byte of its results and errors (texts
// that the manager, MCP servers and other users wrote) becomes U+FFFD, so no
// outside text can read as the pause marker.
//
// One CanvasTool per run, registered as Gated<CanvasTool> (exclusive); const
// and shared by the run's calls. Folder work runs on the blocking pool.
#ifndef TOLVO_SRC_AGENT_TOOLS_CANVAS_CANVAS_H_
#define TOLVO_SRC_AGENT_TOOLS_CANVAS_CANVAS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "proto/proto.h"
#include "src/agent/skills/file.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::canvas {

// The arguments of one `canvas` call. JSON null counts as absent.
struct CanvasArgs {
  std::string action;
  std::optional<std::string> canvas_id;  // also read from `artifact_id`
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<json::OrderedJson> files;  // refused by create and update
  std::optional<std::string> source_dir;
  std::optional<std::vector<std::string>> delete_files;
  std::optional<std::string> entry;
  std::optional<json::OrderedJson> manifest;
  std::optional<std::string> change_summary;
  std::optional<std::string> visibility;
  std::optional<std::int32_t> base_version;
  std::optional<std::string> provider;
  std::optional<std::string> tool;
  std::optional<json::OrderedJson> arguments;
};


// The model-facing text of a failed canvas call of `operation` ("get",
// "list", "create", "update", "probe"), chosen by the gRPC status code only;
// logs the error.
ToolError service_error(std::string_view operation, const Error& error);
// Codes 3, 5, 8 and 9 pass the status message through; else service_error.
ToolError probe_error(const Error& error);
// The reply of a save: the saved summary, or the problems of a refused save.
std::string format_save_result(std::string_view operation, const proto::CanvasToolResult& result);
// The manifest as SaveCanvas takes it: empty, or an object's compact JSON.
ToolResult<std::string> manifest_json(const std::optional<json::OrderedJson>& manifest);
// The probe listing: a header and one line per tool, or the none text.
std::string format_mcp_tools(const google::protobuf::RepeatedPtrField<proto::McpToolInfo>& tools);
// `text` cut to its first `limit` characters plus "… (truncated)" when longer.
std::string truncate_chars(std::string_view text, size_t limit);
// Trimmed, without leading "./" and trailing "/".
std::string normalize_source_dir(std::string_view text);
// The trimmed text; empty when absent.
std::string trimmed(const std::optional<std::string>& text);

// The built-in skill `__internal_canvas` (parsed once per process), and the
// embedded document it is parsed from.
agent::skills::Skill canvas_skill();
std::string_view skill_markdown();


class CanvasTool {
 public:
  static constexpr std::string_view kName = "canvas";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  using Args = CanvasArgs;
  // The record's fields in declaration order (their positions when the
  // arguments come as an array).
  static constexpr std::array<std::string_view, 16> kFields{
      "action",  "canvas_id", "name",           "description", "icon",         "files",
      "source_dir", "delete_files", "entry",     "manifest",    "change_summary", "visibility",
      "base_version", "provider", "tool",        "arguments"};

  // `root`: the run's working root; `project_id`: none outside a project.
  CanvasTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::filesystem::path root,
             std::string user_id, std::string session_id, std::optional<std::string> project_id);

  static Result<Args> parse_text(std::string_view arguments);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  boost::asio::awaitable<ToolResult<std::string>> dispatch(Args args) const;
  boost::asio::awaitable<ToolResult<std::string>> get(const Args& args) const;
  boost::asio::awaitable<ToolResult<std::string>> list() const;
  boost::asio::awaitable<ToolResult<std::string>> probe(const Args& args) const;
  boost::asio::awaitable<ToolResult<std::string>> save(std::string_view operation, const Args& args) const;

  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::filesystem::path root_;
  std::string user_id_;
  std::string session_id_;
  std::string project_id_;  // empty when none
};

}  // namespace tolvo::agent::tools::canvas

#endif  // TOLVO_SRC_AGENT_TOOLS_CANVAS_CANVAS_H_
