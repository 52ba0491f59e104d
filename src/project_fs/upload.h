// Uploads of merged main files to the project store, in batches, and the
// pending lists that keep a failed upload or deletion from being forgotten.
//
// Any task may call; file reads run on the blocking pool. The caller holds
// the project lock.
#ifndef TOLVO_SRC_PROJECT_FS_UPLOAD_H_
#define TOLVO_SRC_PROJECT_FS_UPLOAD_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::project_fs::sync {

// Files larger than this (by their size on disk) are not uploaded.
inline constexpr std::uint64_t kMaxUploadBytes = 31'457'280;

// One file waiting for upload.
struct PendingUpsert {
  std::string path;                 // project-relative path in the store
  std::filesystem::path file_path;  // the file to read
  std::string s3_location;          // the store's location of the file it replaces, or ""
  bool is_conflict = false;

  bool operator==(const PendingUpsert&) const = default;
};

// Reads and uploads each file, in requests of at most 50 files and 4 MiB of
// content (a larger file alone); files over kMaxUploadBytes are skipped with
// a warning. Returns (path, content hash) of every file put into a request.
// Errors: "stat '{}' for upload", "read '{}' for upload", "upsert project
// files metadata batch" over the client's error (later batches not sent).
boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> upsert_project_files_in_batches(
    manager::WorkspaceManagerClient& client, std::string project_id, std::vector<PendingUpsert> pending);

// Merged files that main holds and the store may not: written before an
// upload starts and removed once it succeeded, so that the next finalisation
// sends them again. Entries are (path, is_conflict).
using PendingList = std::vector<std::pair<std::string, bool>>;

// The list in main's ".tolvo/pending_upserts.json"; none for a missing file.
// An unreadable file is logged and read as empty.
PendingList load_pending_upserts_blocking(const std::filesystem::path& main_dir);
Status save_pending_upserts_blocking(const std::filesystem::path& main_dir, const PendingList& list);
void clear_pending_upserts_blocking(const std::filesystem::path& main_dir);

// The same for files removed from main but not yet marked deleted in the
// store (".tolvo/pending_deletes.json", a JSON array of paths): the pull does
// not fetch them back, and the next finalisation marks them.
std::vector<std::string> load_pending_deletes_blocking(const std::filesystem::path& main_dir);
Status save_pending_deletes_blocking(const std::filesystem::path& main_dir, const std::vector<std::string>& paths);
void clear_pending_deletes_blocking(const std::filesystem::path& main_dir);

// Adds to both lists what is not listed yet; the merge calls it before it
// changes main, so that a merge cut short leaves its changes listed. Nothing
// to add writes nothing. Errors: the writes'.
Status add_pending_blocking(const std::filesystem::path& main_dir, const PendingList& upserts,
                            const std::vector<std::string>& deletes);

}  // namespace tolvo::project_fs::sync

#endif  // TOLVO_SRC_PROJECT_FS_UPLOAD_H_
