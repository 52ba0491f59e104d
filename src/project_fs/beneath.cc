#include "src/project_fs/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "src/project_fs/copy.h"

namespace tolvo::project_fs::beneath {
namespace {

std::unexpected<Error> errno_error(int code) { return std::unexpected(Error::from_errno(code)); }

// The segments of `rel`, or nothing when one is empty, "." or "..".
bool split_plain(std::string_view rel, std::vector<std::string>* out) {
  if (rel.empty() || rel.front() == '/') return false;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    std::string_view seg = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != seg.npos) return false;
    out->emplace_back(seg);
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Kernels before 5.6 (or a filter) lack openat2: then each segment is opened
// on its own with O_NOFOLLOW, which refuses the same links.
std::atomic<bool> g_no_openat2{false};

Result<UniqueFd> open_walk(int root_fd, const std::vector<std::string>& segs, int flags, mode_t mode) {
  UniqueFd dir;
  int at = root_fd;
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    const int fd = ::openat(at, segs[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno_error(errno == ENOTDIR ? ELOOP : errno);
    dir = UniqueFd(fd);
    at = fd;
  }
  const int fd = ::openat(at, segs.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno_error(errno);
  return UniqueFd(fd);
}

}  // namespace

Result<UniqueFd> open_root(const std::filesystem::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  return UniqueFd(fd);
}

Result<UniqueFd> open(int root_fd, std::string_view rel, int flags, mode_t mode) {
  std::vector<std::string> segs;
  if (!split_plain(rel, &segs)) return errno_error(EINVAL);
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path(rel);
    const long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != ENOSYS) return errno_error(errno);
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return open_walk(root_fd, segs, flags, mode);
}

Result<std::string> read_file(int root_fd, std::string_view rel) {
  auto fd = open(root_fd, rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return errno_error(errno);
  if (!S_ISREG(st.st_mode)) return errno_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error(errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<UniqueFd> make_parent(int root_fd, std::string_view rel) {
  std::vector<std::string> segs;
  if (!split_plain(rel, &segs)) return errno_error(EINVAL);
  int dup_fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return errno_error(errno);
  UniqueFd dir(dup_fd);
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    const char* name = segs[i].c_str();
    int fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST) return errno_error(errno);
      fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return errno_error(errno == ENOTDIR ? ELOOP : errno);
    dir = UniqueFd(fd);
  }
  return dir;
}

Status replace_with_copy(int root_fd, std::string_view rel, int src_fd) {
  struct stat st {};
  if (::fstat(src_fd, &st) != 0) return errno_error(errno);
  if (!S_ISREG(st.st_mode)) return errno_error(EINVAL);
  auto parent = make_parent(root_fd, rel);
  if (!parent) return std::unexpected(std::move(parent.error()));
  const size_t slash = rel.rfind('/');
  const std::string name(slash == rel.npos ? rel : rel.substr(slash + 1));
  const std::string tmp = "." + name + ".tolvo-tmp";
  ::unlinkat(parent->get(), tmp.c_str(), 0);
  const int fd = ::openat(parent->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error(errno);
  UniqueFd dst(fd);
  Status copied = sync::copy_contents(src_fd, dst.get(), st.st_size);
  if (copied && ::fchmod(dst.get(), st.st_mode & 0777) != 0) copied = errno_error(errno);
  if (copied && ::renameat(parent->get(), tmp.c_str(), parent->get(), name.c_str()) != 0) copied = errno_error(errno);
  if (!copied) ::unlinkat(parent->get(), tmp.c_str(), 0);
  return copied;
}

Status remove_file(int root_fd, std::string_view rel) {
  std::vector<std::string> segs;
  if (!split_plain(rel, &segs)) return errno_error(EINVAL);
  UniqueFd parent;
  int at = root_fd;
  if (segs.size() > 1) {
    const size_t slash = rel.rfind('/');
    auto fd = open(root_fd, rel.substr(0, slash), O_PATH | O_DIRECTORY);
    if (!fd) return std::unexpected(std::move(fd.error()));
    parent = std::move(*fd);
    at = parent.get();
  }
  if (::unlinkat(at, segs.back().c_str(), 0) != 0) return errno_error(errno);
  return {};
}

}  // namespace tolvo::project_fs::beneath
