/*
 * Brings a project's main folder in line with the metadata store without overwriting local edits.
 * A first request lists the files without their contents; comparing that list with the hashes on
 * disk and the record of the last pull gives a plan of removals and fetches. A second round of
 * requests gets the contents in batches, and each file is checked before it is written. The plan
 * is passed from step to step and collects the new record, which is saved before failures are
 * reported. File work runs on the blocking pool.
 */
#include "src/project_fs/store_pull.h"

#include <map>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/crypto/crypto.h"
#include "lib/runtime/blocking.h"
#include "src/manager/client.h"
#include "src/project_fs/layout.h"
#include "src/project_fs/sync.h"
#include "src/project_fs/upload.h"
#include "src/telemetry/log.h"

namespace tolvo::project_fs::sync {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::project_fs";
constexpr std::string_view kSkipGit = "skipping S3 store pull for git-backed project";
constexpr std::string_view kSyncing = "syncing main project directory from metadata store";
constexpr std::string_view kEmptyContent =
    "store returned empty content for non-empty project file; refusing to write placeholder";
constexpr std::string_view kHashMismatch = "store content hash mismatch; refusing to write";
constexpr std::string_view kSynced = "synced main project directory from metadata store";

// The numbers go into the closing log line and decide nothing.
struct Counters {
  unsigned long synced_files = 0;
  unsigned long deleted_files = 0;
  unsigned long skipped_up_to_date = 0;
  unsigned long kept_local = 0;
};

// What phase 1 decided, and what phase 2 wrote.
struct Plan {
  std::set<std::string> fetch;
  std::map<std::string, std::int64_t> sizes;
  // Path to the hash on which main and the store last agreed. A file on disk with another hash was
  // changed locally.
  HashMap record;
  Counters counters;
  // Whatever is in `fetch` but not in here at the end counts as failed, so a path may be added
  // only after its write succeeded.
  std::set<std::string> written;
};

// Phase 1 over the listing, on the blocking pool: removes the files the store
// deleted and plans the fetches.
Plan plan_pull(const fs::path& main_dir, const std::vector<proto::ProjectFileMetadata>& listed, const HashMap& tree,
               HashMap record) {
  Plan plan;
  plan.record = std::move(record);
  // Removed from main by a finalisation whose deletion request has not gone through yet.
  const std::vector<std::string> pending = load_pending_deletes_blocking(main_dir);
  // These paths are not fetched while they are missing from main, or the pull would bring back
  // files that were just removed.
  const std::set<std::string> removed_here(pending.begin(), pending.end());
  for (const proto::ProjectFileMetadata& f : listed) {
    const std::string& rel = f.path();
    // Paths refused here are neither fetched nor deleted, which keeps names from the store from
    // reaching places where project files do not belong.
    if (!is_store_path(rel)) continue;
    std::optional<std::string> local;
    if (auto it = tree.find(rel); it != tree.end()) {
      local = it->second;
    } else {
      std::error_code ec;
      // Paths the walk leaves out (hidden ones) are read here.
      if (fs::is_regular_file(main_dir / rel, ec)) {
        if (auto bytes = read_file(main_dir / rel)) local = crypto::sha256_hex(*bytes);
      }
    }
    if (!local) {
      if (f.deleted()) {
        // Gone on both sides, so the old hash is dropped. Kept, it would make a later file of that
        // name look like a local change.
        plan.record.erase(rel);
      } else if (!removed_here.contains(rel)) {
        plan.fetch.insert(rel);
        plan.sizes[rel] = f.size_bytes();
      }
      continue;
    }
    auto known = plan.record.find(rel);
    // A file without a record counts as unchanged, so the store wins over it. With record h1 and
    // store h3, a local h1 is fetched anew, while a local h2 is an edit and is kept.
    const bool unchanged_locally = known == plan.record.end() || known->second == *local;
    if (f.deleted()) {
      if (unchanged_locally) {
        std::error_code ec;
        fs::remove(main_dir / rel, ec);
        plan.record.erase(rel);
        ++plan.counters.deleted_files;
      } else {
        // The record is left as it was, so the next pull still sees the edit and keeps the file
        // again.
        ++plan.counters.kept_local;
      }
    } else if (*local == f.sha256()) {
      // Both sides may have reached the same new content on their own: with record h1 and h2 on
      // both, the record moves to h2, so that h2 is not taken for a local edit later.
      plan.record[rel] = f.sha256();
      ++plan.counters.skipped_up_to_date;
    } else if (unchanged_locally) {
      plan.fetch.insert(rel);
      plan.sizes[rel] = f.size_bytes();
    } else {
      ++plan.counters.kept_local;
    }
  }
  return plan;
}

// Phase 2 for one answer, on the blocking pool: writes the verified files.
Status write_fetched(const fs::path& main_dir, const std::string& project_id,
                     const proto::GetProjectFilesMetadataResponse& answer, Plan* plan) {
  for (const proto::ProjectFileMetadata& f : answer.files()) {
    // Only planned paths are written, as the plan has already ruled out files with local edits.
    if (f.deleted() || !is_store_path(f.path()) || !plan->fetch.contains(f.path())) continue;
    if (content_missing_for_nonempty_file(f)) {
      log::warn(kTarget, kEmptyContent,
                {{"project_id", project_id},
                 {"path", f.path()},
                 {"size_bytes", static_cast<long long>(f.size_bytes())},
                 {"sha256", f.sha256()},
                 {"content_len", f.content().size()}});
      // Skips this one file and goes on with the batch. Its path stays out of `written` and so
      // appears in the final error.
      continue;
    }
    if (!f.sha256().empty()) {
      const std::string actual = crypto::sha256_hex(f.content());
      if (actual != f.sha256()) {
        log::warn(kTarget, kHashMismatch,
                  {{"project_id", project_id}, {"path", f.path()}, {"expected", f.sha256()}, {"actual", actual}});
        continue;
      }
    }
    // A failed write ends the pull before the record is saved. Files already written are no
    // problem for the next pull: their hash equals the store's, so they are recorded then.
    if (Status s = write_main_file_blocking(main_dir, f.path(), f.content()); !s) return s;
    plan->record[f.path()] = f.sha256();
    plan->written.insert(f.path());
    ++plan->counters.synced_files;
  }
  return {};
}

}  // namespace

asio::awaitable<Status> pull_main_from_store(manager::WorkspaceManagerClient& client, HashCacheHandle cache,
                                             std::string project_id, fs::path main_dir) {
  std::error_code ec;
  // symlink_status does not follow links, so a .git that is a folder, a plain file or even a
  // dangling link marks the project as git-backed.
  if (fs::exists(fs::symlink_status(main_dir / ".git", ec))) {
    log::debug(kTarget, kSkipGit, {{"project_id", project_id}, {"main_dir", main_dir.native()}});
    co_return Status{};
  }
  log::debug(kTarget, kSyncing, {{"project_id", project_id}, {"main_dir", main_dir.native()}});

  std::vector<std::string> every_file;
  auto listed = co_await client.get_project_files_metadata(project_id, std::move(every_file), false);
  if (!listed) co_return fail(std::move(listed.error()).context("get project files metadata (phase 1, no content)"));
  auto tree = co_await hash_tree(main_dir, cache);
  if (!tree) co_return fail(std::move(tree.error()));
  const fs::path record_path = store_sync_path(main_dir);
  // On the first pull there is no record, and an empty map takes its place; local files that
  // differ from the store are then replaced by its version.
  auto record = co_await load_hash_map(record_path);
  if (!record) co_return fail(std::move(record.error()));

  std::vector<proto::ProjectFileMetadata> files(listed->files().begin(), listed->files().end());
  auto plan_work = [main_dir, files = std::move(files), tree = std::move(*tree),
                    record = record->value_or(HashMap{})]() mutable {
    return plan_pull(main_dir, files, tree, std::move(record));
  };
  // Shared with the blocking work, which runs to its end even when this task is aborted.
  auto plan = std::make_shared<Plan>(co_await runtime::run_blocking(std::move(plan_work)));

  if (!plan->fetch.empty()) {
    // std::set iterates in ascending byte order.
    const std::vector<std::string> sorted(plan->fetch.begin(), plan->fetch.end());
    // Batches run strictly one after another, each write awaited before the next request, so one
    // job at a time changes the plan and it needs no lock.
    for (std::vector<std::string>& batch : batch_paths_by_size(sorted, plan->sizes)) {
      auto answer = co_await client.get_project_files_metadata(project_id, std::move(batch), true);
      if (!answer) co_return fail(std::move(answer.error()).context("get project files metadata (phase 2, with content)"));
      auto write_work = [main_dir, project_id, answer = std::move(*answer), plan] {
        return write_fetched(main_dir, project_id, answer, plan.get());
      };
      if (Status s = co_await runtime::run_blocking(std::move(write_work)); !s) co_return s;
    }
  }

  // Saved before the failures are looked at, so files that did arrive are recorded even when
  // others did not. A missing file that failed is planned again by the next pull.
  if (Status s = co_await save_hash_map(record_path, plan->record); !s) co_return s;

  std::vector<std::string> failed;
  for (const std::string& rel : plan->fetch) {
    if (!plan->written.contains(rel)) failed.push_back(rel);
  }
  log::debug(kTarget, kSynced,
             {{"project_id", project_id},
              {"synced_files", plan->counters.synced_files},
              {"deleted_files", plan->counters.deleted_files},
              {"skipped_up_to_date", plan->counters.skipped_up_to_date},
              {"kept_local", plan->counters.kept_local},
              {"failed_missing_content", failed.size()}});
  // A partly filled main is an error for the caller, who must not build a session on it;
  // init_session stops at this point.
  if (!failed.empty()) {
    std::string joined;
    for (const std::string& rel : failed) joined += (joined.empty() ? "" : ", ") + rel;
    co_return fail(fmt::format("failed to hydrate {} project file(s) from store (missing/invalid content): {}",
                               failed.size(), joined));
  }
  co_return Status{};
}

}  // namespace tolvo::project_fs::sync
