// The `generate_image` tool: makes an image from a text prompt through the
// workspace manager's GenerateImage method, stages the decoded bytes as a new
// PNG-named file under `.tolvo/generated/` in the run's working root, and
// answers with a hybrid tool output: a text for the model and one image part
// naming the staged file. The file is not added to the project.
//
// Built once per ordinary run and registered as Gated<GenerateImageTool>,
// exclusive access. Const; any task. The file is created below the root
// through paths::beneath, so a link in the tree cannot carry the write
// outside it.
#ifndef TOLVO_SRC_AGENT_TOOLS_WEB_GENERATE_IMAGE_H_
#define TOLVO_SRC_AGENT_TOOLS_WEB_GENERATE_IMAGE_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::web {

struct GenerateImageArgs {
  std::string prompt;
  std::optional<std::string> path;  // accepted and ignored
  std::optional<std::string> size;
};

namespace generate_image {

// ".tolvo/generated/{uuid}.png", a new name on every call.
std::string staged_name();

// `path` trimmed when its last component has a real extension (a last dot
// that is neither its first nor its last character); otherwise with ".jpg",
// ".gif", ".webp" or ".png" added by `mime_type` (trimmed, ASCII lower-cased).
// A blank path gives a fresh staged name.
std::string ensure_extension(std::string_view path, std::string_view mime_type);

// The output document as compact JSON: {"response": text, "parts": [{"type":
// "image", "path": display_path, "mimeType": mime_type}]}.
std::string build_generate_image_output(std::string_view model, std::string_view display_path, uint64_t bytes,
                                        std::string_view mime_type, std::string_view media_key);

}  // namespace generate_image

class GenerateImageTool {
 public:
  static constexpr std::string_view kName = "generate_image";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  using Args = GenerateImageArgs;

  GenerateImageTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
                    std::string assistant_message_id, std::filesystem::path root)
      : client_(std::move(client)),
        session_id_(std::move(session_id)),
        assistant_message_id_(std::move(assistant_message_id)),
        root_(std::move(root)) {}

  static Result<Args> parse_args(const json::Json& record);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  // One image: request, decode, stage, answer. Failures are Msg texts
  // ("prompt is required", "generate_image: ...") or Io for the file.
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::string session_id_;
  std::string assistant_message_id_;
  std::filesystem::path root_;
};

}  // namespace tolvo::agent::tools::web

#endif  // TOLVO_SRC_AGENT_TOOLS_WEB_GENERATE_IMAGE_H_
