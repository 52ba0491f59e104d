// The `write` tool: creates one new file below the session root with the
// content the model gives, creating missing parent directories. Anything
// already at the path is refused; the model is pointed to `edit`.
//
// The content goes to a temporary file beside the path, which takes the
// path's name only where nothing has it: a file that appears after the
// existence check (a background command) is refused rather than replaced,
// and a write that fails or is cut short leaves no file. Content above the
// byte limit is refused before any folder is made.
//
// Registered as Gated<WriteTool> (exclusive access). Const; any task.
#ifndef TOLVO_SRC_AGENT_TOOLS_FILES_WRITE_H_
#define TOLVO_SRC_AGENT_TOOLS_FILES_WRITE_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "src/agent/tools/tool_error.h"
#include "src/agent/tools/tool_state.h"
#include "src/paths/paths.h"

namespace tolvo::agent::tools::files {

struct WriteArgs {
  std::string path;
  std::string content;
};

class WriteTool {
 public:
  static constexpr std::string_view kName = "write";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  using Args = WriteArgs;

  WriteTool(std::filesystem::path root, paths::UserDirs dirs, ToolState state, uint64_t max_bytes)
      : root_(std::move(root)), dirs_(std::move(dirs)), state_(std::move(state)), max_bytes_(max_bytes) {}

  static Result<Args> parse_args(const json::Json& record);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

  // Tests only: runs on the blocking thread after the existence check and
  // the directories, right before the file is created.
  std::function<void(const std::filesystem::path&)> before_create_for_testing;

 private:
  std::filesystem::path root_;
  paths::UserDirs dirs_;  // the host folders path arguments are scoped against
  ToolState state_;
  uint64_t max_bytes_;
};

}  // namespace tolvo::agent::tools::files

#endif  // TOLVO_SRC_AGENT_TOOLS_FILES_WRITE_H_
