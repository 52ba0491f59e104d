// The `grep` tool: the lines of files below the session root that match an
// RE2 pattern, with optional context lines, as one text for the model; files
// are named relative to the root, control characters escaped. The
// walk honours ignore files and skips binary files, files over 10 MiB and
// the `node_modules` and `target` folders; at most 200 lines are listed, and
// context past 200 lines is cut to 200. Patterns over search::kMaxPatternBytes
// are refused.
//
// Registered as Gated<ScopedGrepTool> (shared access). The search runs on a
// blocking thread and owns what it uses. Const; any task.
#ifndef TOLVO_SRC_AGENT_TOOLS_FILES_GREP_H_
#define TOLVO_SRC_AGENT_TOOLS_FILES_GREP_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "lib/ignore/glob_filter.h"
#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "src/agent/tools/scoped_path.h"
#include "src/agent/tools/tool_error.h"
#include "src/paths/paths.h"

namespace tolvo::agent::tools::files {

struct GrepArgs {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<std::string> include;
  std::optional<uint64_t> context_lines;
};

namespace grep {

inline constexpr size_t kMaxResults = 200;
inline constexpr uint64_t kMaxFileBytes = 10485760;
inline constexpr size_t kBinaryProbe = 8192;
inline constexpr size_t kMaxLineBytes = 500;
// Context beyond the result cap could never be shown.
inline constexpr uint64_t kMaxContextLines = kMaxResults;

// The search proper: every problem with one entry skips it (the answer
// ends with a note of what could not be read), so it always answers with a
// text. Paths are shown as `shown` gives them (relative to the root). Ends
// early, between files and lines, once `stop` is set. Blocking.
std::string grep_blocking(std::shared_ptr<const re2::RE2> re, std::string dir, ShownDir shown,
                          std::optional<ignore::GlobFilter> filter, uint64_t context,
                          std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace grep

class ScopedGrepTool {
 public:
  static constexpr std::string_view kName = "grep";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  static constexpr bool kShared = true;  // calls take the gate shared
  using Args = GrepArgs;

  ScopedGrepTool(std::filesystem::path root, paths::UserDirs dirs) : root_(std::move(root)), dirs_(std::move(dirs)) {}

  static Result<Args> parse_args(const json::Json& record);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  std::filesystem::path root_;
  paths::UserDirs dirs_;  // the host folders path arguments are scoped against
};

}  // namespace tolvo::agent::tools::files

#endif  // TOLVO_SRC_AGENT_TOOLS_FILES_GREP_H_
