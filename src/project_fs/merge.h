// The three-way merge of a regular session's working copy into the main
// folder, by content hash against the session's baseline. A file only the
// session changed is written into main; one both sides changed is merged as
// text with `git merge-file`; where that is impossible or conflicts, main
// keeps its version and the session's is written beside it as a conflict
// copy, with a FileConflictInfo record. A file over sync::kMaxMergeFileBytes
// on any side is never read whole: it merges as a binary file, streamed into
// main from the session. A file the session removed while main
// changed it stays in main, recorded as a "concurrent" conflict whose
// conflict_path is the path itself.
//
// Called by finalisation, which holds the project lock. Session files are
// read below the session root without following links: the agent's
// background commands may still be changing the session.
#ifndef TOLVO_SRC_PROJECT_FS_MERGE_H_
#define TOLVO_SRC_PROJECT_FS_MERGE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "src/paths/paths.h"
#include "src/project_fs/file_conflicts.h"
#include "src/project_fs/hash_tree.h"

namespace tolvo::project_fs::merge {

// One file written into main.
struct HashMergeWrite {
  std::string path;         // the session file it came from
  std::string stored_path;  // where main now holds it: path, or the conflict copy
  bool is_conflict = false;

  bool operator==(const HashMergeWrite&) const = default;
};

struct HashMergeResult {
  std::vector<FileConflictInfo> conflicts;
  std::vector<HashMergeWrite> writes;
  std::vector<std::string> deleted;  // removed from main
};

// Merges `session_dir` into `main_dir` against `baseline`; text merges run in
// the host temporary folder of `dirs`. Errors: the hash
// walks', "read session file '{}'", "read main file '{}'", the writes' and
// the text merge's, "list pending changes before merge". Before main changes,
// every file the merge may write or remove, and each conflict copy before it
// is written, is added to the pending lists (upload.h); nothing done before an
// error is undone.
boost::asio::awaitable<Result<HashMergeResult>> merge_session_into_main_by_hash(std::filesystem::path session_dir,
                                                                                std::filesystem::path main_dir,
                                                                                sync::HashMap baseline,
                                                                                HashCacheHandle cache,
                                                                                paths::UserDirs dirs);

// The conflict copy's name for `rel` at `unix_seconds`: "{stem}.conflict.{s}.{ext}"
// split at the last "." of the whole path (unless first or last), else
// "{rel}.conflict.{s}". `n` above 1 adds "-{n}" after the seconds.
std::string conflict_path_at(std::string_view rel, std::uint64_t unix_seconds, int n = 1);

// conflict_path_at with the current wall-clock time.
std::string conflict_path(std::string_view rel);

// `git merge-file -p main base session` in a temporary folder of the host
// temporary folder of `dirs` (host_tmp.h): the merged
// bytes, or nothing when the merge has conflicts. Errors: "create temp dir for
// git merge-file", "spawn git merge-file", "git merge-file failed: {}".
boost::asio::awaitable<Result<std::optional<std::string>>> try_git_merge_file(std::string main, std::string base,
                                                                              std::string session,
                                                                              paths::UserDirs dirs);

}  // namespace tolvo::project_fs::merge

#endif  // TOLVO_SRC_PROJECT_FS_MERGE_H_
