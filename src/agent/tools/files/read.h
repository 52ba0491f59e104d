// The `read` tool: a window of lines of one text file below the session
// root, under a header naming the file, its line count and the lines shown.
// Images (by name), files over the byte limit and non-UTF-8 files are refused
// with a text telling the model what to do instead.
//
// Registered as Gated<ReadTool> (shared access). Const; any task.
#ifndef TOLVO_SRC_AGENT_TOOLS_FILES_READ_H_
#define TOLVO_SRC_AGENT_TOOLS_FILES_READ_H_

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
#include "src/agent/tools/tool_state.h"
#include "src/paths/paths.h"

namespace tolvo::agent::tools::files {

struct ReadArgs {
  std::string path;
  std::optional<uint64_t> offset;  // first line shown, from 1; 0 counts as 1
  std::optional<uint64_t> limit;   // lines shown; 2000 when absent
};

class ReadTool {
 public:
  static constexpr std::string_view kName = "read";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  static constexpr bool kShared = true;  // calls take the gate shared
  static constexpr uint64_t kDefaultLimit = 2000;
  using Args = ReadArgs;

  ReadTool(std::filesystem::path root, paths::UserDirs dirs, ToolState state, uint64_t max_bytes)
      : root_(std::move(root)), dirs_(std::move(dirs)), state_(std::move(state)), max_bytes_(max_bytes) {}

  static Result<Args> parse_args(const json::Json& record);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  std::filesystem::path root_;
  paths::UserDirs dirs_;  // the host folders path arguments are scoped against
  ToolState state_;
  uint64_t max_bytes_;
};

}  // namespace tolvo::agent::tools::files

#endif  // TOLVO_SRC_AGENT_TOOLS_FILES_READ_H_
