// Copies of files and of a main folder into a new session folder.
//
// Blocking calls, run on the blocking pool; copy_tree_excluding_sessions is
// the awaitable form. Thread-safe (no shared state).
#ifndef TOLVO_SRC_PROJECT_FS_COPY_H_
#define TOLVO_SRC_PROJECT_FS_COPY_H_

#include <sys/stat.h>

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"

namespace tolvo::project_fs::sync {

// Copies the tree `src` into `dst` (created with missing parents): folders and
// regular files with their permission bits; the top-level ".tolvo" folder,
// symbolic links, sockets, devices and names that are not UTF-8 are left out,
// and so, with a warning, is a folder that cannot be walked (walk.h).
Status copy_tree_excluding_sessions_blocking(const std::filesystem::path& src, const std::filesystem::path& dst);
boost::asio::awaitable<Status> copy_tree_excluding_sessions(std::filesystem::path src, std::filesystem::path dst);

}  // namespace tolvo::project_fs::sync

#endif  // TOLVO_SRC_PROJECT_FS_COPY_H_
