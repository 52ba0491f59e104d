// The workspace root: the folder under which every project tree lives.
#ifndef TOLVO_SRC_PATHS_WORKSPACE_ROOT_H_
#define TOLVO_SRC_PATHS_WORKSPACE_ROOT_H_

#include <filesystem>

namespace tolvo::paths {

// WORKSPACE_ROOT when set, UTF-8 and not blank (used untrimmed); else the home
// folder joined with ".tolvo/workspace"; else "/home/tolvo/workspace". Reads
// the environment on every call; thread-safe.
std::filesystem::path default_workspace_root();

}  // namespace tolvo::paths

#endif  // TOLVO_SRC_PATHS_WORKSPACE_ROOT_H_
