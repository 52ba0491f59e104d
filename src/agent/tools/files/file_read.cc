/*
 * Opens a path through a handle on the root directory and reads it whole; when that fails, the
 * status gathered on the way decides which error the caller gets.
 */
#include "src/agent/tools/files/file_read.h"

#include <sys/stat.h>

#include "lib/base/file.h"
#include "src/paths/beneath.h"

namespace tolvo::agent::tools::files {

namespace {
constexpr const char* kNotRegular = "not a regular file";
}  // namespace

ToolResult<std::string> read_file_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                                          std::optional<uint64_t> max_bytes) {
  auto beneath = paths::beneath::Root::open(root, paths::beneath::Links::kInside);
  if (!beneath) return std::unexpected(ToolError::io(paths::beneath::error_code(beneath.error())));
  // Zeroed so that a mode of 0 after a failed read means no file was opened and there is no status
  // to judge by.
  struct stat st {};
  Result<std::string> bytes =
      read_regular([&](int flags) { return beneath->open_file(path, flags); }, max_bytes, &st);
  if (bytes) return std::move(*bytes);
  // A file that was open is refused by its status: by its size first, whatever its kind.
  if (st.st_mode != 0) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (max_bytes && size > *max_bytes) return std::unexpected(ToolError::msg(file_too_large_error(size, *max_bytes)));
    // Directories are let through here, so they end in the read's own error code below.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return std::unexpected(ToolError::io_other(kNotRegular));
  }
  return std::unexpected(ToolError::io(paths::beneath::error_code(bytes.error())));
}

}  // namespace tolvo::agent::tools::files
