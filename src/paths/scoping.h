// Confinement of tool and message paths to a session's root folder.
//
// normalize_scoped_path maps a path argument to an absolute path under the
// root by text alone; ensure_within_root then checks on disk that symbolic
// links keep it there. The error messages reach the model verbatim.
//
// Pure functions, callable from any thread. ensure_within_root blocks on
// file-system queries; the others are pure.
#ifndef TOLVO_SRC_PATHS_SCOPING_H_
#define TOLVO_SRC_PATHS_SCOPING_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "src/paths/paths.h"

namespace tolvo::paths::scoping {

// The longest path the system opens (PATH_MAX less its NUL); a longer one is
// refused before any file-system call.
inline constexpr size_t kMaxPathBytes = 4095;

// `raw` (trimmed, expanded against `dirs.home`) as root/relative, refusing
// empty, escaping, host (is_host_absolute), other-session and over-long
// (kMaxPathBytes) paths.
Result<std::filesystem::path> normalize_scoped_path(const std::filesystem::path& root, std::string_view raw,
                                                    const UserDirs& dirs);

// Fails when `path`, with links resolved, leaves `root`, or is a dangling link
// (a link loop, or more than 40 links on the way, counts as one), or when
// either is longer than kMaxPathBytes. A path that does not exist yet is
// judged by its nearest existing ancestor; a root that does not exist yet
// passes. One pass over the components, from folder descriptors.
Status ensure_within_root(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether an absolute path belongs to the host rather than to a project: one
// under `workspace_root` or kFallbackWorkspaceRoot, or in a system folder.
bool is_host_absolute(std::string_view path, const std::filesystem::path& workspace_root);

// `path` relative to `root` ("." for the root), else the path's own text; lossy UTF-8.
std::string to_scoped_display(const std::filesystem::path& root, const std::filesystem::path& path);

// workspace_root/.tolvo/scratch/<sanitised session id>.
std::filesystem::path session_scratch_root(const std::filesystem::path& workspace_root, std::string_view session_id);

// The main folder of main/.tolvo/{sessions,worktrees}/<id>; nothing for other shapes.
std::optional<std::filesystem::path> project_main_from_session_root(const std::filesystem::path& session_root);

// Trimmed, not empty, not "." or "..", and free of "/", "\" and NUL.
bool is_plain_path_segment(std::string_view text);

}  // namespace tolvo::paths::scoping

#endif  // TOLVO_SRC_PATHS_SCOPING_H_
