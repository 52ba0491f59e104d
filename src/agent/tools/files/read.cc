/*
 * Answers a request for part of a text file. parse_args turns the JSON record into arguments, then
 * call scopes the path, records the window in the tool's state, refuses image names, reads the
 * file away from the coroutine, checks its encoding and cuts out the lines. Each step returns its
 * error at once, so their order decides which refusal the model sees when several apply.
 */
#include "src/agent/tools/files/read.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/agent/history/history.h"
#include "src/agent/history/media.h"
#include "src/agent/tools/blocking.h"
#include "src/agent/tools/files/descriptions.h"
#include "src/agent/tools/files/file_read.h"
#include "src/agent/tools/scoped_path.h"
#include "src/agent/tools/files/text_lines.h"
#include "src/paths/scoping.h"

namespace tolvo::agent::tools::files {
namespace {

constexpr const char* kIsImage =
    "File `{}` is an image. When the user attaches it with <<file:…>>, it is already included as a vision input in "
    "the message — look at the image content directly. Do not try to read or decode the binary with tools or "
    "scripts.";
constexpr const char* kNotUtf8 =
    "File `{}` is not valid UTF-8 text and cannot be read as text. If it is an image the user attached, it should "
    "already be available as a vision input — describe it from the message content instead.";
constexpr const char* kPastEnd = "`{}` has {} lines; offset {} is past the end.";
constexpr const char* kHeader = "File: {} ({} lines total, showing lines {}-{})\n\n";
constexpr const char* kBackgroundFailed = "background task failed";

}  // namespace

Result<ReadArgs> ReadTool::parse_args(const json::Json& record) {
  ReadArgs args;
  Result<std::string> path = json::required_string(record, "path");
  if (!path) return std::unexpected(path.error());
  Result<std::optional<uint64_t>> offset = json::optional_u64(record, "offset");
  if (!offset) return std::unexpected(offset.error());
  Result<std::optional<uint64_t>> limit = json::optional_u64(record, "limit");
  if (!limit) return std::unexpected(limit.error());
  args.path = std::move(*path);
  args.offset = *offset;
  args.limit = *limit;
  return args;
}

std::string_view ReadTool::description() const { return kReadDescription; }

nlohmann::ordered_json ReadTool::parameters() const {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["type"] = "object";
  p["properties"]["path"] = {{"type", "string"}, {"description", kPathDescription}};
  p["properties"]["offset"] = {{"type", "integer"}, {"description", "Line number to start from (1-indexed)"}};
  p["properties"]["limit"] = {{"type", "integer"}, {"description", "Maximum number of lines to read"}};
  p["required"] = {"path"};
  return p;
}

boost::asio::awaitable<ToolResult<std::string>> ReadTool::call(const llm::ToolContext&, ReadArgs args) const {
  // The 1-based offset becomes a 0-based index: 10 gives 9, while 0 and an absent offset both give
  // 0.
  const uint64_t start = args.offset && *args.offset > 0 ? *args.offset - 1 : 0;
  const uint64_t count = args.limit.value_or(kDefaultLimit);

  ToolResult<std::filesystem::path> path = scoped_tool_path(root_, args.path, dirs_);
  if (!path) co_return std::unexpected(std::move(path.error()));
  const std::string display = paths::scoping::to_scoped_display(root_, *path);

  // Recorded before the file is opened, so a read that fails later still counts. Start and count
  // already hold their defaults, so an absent limit and 2000 are the same window.
  if (Status tracked = state_.track_read(display, start, count); !tracked) {
    co_return std::unexpected(ToolError::msg(tracked.error().message()));
  }
  // Both the shown path and the resolved one are judged by name, before any read.
  if (history::media::image_media_type_for_path(display) || history::media::image_media_type_for_path(utf8::lossy(path->native()))) {
    co_return std::unexpected(ToolError::msg(fmt::format(kIsImage, display)));
  }

  // The lambda holds its own copies of the root, path and limit, so it needs nothing of this
  // object while it runs.
  auto work = [root = root_, file = *path, max = max_bytes_] { return read_file_beneath(root, file, max); };
  std::expected<ToolResult<std::string>, std::string> read = co_await run_blocking_or_text(std::move(work));
  // The outer result tells whether the task ran; the inner one carries the file's own error.
  if (!read) co_return std::unexpected(ToolError::io_other(kBackgroundFailed));
  if (!*read) co_return std::unexpected(std::move(read->error()));
  const std::string& text = **read;
  if (!utf8::is_valid(text)) co_return std::unexpected(ToolError::msg(fmt::format(kNotUtf8, display)));

  const std::vector<TextLine> lines = split_lines(text);
  const uint64_t total = lines.size();
  if (total >= 1 && start >= total) co_return std::unexpected(ToolError::msg(fmt::format(kPastEnd, display, total, start + 1)));
  // The sum saturates. Start 8 with the largest limit would wrap to 7, before the start; here it
  // becomes the maximum and then the file's total.
  const uint64_t sum = count > std::numeric_limits<uint64_t>::max() - start ? std::numeric_limits<uint64_t>::max()
                                                                            : start + count;
  const uint64_t end = std::min(total, sum);

  // With limit 0 the end equals the start, so offset 4 shows "4-3".
  std::string out = fmt::format(kHeader, display, total, start + 1, end);
  for (uint64_t i = start; i < end; ++i) {
    if (i > start) out += '\n';
    out += lines[i].text;
  }
  // The cut applies to header and body together.
  co_return history::truncate_tool_result(std::move(out), history::kToolResultLimit);
}

}  // namespace tolvo::agent::tools::files
