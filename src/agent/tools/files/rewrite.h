// Replacing the content of an existing file below a session root so that a
// failure (a full disk, a file-size limit, a kill) never leaves it torn: the
// new bytes go to a temporary file beside the file, which gets the file's
// mode and owner, is synced and renamed over it. A link to the file is kept
// and the file it leads to (inside the root) is the one replaced.
//
// Two cases keep the file's inode instead, since a rename would cut them off:
// a file with other hard links, and a file whose folder refuses new files
// (and where /proc cannot name the file's folder).
// Their room is reserved first (fallocate), so a full disk or the size limit
// fails before a byte changes; where the file system cannot reserve, a failed
// write puts the original bytes back.
//
// Blocking; any thread.
#ifndef TOLVO_SRC_AGENT_TOOLS_FILES_REWRITE_H_
#define TOLVO_SRC_AGENT_TOOLS_FILES_REWRITE_H_

#include <filesystem>
#include <string_view>

#include "src/agent/tools/tool_error.h"

namespace tolvo::agent::tools::files {

// Replaces the regular file `path` (absolute, inside `root`) with `bytes`.
// `original` is what was read of it, written back should an in-place write
// fail where no room could be reserved.
ToolResult<void> rewrite_file_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                                      std::string_view bytes, std::string_view original);

}  // namespace tolvo::agent::tools::files

#endif  // TOLVO_SRC_AGENT_TOOLS_FILES_REWRITE_H_
