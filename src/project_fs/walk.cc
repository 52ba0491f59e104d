#include "src/project_fs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "src/paths/beneath.h"

namespace tolvo::project_fs::walk {
namespace {

Type of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return Type::kDir;
  if (S_ISREG(mode)) return Type::kFile;
  return Type::kOther;
}

}  // namespace

Result<UniqueFd> open_dir(const std::filesystem::path& root, const std::string& rel) {
  const std::filesystem::path p = rel.empty() ? root : root / rel;
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  return UniqueFd(fd);
}

Result<Listing> list(int root_fd, const std::string& rel) {
  Listing out;
  if (rel.empty()) {
    out.fd = UniqueFd(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (!out.fd.valid()) return std::unexpected(Error::from_errno(errno));
  } else {
    auto fd = paths::beneath::open(root_fd, rel, paths::beneath::Links::kRefused, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(std::move(fd.error()));
    out.fd = std::move(*fd);
  }
  // fdopendir takes its own descriptor so that out.fd stays usable.
  const int dup_fd = ::fcntl(out.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return std::unexpected(Error::from_errno(errno));
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(dup_fd);
    return std::unexpected(Error::from_errno(code));
  }
  while (true) {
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
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(out.fd.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
    if (e.name != ".git" && e.name != ".tolvo") ++n;
  }
  return n;
}

}  // namespace tolvo::project_fs::walk
