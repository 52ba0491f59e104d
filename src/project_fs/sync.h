// The files of the main folder's state: atomic writes, hash-map files (the
// store-sync record, session baselines), base blobs and the write of a main
// file that keeps its old text as a blob. Also the request batching shared by
// the store pull and the upload.
//
// Callers serialise the writers of one main folder with the project lock;
// nothing here locks. The awaitable forms run on the blocking pool; any task
// may call them.
#ifndef TOLVO_SRC_PROJECT_FS_SYNC_H_
#define TOLVO_SRC_PROJECT_FS_SYNC_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "src/project_fs/hash_tree.h"

namespace tolvo::project_fs::sync {

// Largest number of files, and of content bytes, in one request that carries
// content (a single larger file goes alone).
inline constexpr size_t kMaxBatchFiles = 50;
inline constexpr std::uint64_t kMaxBatchBytes = 4'194'304;

// Files larger than this are never read whole by the merge: they merge as
// binary files (copied whole from the one side that changed them, a conflict
// where both did), and their old versions are not kept as base blobs.
inline constexpr std::uint64_t kMaxMergeFileBytes = 8'388'608;

// main/.tolvo/session_bases/{session_id}.json
std::filesystem::path session_base_path(const std::filesystem::path& main_dir, std::string_view session_id);

// Creates the parent folder of `path` with its missing ancestors.
Status ensure_parent_dir_blocking(const std::filesystem::path& path);
boost::asio::awaitable<Status> ensure_parent_dir(std::filesystem::path path);

// Creates the folder of `path` and replaces `path` with `bytes` through
// write_file_atomic (a fresh ".{name}.{random}.tolvo-tmp" beside it, synced
// and renamed), so readers see the old file or the whole new one. Errors:
// "no file name in '{}'", "write temp '{}'", "rename temp to '{}'".
Status write_atomic_blocking(const std::filesystem::path& path, std::string_view bytes);
boost::asio::awaitable<Status> write_atomic(std::filesystem::path path, std::string bytes);

// Removes the temporary files of atomic writes (".{name}.{12 letters or
// digits}.tolvo-tmp") that a killed write left in `main_dir` (a project
// folder, or a session's copy) and its state folder; session folders and
// ".git" are not entered. Failures are ignored.
// Returns how many were removed. Callers hold the project lock, so no write
// of the host's own is under way.
size_t remove_atomic_leftovers_blocking(const std::filesystem::path& main_dir);

// Reads a JSON object of text values; no file gives nothing. Errors:
// "read '{}'", "parse '{}'".
Result<std::optional<HashMap>> load_hash_map_blocking(const std::filesystem::path& path);
boost::asio::awaitable<Result<std::optional<HashMap>>> load_hash_map(std::filesystem::path path);

// Writes the map as compact JSON with write_atomic.
Status save_hash_map_blocking(const std::filesystem::path& path, const HashMap& map);
boost::asio::awaitable<Status> save_hash_map(std::filesystem::path path, HashMap map);

// Sets the uploaded entries, then drops the deleted paths, in the main
// folder's store-sync record. Never fails: a failure is logged as
// "failed to record store sync state" and the record keeps its old content.
boost::asio::awaitable<void> record_store_sync(std::filesystem::path main_dir,
                                               std::vector<std::pair<std::string, std::string>> uploaded,
                                               std::vector<std::string> deleted);

// Replaces main/rel with `content`; the file's old bytes, when readable, free
// of NUL and no larger than kMaxMergeFileBytes, are kept first as the blob
// named by their hash. Error: "write main file '{}'" (or the blob write's own).
Status write_main_file_blocking(const std::filesystem::path& main_dir, std::string_view rel, std::string_view content);

// The same with a copy of the regular file `src_fd` as the content and its
// permission bits, streamed, never read whole.
Status write_main_file_from_blocking(const std::filesystem::path& main_dir, std::string_view rel, int src_fd);
boost::asio::awaitable<Status> write_main_file(std::filesystem::path main_dir, std::string rel, std::string content);

// Splits `paths`, in order, into batches of at most kMaxBatchFiles paths and
// kMaxBatchBytes by `sizes` (missing or negative sizes count 0); a path over
// the byte limit forms a batch alone.
std::vector<std::vector<std::string>> batch_paths_by_size(const std::vector<std::string>& paths,
                                                          const std::map<std::string, std::int64_t>& sizes);

// Adds `n` to `total` without wrapping.
std::uint64_t saturating_add(std::uint64_t total, std::uint64_t n);

}  // namespace tolvo::project_fs::sync

#endif  // TOLVO_SRC_PROJECT_FS_SYNC_H_
