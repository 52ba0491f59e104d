// File operations confined to a folder that other processes change at the
// same time: a session's working copy, where the agent's background commands
// keep running while the host merges from it and refreshes it, and the file
// tools read and write in it.
//
// Every open resolves from a descriptor of the root with openat2 and
// RESOLVE_BENEATH, so a folder checked a moment ago and swapped for a link
// since cannot carry an open outside the root. What a link met on the way
// means is the caller's choice (`Links`). Where the kernel or a container
// refuses openat2 (ENOSYS, EPERM), each component is opened on its own with
// O_NOFOLLOW: no link is followed at all, whatever the choice. The command
// jail hides the rest of the disk from the commands, not from the host.
//
// Blocking calls; run them on the blocking pool. Thread-safe: a Root is
// immutable after open(), and the functions share no state.
#ifndef TOLVO_SRC_PATHS_BENEATH_H_
#define TOLVO_SRC_PATHS_BENEATH_H_

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace tolvo::paths::beneath {

// What a symbolic link on the way to a file means.
enum class Links {
  kRefused,  // no component may be a link: ELOOP
  kInside,   // links resolve while they stay below the root; one that leaves it fails with EXDEV
};

// Opens the folder `root` itself (readable, so it can be listed).
Result<UniqueFd> open_root(const std::filesystem::path& root);

// Opens the project-relative `rel` (plain "/"-separated segments) below
// `root_fd` with `flags` (O_CLOEXEC is added) and `mode`. Fails with EINVAL
// for a path that is empty, absolute or holds an empty, "." or ".." segment.
Result<UniqueFd> open(int root_fd, std::string_view rel, Links links, int flags, mode_t mode = 0);

// `path` as the plain relative form open() takes: empty and "." segments
// dropped; none when it is empty or absolute, holds a ".." segment, or
// nothing is left. Pure text work (no trimming); `open` is not called.
std::optional<std::string> plain_relative(std::string_view path);

// The following follow no link (Links::kRefused).

// The bytes of the regular file `rel`; a link, FIFO or device is refused.
Result<std::string> read_file(int root_fd, std::string_view rel);

// The parent folder of `rel`, opened; missing folders are created.
Result<UniqueFd> make_parent(int root_fd, std::string_view rel);

// Replaces `rel` with a copy of the regular file `src_fd` (content and
// permission bits) through a temporary file and a rename, creating missing
// folders; whatever `rel` was before (a link included) is replaced, never
// followed.
Status replace_with_copy(int root_fd, std::string_view rel, int src_fd);

// The same with `bytes` as the content and `mode` as the permission bits.
Status replace_with_bytes(int root_fd, std::string_view rel, std::string_view bytes, mode_t mode);

// Removes the file `rel` (a link itself, not its target).
Status remove_file(int root_fd, std::string_view rel);

// A root for callers that hold absolute paths (the file tools).
class Root {
 public:
  // Opens the folder `root` (links in the root's own path are followed).
  static Result<Root> open(const std::filesystem::path& root, Links links);

  // Opens `path`, absolute and lexically inside the root, with `flags`
  // (O_CLOEXEC is added). A path that leads out of the root fails with EXDEV.
  Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0) const;

  // Creates the missing folders of `dir` (absolute, inside the root) one
  // component at a time and returns a descriptor (O_PATH) of `dir`.
  Result<UniqueFd> make_dirs(const std::filesystem::path& dir) const;

  const std::filesystem::path& path() const { return root_; }
  int fd() const { return fd_.get(); }

 private:
  Root(std::filesystem::path root, UniqueFd fd, Links links)
      : root_(std::move(root)), fd_(std::move(fd)), links_(links) {}

  std::filesystem::path root_;
  UniqueFd fd_;
  Links links_;
};

// The errno an error of this module carries (EIO when it has none).
int error_code(const Error& e);

namespace detail {
// Makes every open use the O_NOFOLLOW component walk (tests only).
void force_component_walk_for_testing(bool on);
}  // namespace detail

}  // namespace tolvo::paths::beneath

#endif  // TOLVO_SRC_PATHS_BENEATH_H_
