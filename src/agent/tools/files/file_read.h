// Reading a whole file below a session root for the file tools: opened
// beneath the root without blocking on FIFOs, refused unless it is a regular
// file. Blocking; any thread.
#ifndef TOLVO_SRC_AGENT_TOOLS_FILES_FILE_READ_H_
#define TOLVO_SRC_AGENT_TOOLS_FILES_FILE_READ_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "src/agent/tools/tool_error.h"

namespace tolvo::agent::tools::files {

// The bytes of `path` (absolute, inside `root`). With `max_bytes`, a larger
// file fails with Msg of file_too_large_error before it is read. A directory
// fails as Io (EISDIR); a FIFO, socket or device as Io "not a regular file".
ToolResult<std::string> read_file_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                                          std::optional<uint64_t> max_bytes);

}  // namespace tolvo::agent::tools::files

#endif  // TOLVO_SRC_AGENT_TOOLS_FILES_FILE_READ_H_
