/*
 * Opens folders and lists their direct entries with a type for each, working through descriptors
 * so that a path swapped during a walk does not redirect it. A listing keeps its folder's
 * descriptor, from which the caller opens the children by name, level by level. Failures carry
 * their errno, which lets a caller tell a folder that vanished from one that cannot be read.
 */
#include "src/project_fs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/paths/beneath.h"
#include "src/telemetry/log.h"

namespace tolvo::project_fs::walk {
namespace {

constexpr std::string_view kTarget = "tolvo::project_fs::sync";
constexpr std::string_view kLeftOut = "leaving out a folder that cannot be walked";

Type of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return Type::kDir;
  if (S_ISREG(mode)) return Type::kFile;
  return Type::kOther;
}

}  // namespace

// Follows symbolic links anywhere in the path, the last part included, unlike open_child_dir. It
// suits a starting folder, not a step down within a walk.
Result<UniqueFd> open_dir(const std::filesystem::path& root, const std::string& rel) {
  const std::filesystem::path p = rel.empty() ? root : root / rel;
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  return UniqueFd(fd);
}

Result<UniqueFd> open_child_dir(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  return UniqueFd(fd);
}

bool is_gone(const Error& error) {
  const IoError* io = error.find<IoError>();
  // A name that now belongs to a plain file gives ENOTDIR, and a refused symbolic link can give
  // ENOTDIR or ELOOP. Others, such as EACCES, mean the folder may still be there.
  return io != nullptr && (io->code == ENOENT || io->code == ENOTDIR || io->code == ELOOP);
}

bool within_limits(const std::filesystem::path& root, const std::string& rel, size_t depth) {
  // Both limits are inclusive: depth 128 passes and 129 does not.
  if (depth <= kMaxDepth && rel.size() <= kMaxPathBytes) return true;
  log::warn(kTarget, kLeftOut,
            {{"path", utf8::lossy((root / rel).native())},
             {"error", fmt::format("deeper than {} folders or longer than {} bytes below the root", kMaxDepth,
                                   kMaxPathBytes)}});
  return false;
}

void warn_left_out(const std::filesystem::path& root, const std::string& rel, const Error& error) {
  log::warn(kTarget, kLeftOut, {{"path", utf8::lossy((root / rel).native())}, {"error", error.chain()}});
}

Result<Listing> list(int root_fd, const std::string& rel) {
  UniqueFd fd;
  if (rel.empty()) {
    // list_fd takes ownership of what it is given, so the root is duplicated and the caller's
    // `root_fd` stays open.
    fd = UniqueFd(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(Error::from_errno(errno));
  } else {
    auto opened = paths::beneath::open(root_fd, rel, paths::beneath::Links::kRefused, O_RDONLY | O_DIRECTORY);
    if (!opened) return std::unexpected(std::move(opened.error()));
    fd = std::move(*opened);
  }
  return list_fd(std::move(fd));
}

Result<Listing> list_fd(UniqueFd dir_fd) {
  Listing out;
  out.fd = std::move(dir_fd);
  // fdopendir takes its own descriptor so that out.fd stays usable.
  const int dup_fd = ::fcntl(out.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return std::unexpected(Error::from_errno(errno));
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    // errno is saved first because close may change it. The duplicate is still ours to close here;
    // once fdopendir succeeds, closedir closes it.
    const int code = errno;
    ::close(dup_fd);
    return std::unexpected(Error::from_errno(code));
  }
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      const int code = errno;
      ::closedir(dir);
      if (code != 0) return std::unexpected(Error::from_errno(code));
      return out;
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    Type type = Type::kOther;
    switch (d->d_type) {
      case DT_DIR: type = Type::kDir; break;
      case DT_REG: type = Type::kFile; break;
      // Some file systems do not report a type, so the entry is looked up itself, without
      // following a link; a link thus becomes kOther, as it does through the default case.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(out.fd.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // The entry was removed after readdir returned it, so it is left out and the listing
          // goes on.
          if (errno == ENOENT) continue;
          const int code = errno;
          ::closedir(dir);
          return std::unexpected(Error::from_errno(code));
        }
        type = of_mode(st.st_mode);
        break;
      }
      default: break;
    }
    out.entries.push_back(Entry{d->d_name, type});
  }
}

Result<size_t> count_visible_entries(const std::filesystem::path& dir) {
  auto fd = open_dir(dir, "");
  if (!fd) return std::unexpected(std::move(fd.error()).context(fmt::format("read dir '{}'", dir.native())));
  auto listing = list(fd->get(), "");
  if (!listing) return std::unexpected(std::move(listing.error()).context(fmt::format("read dir '{}'", dir.native())));
  size_t n = 0;
  for (const Entry& e : listing->entries) {
    // Only these two names are left out. A folder with ".git", ".tolvo", ".env" and "src" counts
    // 2.
    if (e.name != ".git" && e.name != ".tolvo") ++n;
  }
  return n;
}

}  // namespace tolvo::project_fs::walk
