// One folder's listing, the step under the hash walk and the tree copy.
//
// Folders below the root are opened from the root's descriptor without
// following any symbolic link (beneath.h), so a walk never leaves its root,
// whatever a concurrent process swaps in. Blocking; thread-safe.
#ifndef TOLVO_SRC_PROJECT_FS_WALK_H_
#define TOLVO_SRC_PROJECT_FS_WALK_H_

#include <filesystem>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace tolvo::project_fs::walk {

// Symbolic links, sockets, FIFOs and devices are kOther.
enum class Type { kDir, kFile, kOther };

struct Entry {
  std::string name;  // raw bytes of the name
  Type type;
};

struct Listing {
  UniqueFd fd;                 // the folder, for opening its entries by name
  std::vector<Entry> entries;  // without "." and ".."
};

// Walks and copies descend folder by folder from the parent's descriptor and
// hold one descriptor per level. A folder deeper than kMaxDepth below the
// root, or whose relative path is longer than kMaxPathBytes (so that every
// path below it still fits the system's limit from any root), is left out
// with a warning, like a folder that cannot be opened or read.
inline constexpr size_t kMaxDepth = 128;
inline constexpr size_t kMaxPathBytes = 3072;

// Opens `root` joined with `rel` ("" for the root itself) as a folder.
Result<UniqueFd> open_dir(const std::filesystem::path& root, const std::string& rel);

// Opens the folder `name` of `dir_fd` without following a link.
Result<UniqueFd> open_child_dir(int dir_fd, const std::string& name);

// Whether a failed open or listing means the folder went away (or turned
// into something else) since it was listed.
bool is_gone(const Error& error);

// Whether the folder `rel`, `depth` levels below the root, passes the limits
// above; when it does not, logs the warning naming it under `root`.
bool within_limits(const std::filesystem::path& root, const std::string& rel, size_t depth);

// Logs that the folder `rel` below `root` is left out because of `error`.
void warn_left_out(const std::filesystem::path& root, const std::string& rel, const Error& error);

// Lists the open folder `dir` (taking it over as the listing's descriptor).
Result<Listing> list_fd(UniqueFd dir);

// Lists the folder `rel` ("" for the root) below `root_fd`. An entry that
// vanishes while it is being typed is left out. Errors carry the errno.
Result<Listing> list(int root_fd, const std::string& rel);

// The number of direct entries of `dir` other than ".git" and ".tolvo".
Result<size_t> count_visible_entries(const std::filesystem::path& dir);

}  // namespace tolvo::project_fs::walk

#endif  // TOLVO_SRC_PROJECT_FS_WALK_H_
