// Opening files beneath a session root so that nothing in the tree can carry
// an open outside it. The file tools run outside the command jail while the
// run's background commands keep running, so a directory checked by
// scoped_tool_path may be swapped for a link out of the root before the open.
// Every open here resolves relative to a descriptor of the root with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): links that stay inside the
// root resolve, anything that leaves it fails with EXDEV. Where the kernel or
// a container refuses openat2 (ENOSYS, EPERM), each component is opened with
// O_NOFOLLOW instead, so no link is followed at all.
//
// A BeneathRoot is immutable after open(); its methods may be called from
// several threads. They block on file-system calls.
#ifndef TOLVO_SRC_AGENT_TOOLS_BENEATH_H_
#define TOLVO_SRC_AGENT_TOOLS_BENEATH_H_

#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "lib/base/unique_fd.h"

namespace tolvo::agent::tools {

// A descriptor, or the errno of the failed call.
using FdResult = std::expected<UniqueFd, int>;

class BeneathRoot {
 public:
  // Opens the directory `root` (links in the root's own path are followed).
  static std::expected<BeneathRoot, int> open(const std::filesystem::path& root);

  // Opens `path`, absolute and lexically inside the root, with `flags`
  // (O_CLOEXEC is added). A path that leads out of the root fails with EXDEV.
  FdResult open_file(const std::filesystem::path& path, int flags, mode_t mode = 0) const;

  // Creates the missing directories of `dir` (absolute, inside the root) one
  // component at a time and returns a descriptor (O_PATH) of `dir`.
  FdResult make_dirs(const std::filesystem::path& dir) const;

  const std::filesystem::path& path() const { return root_; }
  int fd() const { return fd_.get(); }

 private:
  BeneathRoot(std::filesystem::path root, UniqueFd fd) : root_(std::move(root)), fd_(std::move(fd)) {}
  FdResult open_relative(const std::filesystem::path& relative, int flags, mode_t mode) const;

  std::filesystem::path root_;
  UniqueFd fd_;
};

namespace detail {
// The fallback resolution: each component of `relative` opened with
// O_NOFOLLOW below `dir_fd`; ".." fails with EXDEV. Exposed for tests.
FdResult open_by_component_walk(int dir_fd, const std::filesystem::path& relative, int flags, mode_t mode);
// Makes open_file and make_dirs use the fallback alone (tests only).
void force_component_walk_for_testing(bool on);
}  // namespace detail

}  // namespace tolvo::agent::tools

#endif  // TOLVO_SRC_AGENT_TOOLS_BENEATH_H_
