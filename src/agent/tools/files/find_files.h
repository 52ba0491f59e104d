// The `find_files` tool: the sorted paths (relative to the session root,
// control characters escaped) of files below it whose name matches an RE2
// pattern, at most 200. The walk honours ignore
// files and skips the `node_modules` and `target` folders; no file is opened.
// Patterns over search::kMaxPatternBytes are refused.
//
// Registered as Gated<ScopedFindFilesTool> (shared access); the walk runs
// on a blocking thread. Const; any task.
#ifndef TOLVO_SRC_AGENT_TOOLS_FILES_FIND_FILES_H_
#define TOLVO_SRC_AGENT_TOOLS_FILES_FIND_FILES_H_

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "src/agent/tools/scoped_path.h"
#include "src/agent/tools/tool_error.h"
#include "src/paths/paths.h"

namespace tolvo::agent::tools::files {

struct FindFilesArgs {
  std::string pattern;
  std::optional<std::string> path;
};

namespace find_files {

inline constexpr size_t kMaxFiles = 200;

// The walk proper; always answers with a text (ending with a note of what
// could not be read). Paths are shown as `shown` gives them (relative to the
// root). Ends early once `stop` is set. Blocking.
std::string find_files_blocking(std::shared_ptr<const re2::RE2> re, std::string dir, ShownDir shown,
                                std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace find_files

class ScopedFindFilesTool {
 public:
  static constexpr std::string_view kName = "find_files";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  static constexpr bool kShared = true;  // calls take the gate shared
  using Args = FindFilesArgs;

  ScopedFindFilesTool(std::filesystem::path root, paths::UserDirs dirs) : root_(std::move(root)), dirs_(std::move(dirs)) {}

  static Result<Args> parse_args(const json::Json& record);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  std::filesystem::path root_;
  paths::UserDirs dirs_;  // the host folders path arguments are scoped against
};

}  // namespace tolvo::agent::tools::files

#endif  // TOLVO_SRC_AGENT_TOOLS_FILES_FIND_FILES_H_
