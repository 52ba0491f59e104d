// The `edit` tool: changes an existing text file through SEARCH/REPLACE
// blocks. Every block is located in the file as it was read (exactly, after
// whitespace normalisation, or by a fuzzy window search) before anything
// changes; any block that cannot be located in exactly one place fails the
// call and the file is untouched. Then all replacements are made and the
// file is replaced whole (rewrite.h): a failed write leaves it as it was.
// A file above kMaxFileBytes is refused before it is read.
//
// Registered as Gated<ScopedEditTool> (exclusive access). Const; any task.
#ifndef TOLVO_SRC_AGENT_TOOLS_FILES_EDIT_H_
#define TOLVO_SRC_AGENT_TOOLS_FILES_EDIT_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "src/agent/tools/tool_error.h"
#include "src/agent/tools/tool_state.h"
#include "src/paths/paths.h"

namespace tolvo::agent::tools::files {

struct EditArgs {
  std::string path;
  std::optional<std::string> block;
};

namespace edit {

// The largest file edited: the matching keeps several copies of the text and
// an offset per byte.
inline constexpr uint64_t kMaxFileBytes = uint64_t{4} << 20;

struct EditBlock {
  std::string search;   // never empty; lines joined by "\n"
  std::string replace;  // may be empty
};

struct ResolvedSim {
  size_t start = 0;
  size_t end = 0;
  std::string replacement;
  std::string note;  // empty for an exact match
};

// The blocks of `text` in order, or the failure text for the model.
Result<std::vector<EditBlock>> parse_blocks(std::string_view text);

}  // namespace edit

class ScopedEditTool {
 public:
  static constexpr std::string_view kName = "edit";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  using Args = EditArgs;

  ScopedEditTool(std::filesystem::path root, paths::UserDirs dirs, ToolState state)
      : root_(std::move(root)), dirs_(std::move(dirs)), state_(std::move(state)) {}

  static Result<Args> parse_args(const json::Json& record);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  std::filesystem::path root_;
  paths::UserDirs dirs_;  // the host folders path arguments are scoped against
  ToolState state_;
};

}  // namespace tolvo::agent::tools::files

#endif  // TOLVO_SRC_AGENT_TOOLS_FILES_EDIT_H_
