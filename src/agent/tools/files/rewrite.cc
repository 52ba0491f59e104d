#include "src/agent/tools/files/rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/unique_fd.h"
#include "src/paths/beneath.h"

namespace tolvo::agent::tools::files {
namespace {

namespace fs = std::filesystem;
namespace beneath = paths::beneath;

constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kMoved = "the file was moved or replaced during the edit";

// The path that the open descriptor `fd` names, from /proc.
std::optional<std::string> fd_path(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec || !p.is_absolute()) return std::nullopt;
  return p.native();
}

int pwrite_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Writes `bytes` over the open file, keeping its inode: the room for a
// larger content is reserved first, so that a full disk or the size limit
// fails before a byte changes. Any later failure writes `original` back.
int rewrite_in_place(int fd, const struct stat& st, std::string_view bytes, std::string_view original) {
  const auto old_size = static_cast<off_t>(st.st_size);
  const auto new_size = static_cast<off_t>(bytes.size());
  if (new_size > old_size && ::fallocate(fd, 0, 0, new_size) != 0) {
    const int e = errno;
    if (e != EOPNOTSUPP && e != ENOSYS) {
      if (::ftruncate(fd, old_size) != 0) {}  // whatever the failed reservation added
      return e;
    }
  }
  int failed = pwrite_all(fd, bytes);
  if (failed == 0 && new_size < old_size && ::ftruncate(fd, new_size) != 0) failed = errno;
  if (failed == 0 && ::fsync(fd) != 0) failed = errno;
  if (failed != 0 && pwrite_all(fd, original) == 0) {
    // The original fits the blocks it had.
    if (::ftruncate(fd, static_cast<off_t>(original.size())) == 0) ::fsync(fd);
  }
  return failed;
}

// The folder that holds the open file `fd` (links resolved) and its name
// there, opened beneath the root and checked to still be that file; none
// when /proc cannot tell.
struct Place {
  UniqueFd dir;
  std::string name;
};

ToolResult<std::optional<Place>> locate(const beneath::Root& root, int fd, const struct stat& st) {
  const std::optional<std::string> real = fd_path(fd);
  const std::optional<std::string> top = fd_path(root.fd());
  if (!real || !top) return std::nullopt;
  const std::string prefix = *top == "/" ? *top : *top + "/";
  if (!real->starts_with(prefix) || real->size() == prefix.size()) return std::unexpected(ToolError::io(EXDEV));
  const std::string rel = real->substr(prefix.size());
  const size_t slash = rel.rfind('/');
  Place place;
  place.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (slash == std::string::npos) {
    place.dir = UniqueFd(::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!place.dir.valid()) return std::unexpected(ToolError::io(errno));
  } else {
    Result<UniqueFd> dir =
        beneath::open(root.fd(), rel.substr(0, slash), beneath::Links::kRefused, O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected(ToolError::io(beneath::error_code(dir.error())));
    place.dir = std::move(*dir);
  }
  struct stat there {};
  if (::fstatat(place.dir.get(), place.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      there.st_dev != st.st_dev || there.st_ino != st.st_ino) {
    return std::unexpected(ToolError::io_other(kMoved));
  }
  return std::optional<Place>(std::move(place));
}

}  // namespace

ToolResult<void> rewrite_file_beneath(const fs::path& root, const fs::path& path, std::string_view bytes,
                                      std::string_view original) {
  auto top = beneath::Root::open(root, beneath::Links::kInside);
  if (!top) return std::unexpected(ToolError::io(beneath::error_code(top.error())));
  // Opened for writing, so a file the user may not write stays refused.
  Result<UniqueFd> file = top->open_file(path, O_WRONLY | O_NONBLOCK);
  if (!file) return std::unexpected(ToolError::io(beneath::error_code(file.error())));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(ToolError::io(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ToolError::io_other(kNotRegular));
  const auto in_place = [&]() -> ToolResult<void> {
    if (const int failed = rewrite_in_place(file->get(), st, bytes, original); failed != 0) {
      return std::unexpected(ToolError::io(failed));
    }
    return {};
  };
  if (st.st_nlink > 1) return in_place();

  ToolResult<std::optional<Place>> found = locate(*top, file->get(), st);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return in_place();
  Place* place = &**found;
  const mode_t mode = st.st_mode & 07777;
  const auto fill = [&](int tmp) -> Status {
    if (const int e = write_all(tmp, bytes); e != 0) return std::unexpected(Error::from_errno(e));
    // The umask narrowed the temporary file's mode; the owner is kept where
    // the host may keep it.
    if (::fchmod(tmp, mode) != 0) return std::unexpected(Error::from_errno(errno));
    if (::fchown(tmp, st.st_uid, st.st_gid) != 0) {}
    return {};
  };
  Status replaced = replace_file_at(place->dir.get(), place->name, mode, fill);
  if (replaced) return {};
  const int code = error_errno(replaced.error());
  // A folder that refuses new files (or a sticky one, for another's file)
  // still lets the file itself be written.
  if (code == EACCES || code == EPERM) return in_place();
  return std::unexpected(ToolError::io(code != 0 ? code : EIO));
}

}  // namespace tolvo::agent::tools::files
