// The pull of a regular project's file store into its main folder, decided
// by content hash against the store-sync record: files the store changed are
// fetched (in batches with content), files it deleted are removed, files
// changed locally since the last pull or upload are kept.
//
// The caller holds the project lock for the whole pull. Any task may call;
// file work runs on the blocking pool.
#ifndef TOLVO_SRC_PROJECT_FS_STORE_PULL_H_
#define TOLVO_SRC_PROJECT_FS_STORE_PULL_H_

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "src/project_fs/hash_tree.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::project_fs::sync {

// Brings `main_dir` in step with the store of `project_id`; a main folder
// holding ".git" is left alone. Store paths that are not canonical
// (is_store_path) are skipped in both phases. Content that is missing or does
// not match its hash is not written; such paths fail the pull after the
// record is saved: "failed to hydrate {} project file(s) from store
// (missing/invalid content): {}".
boost::asio::awaitable<Status> pull_main_from_store(manager::WorkspaceManagerClient& client, HashCacheHandle cache,
                                                    std::string project_id, std::filesystem::path main_dir);

}  // namespace tolvo::project_fs::sync

#endif  // TOLVO_SRC_PROJECT_FS_STORE_PULL_H_
