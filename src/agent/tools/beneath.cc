/*
 * Opens and creates paths below a root descriptor, so that a link swapped in meanwhile cannot lead
 * an open outside. Paths are first cut to a part relative to the root by text alone; open_relative
 * then lets openat2 enforce the boundary, or walks the components itself once openat2 has been
 * refused. open_file adds one retry for absolute links, and make_dirs builds on open_file for each
 * level. The two process-wide flags that choose the method are shared by every BeneathRoot.
 */
#include "src/agent/tools/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::agent::tools {
namespace {

namespace fs = std::filesystem;

// Not reset once set. Relaxed order is enough: a thread that misses the change tries openat2 once
// more and falls back by itself.
std::atomic<bool> g_openat2_refused{false};  // set once openat2 turned out unavailable
std::atomic<bool> g_force_walk{false};

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// openat2 below `dir_fd`; -errno on failure.
int openat2_beneath(int dir_fd, const char* relative, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  // The kernel refuses a mode without O_CREAT or O_TMPFILE.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = kResolve;
  const long fd = ::syscall(SYS_openat2, dir_fd, relative, &how, sizeof how);
  return fd >= 0 ? static_cast<int>(fd) : -errno;
}

// `path` below `base`, "." for `base` itself; empty when `path` is not below it.
fs::path below(const fs::path& base, const fs::path& path) {
  // Works on the text and does not touch the disk: below `/r`, `/r/a/b` gives `a/b`, while `/x`
  // gives `../x` and is refused. A `..` further inside passes here and is left to the open.
  fs::path rel = path.lexically_relative(base);
  if (rel.empty()) return {};
  if (!rel.empty() && *rel.begin() == "..") return {};
  return rel;
}

std::optional<fs::path> real_path(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return fs::path(buf);
}

}  // namespace

namespace detail {

FdResult open_by_component_walk(int dir_fd, const fs::path& relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  for (const fs::path& part : relative) {
    if (part == "." || part.empty() || part == "/") continue;
    if (part == "..") return std::unexpected(EXDEV);
    parts.push_back(part.string());
  }
  if (parts.empty()) {
    // `relative` named the root itself, and "." cannot be a link, so O_NOFOLLOW is not needed.
    const int fd = ::openat(dir_fd, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
  }
  UniqueFd current;
  int at = dir_fd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int fd = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    // The child is opened through `at` before reset() replaces the descriptor that `at` refers to;
    // the reverse order would open below a closed directory.
    current.reset(fd);
    at = current.get();
  }
  // An ordinary open of a final link fails here with ELOOP, not EXDEV, so open_file does not retry
  // it.
  const int fd = ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

void force_component_walk_for_testing(bool on) { g_force_walk.store(on); }

}  // namespace detail

std::expected<BeneathRoot, int> BeneathRoot::open(const fs::path& root) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return BeneathRoot(root, UniqueFd(fd));
}

FdResult BeneathRoot::open_relative(const fs::path& relative, int flags, mode_t mode) const {
  if (g_force_walk.load() || g_openat2_refused.load(std::memory_order_relaxed)) {
    return detail::open_by_component_walk(fd_.get(), relative, flags, mode);
  }
  const int fd = openat2_beneath(fd_.get(), relative.c_str(), flags, mode);
  if (fd >= 0) return UniqueFd(fd);
  if (fd == -ENOSYS || fd == -EPERM) {
    g_openat2_refused.store(true, std::memory_order_relaxed);
    return detail::open_by_component_walk(fd_.get(), relative, flags, mode);
  }
  return std::unexpected(-fd);
}

FdResult BeneathRoot::open_file(const fs::path& path, int flags, mode_t mode) const {
  const fs::path relative = below(root_, path);
  if (relative.empty()) return std::unexpected(EXDEV);
  FdResult opened = open_relative(relative, flags, mode);
  if (opened || opened.error() != EXDEV) return opened;
  // RESOLVE_BENEATH refuses absolute link targets even when they point
  // inside the root: retry once along the path as it resolves now. The
  // retry is itself resolved beneath the root, so a swap in between fails.
  const std::optional<fs::path> real_root = real_path(root_);
  const std::optional<fs::path> real = real_path(path);
  // realpath needs the whole path to exist, so a file still to be created behind an absolute link
  // keeps the first EXDEV.
  if (!real_root || !real) return opened;
  // With `/r/cur` linking to `/r/v1`, opening `/r/cur/f` is retried as `v1/f`. The root is
  // resolved too, since its own path may contain links.
  const fs::path real_relative = below(*real_root, *real);
  if (real_relative.empty()) return opened;
  return open_relative(real_relative, flags, mode);
}

FdResult BeneathRoot::make_dirs(const fs::path& dir) const {
  const fs::path relative = below(root_, dir);
  if (relative.empty()) return std::unexpected(EXDEV);
  fs::path prefix;
  UniqueFd parent;
  // Starts at the root, so a `dir` equal to the root skips the loop body and returns this
  // descriptor.
  FdResult current = open_relative(".", O_PATH | O_DIRECTORY, 0);
  for (const fs::path& part : relative) {
    if (part == "." || part.empty()) continue;
    if (!current) return current;
    parent = std::move(*current);
    prefix /= part;
    current = open_file(root_ / prefix, O_PATH | O_DIRECTORY);
    // Errors other than ENOENT also continue: the next round, or the final return, hands them to
    // the caller.
    if (current || current.error() != ENOENT) continue;
    // Creates through the parent's descriptor, so renaming the parent cannot redirect it. EEXIST
    // is accepted because another process may have been faster; the reopen below then checks that
    // a directory is there.
    if (::mkdirat(parent.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    current = open_file(root_ / prefix, O_PATH | O_DIRECTORY);
  }
  return current;
}

}  // namespace tolvo::agent::tools
