#include "src/agent/tools/files/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  Result<UniqueFd> fd = beneath->open_file(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(ToolError::io(paths::beneath::error_code(fd.error())));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(ToolError::io(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (max_bytes && size > *max_bytes) return std::unexpected(ToolError::msg(file_too_large_error(size, *max_bytes)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(ToolError::io(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ToolError::io_other(kNotRegular));
  // A regular file never blocks; reads go on in blocking mode all the same.
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  Result<std::string> bytes = read_fd(fd->get());
  if (!bytes) return std::unexpected(ToolError::io(error_errno(bytes.error())));
  return std::move(*bytes);
}

}  // namespace tolvo::agent::tools::files
