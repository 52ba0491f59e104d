// The folders a jail grants, opened so that a link a command planted where
// it could write is refused, never followed. A command may replace any
// folder below a writable root (the sandbox home's `tmp`, a git folder's
// `objects`) with a link to, say, ~/.ssh; the next jail would bind the link's
// target writable if the host resolved the path. Instead the host opens each
// root from its nearest ancestor that lies outside every writable root (a
// folder no command can change, opened as it is), then one component at a
// time without following a link, and hands the launcher the descriptor.
//
// Called by the jail levels (jail_linux.cc) while they build one command.
// Blocking file-system calls; thread-safe.
#ifndef TOLVO_SRC_SANDBOX_ROOTS_H_
#define TOLVO_SRC_SANDBOX_ROOTS_H_

#include <filesystem>
#include <vector>

#include "lib/base/error.h"
#include "src/sandbox/child.h"

namespace tolvo::sandbox::os {

struct OpenedRoot {
  std::filesystem::path path;  // where the opened folder or file lies (canonical)
  SharedFd fd;                 // O_PATH
};

// Opens `path` (made absolute): links are followed above every folder of
// `writable`, and refused from there on, the last component included. Fails
// with ELOOP at a link and ENOENT when something is missing.
Result<OpenedRoot> open_root(const std::filesystem::path& path, const std::vector<std::filesystem::path>& writable);

// Each of `paths` opened by open_root, sorted by where it lies so that a
// folder comes before what is inside it, without duplicates. A missing path
// is skipped; one that is refused is skipped and logged.
std::vector<OpenedRoot> open_roots(const std::vector<std::filesystem::path>& paths,
                                   const std::vector<std::filesystem::path>& writable);

// Whether `path` is `root` or lies below it (both absolute and normal).
bool below(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tolvo::sandbox::os

#endif  // TOLVO_SRC_SANDBOX_ROOTS_H_
