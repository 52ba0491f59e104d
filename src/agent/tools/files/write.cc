/*
 * Checks the path and size of a new file on the calling task, then hands folder creation and the
 * write to one blocking job. The early checks only give quick answers; the create inside the job
 * settles whether the name is free. Failures come back at two levels, from the job runner and from
 * the job itself, and the read path is untracked only after both have succeeded.
 */
#include "src/agent/tools/files/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/unique_fd.h"
#include "src/paths/beneath.h"
#include "src/agent/tools/blocking.h"
#include "src/agent/tools/files/descriptions.h"
#include "src/agent/tools/scoped_path.h"
#include "src/paths/scoping.h"

namespace tolvo::agent::tools::files {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExists =
    "File '{}' already exists. Use edit for targeted changes, or delete and recreate if a full rewrite is needed.";
constexpr const char* kWritten = "Written {} bytes to {}";
constexpr const char* kBackgroundFailed = "background task failed";
constexpr std::string_view kWritePathDescription =
    "Project-relative path only (e.g. \"ai-latest-news.html\" or \"docs/notes.md\"). Do not pass host absolute "
    "paths like /home/tolvo/workspace/... — they pollute the tree. For a throwaway helper, or for canvas source, "
    "use a path under \".tolvo/scratch/\" — it is excluded from project file sync and must never be tagged or "
    "linked to the user. Canvas source files go under \".tolvo/scratch/canvas/<draft>/\". Write one file per "
    "call; a call that does not return did not save the file.";

}  // namespace

Result<WriteArgs> WriteTool::parse_args(const json::Json& record) {
  // The path is read first, so a record lacking both fields is reported for the path alone.
  Result<std::string> path = json::required_string(record, "path");
  if (!path) return std::unexpected(path.error());
  Result<std::string> content = json::required_string(record, "content");
  if (!content) return std::unexpected(content.error());
  return WriteArgs{std::move(*path), std::move(*content)};
}

std::string_view WriteTool::description() const { return kWriteDescription; }

// Must not read members: kFixedSchema lets Gated keep one static copy for all instances, so a
// per-instance value would be wrong in later ones.
nlohmann::ordered_json WriteTool::parameters() const {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["type"] = "object";
  p["properties"]["path"] = {{"type", "string"}, {"description", kWritePathDescription}};
  p["properties"]["content"] = {
      {"type", "string"}, {"description", "Full content of this one file. Do not batch several files into one call."}};
  p["required"] = {"path", "content"};
  return p;
}

boost::asio::awaitable<ToolResult<std::string>> WriteTool::call(const llm::ToolContext&, WriteArgs args) const {
  ToolResult<fs::path> path = scoped_tool_path(root_, args.path, dirs_);
  if (!path) co_return std::unexpected(std::move(path.error()));
  const std::string display = paths::scoping::to_scoped_display(root_, *path);
  struct stat st {};
  // A failed stat of any kind, not just a missing file, passes on here, so other path trouble is
  // left to the job to report.
  if (::stat(path->c_str(), &st) == 0) co_return std::unexpected(ToolError::msg(fmt::format(kExists, display)));

  // Refused before any folder is made, so nothing is left behind.
  if (args.content.size() > max_bytes_) {
    // The limit counts bytes and is inclusive: with a limit of 4, content of 4 bytes passes and 5
    // is refused, while "é" in UTF-8 uses 2.
    co_return std::unexpected(ToolError::msg(file_too_large_error(args.content.size(), max_bytes_)));
  }

  // Everything by value: an aborted call unwinds while this runs on.
  auto work = [root = root_, hook = before_create_for_testing, file = *path,
               content = args.content, display]() -> ToolResult<void> {
    auto beneath = paths::beneath::Root::open(root, paths::beneath::Links::kInside);
    if (!beneath) return std::unexpected(ToolError::io(paths::beneath::error_code(beneath.error())));
    Result<UniqueFd> dir = beneath->make_dirs(file.parent_path());
    if (!dir) return std::unexpected(ToolError::io(paths::beneath::error_code(dir.error())));
    if (hook) hook(file);
    const std::string name = file.filename().string();
    // make_dirs gives a path descriptor; the folder is synced through a readable one.
    const UniqueFd folder(::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return std::unexpected(ToolError::io(errno));
    // The file appears whole or not at all, and never over one that appeared meanwhile.
    Status made = create_file_at(folder.get(), name, 0666, [&content](int fd) -> Status {
      // write_all returns an errno value, 0 for success; passing it on as an Error makes the
      // create fail instead of naming a partial file.
      if (const int e = write_all(fd, content); e != 0) return std::unexpected(Error::from_errno(e));
      return {};
    });
    if (!made) {
      const int code = error_errno(made.error());
      if (code == EEXIST) return std::unexpected(ToolError::msg(fmt::format(kExists, display)));
      // A code of 0 is replaced by EIO, so that a failure is not shown as error 0.
      return std::unexpected(ToolError::io(code != 0 ? code : EIO));
    }
    return {};
  };
  std::expected<ToolResult<void>, std::string> done = co_await run_blocking_or_text(std::move(work));
  // The outer error comes from running the job; its text is dropped for a fixed message, while the
  // job's own errors pass through below.
  if (!done) co_return std::unexpected(ToolError::io_other(kBackgroundFailed));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  state_.untrack_read_path(display);
  co_return fmt::format(kWritten, args.content.size(), display);
}

}  // namespace tolvo::agent::tools::files
