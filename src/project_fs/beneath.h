// File operations confined to a folder that other processes change at the
// same time: a session's working copy, where the agent's background commands
// keep running while the host merges from it and refreshes it.
//
// Every path is project-relative (plain "/"-separated segments) and resolved
// from the root's descriptor; no component may be a symbolic link, so a file
// swapped for a link to somewhere else is refused instead of followed. The
// command jail hides the rest of the disk from the commands, not from the host.
//
// Blocking calls; run them on the blocking pool. Thread-safe (no shared state).
#ifndef TOLVO_SRC_PROJECT_FS_BENEATH_H_
#define TOLVO_SRC_PROJECT_FS_BENEATH_H_

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace tolvo::project_fs::beneath {

// Opens the folder `root` itself.
Result<UniqueFd> open_root(const std::filesystem::path& root);

// Opens `rel` below `root_fd` with `flags` (O_CLOEXEC is added) and `mode`.
// Fails with ELOOP when a component is a symbolic link and EINVAL for a path
// that is empty, absolute or holds an empty, "." or ".." segment.
Result<UniqueFd> open(int root_fd, std::string_view rel, int flags, mode_t mode = 0);

// The bytes of the regular file `rel`; a link, FIFO or device is refused.
Result<std::string> read_file(int root_fd, std::string_view rel);

// The parent folder of `rel`, opened; missing folders are created.
Result<UniqueFd> make_parent(int root_fd, std::string_view rel);

// Replaces `rel` with a copy of the regular file `src_fd` (content and
// permission bits) through a temporary file and a rename, creating missing
// folders; whatever `rel` was before (a link included) is replaced, never
// followed.
Status replace_with_copy(int root_fd, std::string_view rel, int src_fd);

// Removes the file `rel` (a link itself, not its target).
Status remove_file(int root_fd, std::string_view rel);

}  // namespace tolvo::project_fs::beneath

#endif  // TOLVO_SRC_PROJECT_FS_BENEATH_H_
