/*
 * Turns a regular expression and an optional directory into a sorted list of files whose names
 * match. The coroutine compiles the pattern and resolves the directory first, so bad arguments
 * fail before a walk starts, then moves its inputs into a closure that runs on a blocking thread.
 * That closure walks the tree, collects displayable paths up to a cap and builds the answer text,
 * while a shared stop flag lets it end early.
 */
#include "src/agent/tools/files/find_files.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/ignore/walk.h"
#include "src/agent/tools/blocking.h"
#include "src/agent/tools/files/descriptions.h"
#include "src/agent/tools/files/search.h"
#include "src/agent/tools/scoped_path.h"

namespace tolvo::agent::tools::files {
namespace {

constexpr const char* kInvalidPattern = "Invalid regex: {}";
constexpr const char* kTaskFailed = "find_files: {}";
constexpr const char* kNoFiles = "No files found matching the pattern.";
constexpr const char* kFound = "{} files found:\n{}";
constexpr const char* kStopped = "\n\nStopped at {} files; there may be more. Narrow the pattern or path.";

}  // namespace

namespace find_files {

std::string find_files_blocking(std::shared_ptr<const re2::RE2> re, std::string dir, ShownDir shown,
                                std::shared_ptr<const std::atomic<bool>> stop) {
  std::vector<std::string> found;
  search::Unread unread;
  ignore::Walk walk = ignore::gitignore_walker(dir, std::nullopt);
  for (bool first = true; std::optional<ignore::WalkItem> item = walk.next(); first = false) {
    // Relaxed order is enough, since the flag guards no other data; what was found so far still
    // goes into the answer.
    if (stop->load(std::memory_order_relaxed)) break;
    if (!*item) {
      if (!first) unread.add(item->error(), dir, shown);  // a missing start is no match, not a failure
      continue;
    }
    const ignore::Entry& entry = **item;
    if (entry.type != ignore::FileType::kRegular) continue;
    const std::string_view name = entry.file_name();
    // Only the last path component is matched, so a pattern such as `dir_apple/` finds nothing. A
    // name that is not valid UTF-8 is matched through a lossy copy.
    const bool matched = utf8::is_valid(name) ? re2::RE2::PartialMatch(name, *re)
                                              : re2::RE2::PartialMatch(utf8::lossy(name), *re);
    if (!matched) continue;
    // The entry's path is relative to `dir`, and `shown` turns it into one relative to the root:
    // from `t`, `apple.txt` becomes `t/apple.txt`.
    found.push_back(shown.entry(entry.relative_path()));
    if (found.size() >= kMaxFiles) break;
  }
  if (found.empty()) return kNoFiles + unread.note();
  // Sorting after the cap orders the files the walk met first; it does not pick the alphabetically
  // first 200.
  std::sort(found.begin(), found.end());
  std::string joined;
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += found[i];
  }
  std::string answer = fmt::format(kFound, found.size(), joined);
  // Reaching the cap ends the walk, so exactly 200 matches also get this notice.
  if (found.size() >= kMaxFiles) answer += fmt::format(kStopped, kMaxFiles);
  return answer + unread.note();
}

}  // namespace find_files

Result<FindFilesArgs> ScopedFindFilesTool::parse_args(const json::Json& record) {
  Result<std::string> pattern = json::required_string(record, "pattern");
  if (!pattern) return std::unexpected(pattern.error());
  Result<std::optional<std::string>> path = json::optional_string(record, "path");
  if (!path) return std::unexpected(path.error());
  return FindFilesArgs{std::move(*pattern), std::move(*path)};
}

std::string_view ScopedFindFilesTool::description() const { return kFindFilesDescription; }

nlohmann::ordered_json ScopedFindFilesTool::parameters() const {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["type"] = "object";
  p["properties"]["pattern"] = {{"type", "string"}, {"description", "Regex pattern to match file names against"}};
  p["properties"]["path"] = {{"type", "string"},
                             {"description", "Directory to search in (defaults to current working directory)"}};
  p["required"] = {"pattern"};
  return p;
}

boost::asio::awaitable<ToolResult<std::string>> ScopedFindFilesTool::call(const llm::ToolContext&,
                                                                          FindFilesArgs args) const {
  ToolResult<std::shared_ptr<const re2::RE2>> re = search::compile_pattern(args.pattern, kInvalidPattern);
  if (!re) co_return std::unexpected(std::move(re.error()));
  std::filesystem::path dir = root_;
  if (args.path) {
    ToolResult<std::filesystem::path> scoped = scoped_tool_path(root_, *args.path, dirs_);
    if (!scoped) co_return std::unexpected(std::move(scoped.error()));
    dir = std::move(*scoped);
  }
  // Stays in the coroutine frame, while the closure shares ownership of the flag and can still
  // read it once this frame is gone.
  search::StopFlag stop;
  // Owns what it needs and refers to nothing in the tool; mutable because it moves its captures
  // out, so it can run only once.
  auto work = [re = std::move(*re), dir_text = dir.native(), shown = shown_dir(root_, dir),
               stop = stop.flag()]() mutable {
    return find_files::find_files_blocking(std::move(re), std::move(dir_text), std::move(shown), std::move(stop));
  };
  std::expected<std::string, std::string> answer = co_await run_blocking_or_text(std::move(work));
  if (!answer) co_return std::unexpected(ToolError::msg(fmt::format(kTaskFailed, answer.error())));
  co_return std::move(*answer);
}

}  // namespace tolvo::agent::tools::files
