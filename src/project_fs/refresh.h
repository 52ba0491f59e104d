// The refresh of a regular session's working copy from the main folder, by
// content hash against the session's baseline: what main changed and the
// session did not is copied in (or removed), what the session changed stays.
// Without a baseline the copy becomes a mirror of main (hidden paths aside).
//
// Blocking; the caller holds the project lock and runs it on the blocking
// pool. Files are written and removed below the session root without
// following links: the agent's commands may still be running there.
#ifndef TOLVO_SRC_PROJECT_FS_REFRESH_H_
#define TOLVO_SRC_PROJECT_FS_REFRESH_H_

#include <filesystem>
#include <optional>

#include "lib/base/error.h"
#include "src/project_fs/hash_tree.h"

namespace tolvo::project_fs::sync {

// Refreshes `session_dir` from `main_dir` and returns the new baseline.
// Errors: the hash walks', "copy main→session '{}'". A path whose target
// lies behind a link is skipped with the warning "not refreshing session path".
Result<HashMap> refresh_session_tree_blocking(const std::filesystem::path& main_dir,
                                              const std::filesystem::path& session_dir,
                                              const std::optional<HashMap>& baseline, const HashCacheHandle& cache);

}  // namespace tolvo::project_fs::sync

#endif  // TOLVO_SRC_PROJECT_FS_REFRESH_H_
