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

// Opens `root` joined with `rel` ("" for the root itself) as a folder.
Result<UniqueFd> open_dir(const std::filesystem::path& root, const std::string& rel);

// Lists the folder `rel` ("" for the root) below `root_fd`. An entry that
// vanishes while it is being typed is left out. Errors carry the errno.
Result<Listing> list(int root_fd, const std::string& rel);

// The number of direct entries of `dir` other than ".git" and ".tolvo".
Result<size_t> count_visible_entries(const std::filesystem::path& dir);

}  // namespace tolvo::project_fs::walk

#endif  // TOLVO_SRC_PROJECT_FS_WALK_H_
