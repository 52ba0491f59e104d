// The `list_dir` tool: one line per entry of one directory below the session
// root (kind, name, size of a regular file; subdirectories show how many
// entries they hold), directories and links first, then by name. One level
// deep; ignore files and the `node_modules` and `target` folders apply.
// Control characters in names are escaped, so a name cannot forge a row.
// At most kMaxEntries entries (kMaxListingBytes) are shown, and the rest counted.
//
// Registered as Gated<ScopedListDirTool> (shared access); the listing runs
// on a blocking thread. Const; any task.
#ifndef TOLVO_SRC_AGENT_TOOLS_FILES_LIST_DIR_H_
#define TOLVO_SRC_AGENT_TOOLS_FILES_LIST_DIR_H_

#include <cstddef>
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
#include "src/paths/paths.h"

namespace tolvo::agent::tools::files {

struct ListDirArgs {
  std::optional<std::string> path;
};

namespace list_dir {

// Entries shown in one listing (the first ones in listing order), and the
// bytes of their lines, within the cut of every tool result; the rest are
// counted in a closing line.
inline constexpr size_t kMaxEntries = 500;
inline constexpr size_t kMaxListingBytes = 60000;
// Names are padded to the longest one up to this many bytes.
inline constexpr size_t kMaxPadWidth = 60;

// "{n} B" below 1024, else KB, MB or GB with one decimal digit.
std::string human_size(uint64_t bytes);

// Entries that reading `dir` yields (all of them, not recursive); 0 when it
// cannot be opened, the count so far when reading fails midway. Blocking.
size_t count_dir_entries(const std::filesystem::path& dir);

}  // namespace list_dir

class ScopedListDirTool {
 public:
  static constexpr std::string_view kName = "list_dir";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  static constexpr bool kShared = true;  // calls take the gate shared
  using Args = ListDirArgs;

  ScopedListDirTool(std::filesystem::path root, paths::UserDirs dirs) : root_(std::move(root)), dirs_(std::move(dirs)) {}

  static Result<Args> parse_args(const json::Json& record);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  std::filesystem::path root_;
  paths::UserDirs dirs_;  // the host folders path arguments are scoped against
};

}  // namespace tolvo::agent::tools::files

#endif  // TOLVO_SRC_AGENT_TOOLS_FILES_LIST_DIR_H_
