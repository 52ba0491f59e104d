/*
 * Opens, creates, replaces and removes files below a directory descriptor without letting a path
 * lead out of it. The free functions take a plain relative path and check its segments first; Root
 * takes full paths and turns them into ones relative to its root. Opens below the root mostly pass
 * through one resolver, which uses openat2 and falls back to opening component by component.
 * Replacements first open or create the parent, then fill the new contents through a callback.
 * Failures carry errno values, and some steps branch on them.
 */
#include "src/paths/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "lib/base/file.h"
#include "src/paths/copy_contents.h"

namespace tolvo::paths::beneath {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> errno_error(int code) { return std::unexpected(Error::from_errno(code)); }

// Read on each use_walk() call, so a change takes effect from the next open. Clearing it does not
// bring openat2 back where the probe was refused.
std::atomic<bool> g_force_walk{false};

constexpr int kMaxRaced = 64;  // openat2 attempts that a rename may spoil

// Whether openat2 is out of reach: kernels before 5.6, or a filter that
// refuses the call. Asked once, so a file's own EPERM never turns it off.
bool use_walk() {
  static const bool refused = [] {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (fd >= 0) ::close(static_cast<int>(fd));
    // Other failures, such as having no free descriptor, do not count as a refusal, since the
    // result is kept for the life of the process.
    return fd < 0 && (errno == ENOSYS || errno == EPERM);
  }();
  return refused || g_force_walk.load(std::memory_order_relaxed);
}

// The segments of `rel`, or false when one is empty, ".", ".." or holds a NUL.
bool split_plain(std::string_view rel, std::vector<std::string>* out) {
  if (rel.empty() || rel.front() == '/') return false;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    std::string_view seg = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    // A doubled or trailing slash shows up here as an empty segment. A NUL must be refused because
    // c_str() would end the name there and address another file.
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != seg.npos) return false;
    out->emplace_back(seg);
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// ENOTDIR from a component that is a link becomes ELOOP, as openat2 says it.
int link_or(int at, const char* name, int code) {
  // `code` is passed by value because this fstatat may overwrite errno.
  struct stat st {};
  if (code == ENOTDIR && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return code;
}

// Each component of `rel` opened with O_NOFOLLOW below `root_fd`; ".." fails
// with EXDEV.
Result<UniqueFd> walk(int root_fd, const fs::path& rel, int flags, mode_t mode) {
  std::vector<std::string> segs;
  for (const fs::path& part : rel) {
    if (part.empty() || part == "." || part == "/") continue;
    if (part == "..") return errno_error(EXDEV);
    segs.push_back(part.string());
  }
  // Nothing left means the root itself, as for ".".
  if (segs.empty()) segs.emplace_back(".");
  UniqueFd dir;
  int at = root_fd;
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    const int fd = ::openat(at, segs[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno_error(link_or(at, segs[i].c_str(), errno));
    // `dir` owns the descriptor that `at` names. It is replaced only after the next component has
    // been opened relative to the old one.
    dir = UniqueFd(fd);
    at = fd;
  }
  const char* last = segs.back().c_str();
  const int fd = ::openat(at, last, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno_error(link_or(at, last, errno));
  return UniqueFd(fd);
}

Result<UniqueFd> resolve(int root_fd, const fs::path& rel, Links links, int flags, mode_t mode) {
  // The walk takes no Links argument: it follows no link, even for kInside.
  if (use_walk()) return walk(root_fd, rel, flags, mode);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // The kernel refuses a mode without O_CREAT or O_TMPFILE.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  // O_TMPFILE contains the O_DIRECTORY bit, so `creates` compares the whole mask. A plain & test
  // would take O_PATH | O_DIRECTORY for a creating open and pass its mode on.
  how.mode = creates ? mode : 0;
  // A path that leaves the root fails with EXDEV, which Root::open_file looks for. Magic links,
  // such as those in /proc/self/fd, jump straight to an object and are refused for both kinds of
  // Links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (links == Links::kRefused) how.resolve |= RESOLVE_NO_SYMLINKS;
  // EAGAIN: a rename anywhere on the system raced a ".." of the path, and
  // the kernel could not rule out an escape. Try again; if renames keep
  // racing, the walk answers instead.
  for (int attempt = 0; attempt < kMaxRaced; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EAGAIN) return errno_error(errno);
  }
  return walk(root_fd, rel, flags, mode);
}

// `path` below `base`, "." for `base` itself; empty when `path` is not below it.
fs::path below(const fs::path& base, const fs::path& path) {
  // Compares components without touching the disk: below "/r", "/r/a" gives "a", while "/rx/a"
  // gives "../rx/a" and so an empty result. A ".." further inside the path is left for the
  // resolver.
  fs::path rel = path.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return {};
  return rel;
}

std::optional<fs::path> real_path(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return fs::path(buf);
}

}  // namespace

namespace detail {
void force_component_walk_for_testing(bool on) { g_force_walk.store(on); }
}  // namespace detail

int error_code(const Error& e) {
  const IoError* io = e.find<IoError>();
  // An error without an errno reads as EIO, so it never matches the ENOENT and EXDEV tests in
  // Root.
  return io != nullptr ? io->code : EIO;
}

Result<UniqueFd> open_root(const fs::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  return UniqueFd(fd);
}

// Cleans a path into the form split_plain accepts: "./a//b/" becomes "a/b". Any ".." is refused,
// even in "a/../b", and so is a path with nothing left, such as ".".
std::optional<std::string> plain_relative(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return std::nullopt;
  std::string out;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out += part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Result<UniqueFd> open(int root_fd, std::string_view rel, Links links, int flags, mode_t mode) {
  std::vector<std::string> segs;
  // The segments serve only as a check here; the resolver gets the whole path.
  if (!split_plain(rel, &segs)) return errno_error(EINVAL);
  return resolve(root_fd, fs::path(rel), links, flags, mode);
}

Result<std::string> read_file(int root_fd, std::string_view rel) {
  return tolvo::read_regular([&](int flags) { return open(root_fd, rel, Links::kRefused, flags); });
}

Result<UniqueFd> make_parent(int root_fd, std::string_view rel) {
  std::vector<std::string> segs;
  if (!split_plain(rel, &segs)) return errno_error(EINVAL);
  // A duplicate, so that the caller owns the result even for a single segment, where no directory
  // is opened, and closing it leaves root_fd open.
  int dup_fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return errno_error(errno);
  UniqueFd dir(dup_fd);
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    const char* name = segs[i].c_str();
    int fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means someone else made the entry since the open failed. The second open decides
      // whether it is a directory and still refuses a link. Directories made before a later
      // failure stay.
      if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST) return errno_error(errno);
      fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return errno_error(errno == ENOTDIR ? ELOOP : errno);
    dir = UniqueFd(fd);
  }
  return dir;
}

namespace {

// Replaces `rel` through replace_file_at in its parent, which is created.
Status replace_via_temp(int root_fd, std::string_view rel, const std::function<Status(int)>& fill) {
  auto parent = make_parent(root_fd, rel);
  if (!parent) return std::unexpected(std::move(parent.error()));
  const size_t slash = rel.rfind('/');
  // make_parent has already refused malformed paths, so the part after the last slash is a real
  // name. The file starts at 0600, and each `fill` sets the final mode once the contents are
  // written.
  return replace_file_at(parent->get(), slash == rel.npos ? rel : rel.substr(slash + 1), 0600, fill);
}

}  // namespace

Status replace_with_copy(int root_fd, std::string_view rel, int src_fd) {
  struct stat st {};
  if (::fstat(src_fd, &st) != 0) return errno_error(errno);
  if (!S_ISREG(st.st_mode)) return errno_error(EINVAL);
  return replace_via_temp(root_fd, rel, [&](int dst) -> Status {
    Status copied = copy_contents(src_fd, dst, st.st_size);
    // Permission bits only: the mask drops set-user-ID, set-group-ID and sticky bits of the
    // source.
    if (copied && ::fchmod(dst, st.st_mode & 0777) != 0) copied = errno_error(errno);
    return copied;
  });
}

Status replace_with_bytes(int root_fd, std::string_view rel, std::string_view bytes, mode_t mode) {
  return replace_via_temp(root_fd, rel, [&](int dst) -> Status {
    if (const int code = write_all(dst, bytes); code != 0) return errno_error(code);
    // fchmod ignores the umask, so the file gets exactly `mode`.
    if (::fchmod(dst, mode) != 0) return errno_error(errno);
    return {};
  });
}

Status remove_file(int root_fd, std::string_view rel) {
  std::vector<std::string> segs;
  if (!split_plain(rel, &segs)) return errno_error(EINVAL);
  UniqueFd parent;
  int at = root_fd;
  if (segs.size() > 1) {
    const size_t slash = rel.rfind('/');
    auto fd = open(root_fd, rel.substr(0, slash), Links::kRefused, O_PATH | O_DIRECTORY);
    if (!fd) return std::unexpected(std::move(fd.error()));
    parent = std::move(*fd);
    at = parent.get();
  }
  // With flags 0 a directory is not removed, and a link is removed itself, not its target.
  // `parent` must stay open until here, as `at` is its descriptor.
  if (::unlinkat(at, segs.back().c_str(), 0) != 0) return errno_error(errno);
  return {};
}

Result<Root> Root::open(const fs::path& root, Links links) {
  // O_PATH is enough to resolve from and does not need read permission on the directory. Links in
  // `root` itself are followed.
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  return Root(root, UniqueFd(fd), links);
}

Result<UniqueFd> Root::open_file(const fs::path& path, int flags, mode_t mode) const {
  const fs::path rel = below(root_, path);
  if (rel.empty()) return errno_error(EXDEV);
  Result<UniqueFd> opened = resolve(fd_.get(), rel, links_, flags, mode);
  if (opened || links_ != Links::kInside || error_code(opened.error()) != EXDEV) return opened;
  // RESOLVE_BENEATH refuses absolute link targets even when they point
  // inside the root: retry once along the path as it resolves now. The
  // retry is itself resolved beneath the root, so a swap in between fails.
  const std::optional<fs::path> real_root = real_path(root_);
  const std::optional<fs::path> real = real_path(path);
  // realpath needs the whole path to exist, so a file about to be created keeps its first EXDEV.
  if (!real_root || !real) return opened;
  // Both sides are resolved, since the root may itself be reached through a link: with "/r"
  // leading to "/data/r", the file "/data/r/x" gives "x".
  const fs::path real_rel = below(*real_root, *real);
  if (real_rel.empty()) return opened;
  return resolve(fd_.get(), real_rel, links_, flags, mode);
}

Result<UniqueFd> Root::make_dirs(const fs::path& dir) const {
  const fs::path rel = below(root_, dir);
  if (rel.empty()) return errno_error(EXDEV);
  fs::path prefix;
  UniqueFd parent;
  // For the root itself the loop below skips "." and this descriptor is the result.
  Result<UniqueFd> current = resolve(fd_.get(), ".", links_, O_PATH | O_DIRECTORY, 0);
  for (const fs::path& part : rel) {
    if (part == "." || part.empty()) continue;
    if (!current) return current;
    parent = std::move(*current);
    prefix /= part;
    // Each prefix is opened from the root again, so links are treated as in open_file, while
    // `parent` keeps the previous directory open for mkdirat.
    current = open_file(root_ / prefix, O_PATH | O_DIRECTORY);
    if (current || error_code(current.error()) != ENOENT) continue;
    if (::mkdirat(parent.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return errno_error(errno);
    // A link to a missing target ends here: the open gave ENOENT, mkdirat gave EEXIST, and this
    // open fails again. The error is returned on the next round or after the loop.
    current = open_file(root_ / prefix, O_PATH | O_DIRECTORY);
  }
  return current;
}

}  // namespace tolvo::paths::beneath
