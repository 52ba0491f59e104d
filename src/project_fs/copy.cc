/*
 * Copies a directory tree through open directory descriptors, so no system call below the two
 * roots needs a full path. The walk keeps its own stack of folders already made in the destination
 * but not yet filled. Each turn copies the files of one listing, pushes its subfolders, then pops
 * until a source folder can be opened and listed. A source folder that cannot be opened is passed
 * over, while a failure to copy a file or to make a folder ends the copy and leaves what was
 * written so far.
 */
#include "src/project_fs/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/runtime/blocking.h"
#include "lib/base/unique_fd.h"
#include "src/paths/copy_contents.h"
#include "src/project_fs/walk.h"
#include "src/telemetry/log.h"

namespace tolvo::project_fs::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::project_fs::sync";

// Callers pass errno as an argument, so it is read before their local descriptors are destroyed
// and can change it.
std::unexpected<Error> errno_error(int code) { return std::unexpected(Error::from_errno(code)); }

// Copies one regular file `name` of `src_dir` into `dst_dir`.
Status copy_entry(int src_dir, int dst_dir, const char* name) {
  // O_NOFOLLOW refuses a name that has become a symbolic link since the listing, and O_NONBLOCK
  // keeps the open from waiting on a FIFO that has no writer.
  const int in = ::openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno_error(errno);
  UniqueFd src(in);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return errno_error(errno);
  if (!S_ISREG(st.st_mode)) return {};  // replaced since it was listed
  const int out = ::openat(dst_dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return errno_error(errno);
  UniqueFd dst(out);
  if (Status s = paths::copy_contents(src.get(), dst.get(), st.st_size); !s) return s;
  // Set on the descriptor, the bits are not narrowed by the umask; the mask drops setuid, setgid
  // and sticky, so 04755 becomes 0755.
  if (::fchmod(dst.get(), st.st_mode & 0777) != 0) return errno_error(errno);
  return {};
}

}  // namespace

Status copy_tree_excluding_sessions_blocking(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("create dir '{}'", dst.native())));
  auto dst_root = walk::open_dir(dst, "");
  if (!dst_root) return fail(std::move(dst_root.error()).context(fmt::format("open '{}'", dst.native())));
  auto src_root = walk::open_dir(src, "");
  if (!src_root) return fail(std::move(src_root.error()).context(fmt::format("read dir '{}'", src.native())));
  auto top = walk::list_fd(std::move(*src_root));
  if (!top) return fail(std::move(top.error()).context(fmt::format("read dir '{}'", src.native())));

  // A folder waiting to be copied: its name in both parents, kept open.
  struct Frame {
    // Sibling frames share their parents' descriptors, which close once the last frame using them
    // is gone.
    std::shared_ptr<const UniqueFd> src_parent, dst_parent;
    std::string name, rel;
    size_t depth = 0;
  };
  std::vector<Frame> stack;
  std::optional<walk::Listing> listing = std::move(*top);
  auto dst_dir = std::make_shared<const UniqueFd>(std::move(*dst_root));
  std::string rel;
  size_t depth = 0;
  while (true) {
    auto src_dir = std::make_shared<const UniqueFd>(std::move(listing->fd));
    for (const walk::Entry& e : listing->entries) {
      // Only the root has an empty `rel`, so a deeper ".tolvo" is copied. The destination may
      // itself lie below this folder, and skipping it keeps the copy from walking into its own
      // output.
      if (rel.empty() && e.name == ".tolvo") continue;
      if (!utf8::is_valid(e.name)) {
        log::warn(kTarget, "skipping a file name that is not UTF-8",
                  {{"dir", (src / rel).native()}, {"name", utf8::lossy(e.name)}});
        continue;
      }
      const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.type == walk::Type::kDir) {
        // Checked before mkdirat, so a refused folder leaves no empty one in the destination.
        if (!walk::within_limits(src, child, depth + 1)) continue;
        if (::mkdirat(dst_dir->get(), e.name.c_str(), 0777) != 0 && errno != EEXIST) {
          return fail(Error::from_errno(errno).context(fmt::format("create dir '{}'", (dst / child).native())));
        }
        stack.push_back(Frame{src_dir, dst_dir, e.name, child, depth + 1});
      } else if (e.type == walk::Type::kFile) {
        if (Status s = copy_entry(src_dir->get(), dst_dir->get(), e.name.c_str()); !s) {
          return fail(std::move(s.error())
                          .context(fmt::format("copy '{}' to '{}'", (src / child).native(), (dst / child).native())));
        }
      }
    }
    listing.reset();
    while (!listing && !stack.empty()) {
      Frame frame = std::move(stack.back());
      stack.pop_back();
      auto opened = walk::open_child_dir(frame.src_parent->get(), frame.name);
      Result<walk::Listing> next = opened ? walk::list_fd(std::move(*opened)) : std::unexpected(std::move(opened.error()));
      if (!next) {
        // A folder deleted since it was listed is dropped silently and others are logged; either
        // way its destination folder stays, empty.
        if (!walk::is_gone(next.error())) walk::warn_left_out(src, frame.rel, next.error());
        continue;
      }
      auto made = walk::open_child_dir(frame.dst_parent->get(), frame.name);
      if (!made) return fail(std::move(made.error()).context(fmt::format("open '{}'", (dst / frame.rel).native())));
      // `listing`, `dst_dir`, `rel` and `depth` must change together, as the next turn takes them
      // to describe one folder.
      listing = std::move(*next);
      dst_dir = std::make_shared<const UniqueFd>(std::move(*made));
      rel = std::move(frame.rel);
      depth = frame.depth;
    }
    if (!listing) return {};
  }
}

boost::asio::awaitable<Status> copy_tree_excluding_sessions(fs::path src, fs::path dst) {
  // The work owns both paths, so it does not depend on the coroutine's parameters staying alive.
  auto work = [src = std::move(src), dst = std::move(dst)] { return copy_tree_excluding_sessions_blocking(src, dst); };
  try {
    co_return co_await runtime::run_blocking(std::move(work));
  } catch (const boost::system::system_error&) {
    // system_error is also a std::exception, so its handler has to come first; otherwise an abort
    // would be returned as an ordinary failure.
    throw;  // an abort of the awaiting task
  } catch (const std::exception& e) {
    co_return fail(Error::msg(e.what()).context("background task failed"));
  }
}

}  // namespace tolvo::project_fs::sync
