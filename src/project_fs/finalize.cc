// ProjectFs::finalize_session and discard_session: the end of a run.
#include <set>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/crypto/crypto.h"
#include "lib/runtime/blocking.h"
#include "src/manager/client.h"
#include "src/project_fs/layout.h"
#include "src/project_fs/merge.h"
#include "src/project_fs/project_fs.h"
#include "src/project_fs/sync.h"
#include "src/project_fs/upload.h"
#include "src/telemetry/log.h"

namespace tolvo::project_fs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::project_fs";
constexpr std::string_view kPendingNotSaved = "failed to save the pending change lists";

// Whether the store-sync record holds `path` with the content main has now.
bool store_has(const fs::path& main_dir, const std::string& path, const sync::HashMap& record) {
  // Whatever cannot be confirmed counts as not held: a path without a record, or a file that
  // cannot be measured or read. The caller then lists the file for upload again instead of
  // dropping it.
  auto known = record.find(path);
  if (known == record.end()) return false;
  std::error_code ec;
  const auto size = fs::file_size(main_dir / path, ec);
  // Tested before the read, so a file above the limit is not loaded into memory just to be hashed.
  if (ec || size > sync::kMaxUploadBytes) return false;
  auto bytes = read_file(main_dir / path);
  // Main may have changed since the record was written, so the hash is taken from the bytes it
  // holds now.
  return bytes && crypto::sha256_hex(*bytes) == known->second;
}

// The uploads of this finalisation: the merge's writes, then the files listed
// by an earlier finalisation, or by a merge cut short, that main holds and the
// store may lack.
std::vector<sync::PendingUpsert> uploads_of(const fs::path& main_dir, const std::vector<merge::HashMergeWrite>& writes,
                                            const sync::PendingList& earlier, const sync::HashMap& record) {
  std::vector<sync::PendingUpsert> out;
  // Keeps one upload per path. The merge's writes go in first, so their conflict flag wins over
  // that of an earlier entry for the same path.
  std::set<std::string> seen;
  for (const merge::HashMergeWrite& w : writes) {
    out.push_back({w.stored_path, main_dir / w.stored_path, "", w.is_conflict});
    seen.insert(w.stored_path);
  }
  for (const auto& [path, is_conflict] : earlier) {
    std::error_code ec;
    // Earlier entries come from disk and may be out of date, so each is checked against main as it
    // is now. With writes {a} and earlier {a, b}, a is listed once, and b only if it is still a
    // regular file in main.
    if (!is_store_path(path) || seen.contains(path) || !fs::is_regular_file(main_dir / path, ec)) continue;
    // This check may read and hash the whole file, so it comes after the cheap ones.
    if (store_has(main_dir, path, record)) continue;
    out.push_back({path, main_dir / path, "", is_conflict});
    seen.insert(path);
  }
  return out;
}

// The deletions of this finalisation: the merge's, then those an earlier
// finalisation made in main but failed to send, for paths main still lacks.
std::vector<std::string> deletions_of(const fs::path& main_dir, const std::vector<std::string>& deleted,
                                      const std::vector<std::string>& earlier,
                                      const std::vector<sync::PendingUpsert>& uploads) {
  std::vector<std::string> out = deleted;
  std::set<std::string> seen(deleted.begin(), deleted.end());
  // A path about to be uploaded must not also be deleted. If an earlier finalisation deleted a.txt
  // and this merge wrote it again, the upload stands and the old deletion is dropped.
  for (const sync::PendingUpsert& u : uploads) seen.insert(u.path);
  for (const std::string& path : earlier) {
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as present and keeps
    // its path from being marked deleted.
    if (!is_store_path(path) || seen.contains(path) || fs::exists(fs::symlink_status(main_dir / path, ec))) continue;
    out.push_back(path);
    seen.insert(path);
  }
  return out;
}

struct Pending {
  // Each entry is a path with its conflict flag; the store location is not saved, as it is looked
  // up anew before each upload.
  sync::PendingList upserts;
  std::vector<std::string> deletes;
};

// What this finalisation sends to the store.
struct Changes {
  std::vector<sync::PendingUpsert> uploads;
  std::vector<std::string> deletions;
};

// The merge's changes with those an earlier finalisation left pending.
asio::awaitable<Changes> changes_of(const fs::path& main_dir, const merge::HashMergeResult& merged) {
  // Copies: the work runs to its end even when this task is aborted.
  auto work = [main_dir, writes = merged.writes, deleted = merged.deleted] {
    // Both lists must be read before save_pending replaces them with those of this finalisation.
    const sync::PendingList upserts = sync::load_pending_upserts_blocking(main_dir);
    const std::vector<std::string> deletes = sync::load_pending_deletes_blocking(main_dir);
    auto record = sync::load_hash_map_blocking(store_sync_path(main_dir));
    // A missing or unreadable record counts as empty, so store_has finds nothing and the earlier
    // files still in main are sent again.
    const sync::HashMap known = record && *record ? **record : sync::HashMap{};
    Changes changes;
    changes.uploads = uploads_of(main_dir, writes, upserts, known);
    // Needs the finished uploads, which overrule earlier deletions of the same paths.
    changes.deletions = deletions_of(main_dir, deleted, deletes, changes.uploads);
    return changes;
  };
  co_return co_await runtime::run_blocking(std::move(work));
}

// Gives each upload that is not a conflict copy the store location the
// store already has for its path, so that it is versioned there.
asio::awaitable<Status> add_store_locations(manager::WorkspaceManagerClient& client, const std::string& project_id,
                                            std::vector<sync::PendingUpsert>& uploads) {
  std::vector<std::string> known_paths;
  for (const sync::PendingUpsert& u : uploads) {
    // Conflict copies are not asked about, so they are sent without a known location.
    if (!u.is_conflict) known_paths.push_back(u.path);
  }
  if (known_paths.empty()) co_return Status{};
  auto listed = co_await client.get_project_files_metadata(project_id, std::move(known_paths), false);
  if (!listed) co_return fail(std::move(listed.error()).context("get project files metadata for finalize"));
  std::map<std::string, std::string> location;
  for (const proto::ProjectFileMetadata& f : listed->files()) {
    if (f.deleted()) {
      // Entries are applied in the order listed and the last one for a path decides: a location
      // followed by a deleted entry leaves the path without one.
      location.erase(f.path());
    } else {
      location[f.path()] = f.s3_location();
    }
  }
  for (sync::PendingUpsert& u : uploads) {
    // The flag is tested again here, so a conflict copy gets no location even if the reply happens
    // to name its path.
    if (auto it = location.find(u.path); !u.is_conflict && it != location.end()) u.s3_location = it->second;
  }
  co_return Status{};
}

// Main now holds these changes; until the store has them too, they stay
// listed on disk so that the next finalisation sends them again (and the
// pull does not fetch the deleted files back). A failure is only logged.
asio::awaitable<void> save_pending(const fs::path& main_dir, const std::string& project_id, const Changes& changes) {
  Pending pending;
  // Copied rather than moved, because the caller still has to send `changes`.
  for (const sync::PendingUpsert& u : changes.uploads) pending.upserts.emplace_back(u.path, u.is_conflict);
  pending.deletes = changes.deletions;
  auto save = [main_dir, pending = std::move(pending)]() -> Status {
    // An empty list clears the saved one, which also drops old entries that uploads_of found to be
    // settled.
    if (pending.upserts.empty()) {
      sync::clear_pending_upserts_blocking(main_dir);
    } else if (Status s = sync::save_pending_upserts_blocking(main_dir, pending.upserts); !s) {
      // Returning here leaves the saved deletions as they were.
      return s;
    }
    if (pending.deletes.empty()) {
      sync::clear_pending_deletes_blocking(main_dir);
      return {};
    }
    return sync::save_pending_deletes_blocking(main_dir, pending.deletes);
  };
  if (Status s = co_await runtime::run_blocking(std::move(save)); !s) {
    log::warn(kTarget, kPendingNotSaved, {{"project_id", project_id}, {"error", s.error().chain()}});
  }
}

// Uploads the changed files in batches, records them as synced and clears
// their pending list.
asio::awaitable<Status> upload_changed(manager::WorkspaceManagerClient& client, const SessionFsContext& ctx,
                                       std::vector<sync::PendingUpsert> uploads) {
  if (uploads.empty()) co_return Status{};
  // Taken now because `uploads` is moved away before the last log line needs the count.
  const size_t count = uploads.size();
  log::debug(kTarget, "upserting changed project files (batched; versioned on workspace_manager)",
             {{"project_id", ctx.project_id}, {"session_id", ctx.session_id}, {"upsert_count", count}});
  auto uploaded = co_await sync::upsert_project_files_in_batches(client, ctx.project_id, std::move(uploads));
  // Returning before the clear keeps the pending list on disk for the next finalisation.
  if (!uploaded) co_return fail(std::move(uploaded.error()).context("upsert project file metadata"));
  std::vector<std::string> none;
  // Recorded before the list is cleared. In the other order, a stop between the two steps would
  // leave files that are neither pending nor known to be synced.
  co_await sync::record_store_sync(ctx.main_dir, std::move(*uploaded), std::move(none));
  auto clear = [main_dir = ctx.main_dir] { sync::clear_pending_upserts_blocking(main_dir); };
  co_await runtime::run_blocking(std::move(clear));
  log::info(kTarget, "synced changed project files to metadata store and S3",
            {{"project_id", ctx.project_id}, {"session_id", ctx.session_id}, {"upsert_count", count}});
  co_return Status{};
}

// Marks the deleted files deleted in the store, records that and clears
// their pending list.
asio::awaitable<Status> mark_deleted(manager::WorkspaceManagerClient& client, const SessionFsContext& ctx,
                                     const std::vector<std::string>& deletions) {
  if (deletions.empty()) co_return Status{};
  const size_t count = deletions.size();
  log::debug(kTarget, "marking deleted project files",
             {{"project_id", ctx.project_id}, {"session_id", ctx.session_id}, {"delete_count", count}});
  // The request takes its paths by move, while `deletions` is needed again for the record below.
  std::vector<std::string> paths = deletions;
  auto marked = co_await client.mark_project_files_deleted(ctx.project_id, std::move(paths));
  if (!marked) co_return fail(std::move(marked.error()).context("mark project files deleted"));
  std::vector<std::pair<std::string, std::string>> none;
  // As with uploads, the record comes before the clear, so a stop in between only means that the
  // deletions are considered again.
  co_await sync::record_store_sync(ctx.main_dir, std::move(none), deletions);
  auto clear = [main_dir = ctx.main_dir] { sync::clear_pending_deletes_blocking(main_dir); };
  co_await runtime::run_blocking(std::move(clear));
  log::info(kTarget, "marked deleted project files in metadata store and S3",
            {{"project_id", ctx.project_id}, {"session_id", ctx.session_id}, {"delete_count", count}});
  co_return Status{};
}

}  // namespace

asio::awaitable<Result<FinalizeSessionResult>> ProjectFs::finalize_session_inner(SessionFsContext ctx) {
  // The guard lives until this coroutine ends, so the project's lock spans the merge, the store
  // requests and the refresh.
  ProjectLockGuard lock = co_await project_lock(ctx.project_id);
  // The run has ended, so no tool of the host's is writing in the session either.
  auto tidy = [main_dir = ctx.main_dir, session_dir = ctx.session_dir] {
    sync::remove_atomic_leftovers_blocking(main_dir);
    sync::remove_atomic_leftovers_blocking(session_dir);
  };
  // Done before the merge compares the two trees, so that files removed here are neither merged
  // nor uploaded.
  co_await runtime::run_blocking(std::move(tidy));
  auto baseline = co_await get_session_state_map(ctx.project_id, ctx.session_id);
  // Without a baseline the merge cannot run, and main has not been merged into yet.
  if (!baseline) co_return fail(std::move(baseline.error()));
  paths::UserDirs dirs = dirs_;
  auto merged = co_await merge::merge_session_into_main_by_hash(ctx.session_dir, ctx.main_dir, std::move(*baseline),
                                                                hash_cache_, std::move(dirs));
  if (!merged) co_return fail(std::move(merged.error()).context("hash-based session→main merge"));

  Changes changes = co_await changes_of(ctx.main_dir, *merged);
  // Must come after the merge, which has changed main, and before the first store request. Each
  // failure return below then leaves the unsent changes listed on disk.
  co_await save_pending(ctx.main_dir, ctx.project_id, changes);
  if (Status s = co_await add_store_locations(*client_, ctx.project_id, changes.uploads); !s) {
    co_return fail(std::move(s.error()));
  }
  // Uploads go before deletions; if they fail, no deletion is sent and both lists stay pending.
  // Only `uploads` is moved from, so `changes.deletions` can still be used below.
  if (Status s = co_await upload_changed(*client_, ctx, std::move(changes.uploads)); !s) {
    co_return fail(std::move(s.error()));
  }
  if (Status s = co_await mark_deleted(*client_, ctx, changes.deletions); !s) {
    co_return fail(std::move(s.error()));
  }

  // Reached only once the uploads and deletions have succeeded, so a failed finalisation does not
  // refresh the session.
  if (Status s = co_await refresh_session(ctx.project_id, ctx.session_id, ctx.main_dir, ctx.session_dir, false); !s) {
    co_return fail(std::move(s.error()));
  }
  auto next = co_await get_session_state_map(ctx.project_id, ctx.session_id);
  // The count is only for the log line; if the state cannot be read it is 0 and the finalisation
  // still succeeds.
  const size_t refreshed = next ? next->size() : 0;
  log::debug(kTarget, "session filesystem finalized and baseline refreshed",
             {{"project_id", ctx.project_id},
              {"session_id", ctx.session_id},
              {"refreshed_files", refreshed},
              {"conflict_count", merged->conflicts.size()}});
  FinalizeSessionResult result;
  // Moved after the log line above, which still reads the number of conflicts.
  result.conflicts = std::move(merged->conflicts);
  co_return result;
}

asio::awaitable<Result<FinalizeSessionResult>> ProjectFs::finalize_session(SessionFsContext ctx) {
  // Git sessions take their own path and skip both the hash merge and the completion record below.
  if (ctx.file_system_type == "git") co_return co_await finalize_git_session(std::move(ctx));
  log::debug(kTarget, "finalizing session filesystem and syncing back to main workspace",
             {{"project_id", ctx.project_id},
              {"session_id", ctx.session_id},
              {"main_dir", ctx.main_dir.native()},
              {"session_dir", ctx.session_dir.native()}});
  // Passes a copy, since the ids in `ctx` are needed again for the completion record.
  auto result = co_await finalize_session_inner(ctx);
  // A failed finalisation returns here and so is not recorded as completed.
  if (!result) co_return result;
  const auto now = std::chrono::system_clock::now();
  // By now the changes are merged and sent, so a failure to record the time is only logged and the
  // caller still gets the conflicts.
  if (Status s = co_await record_session_clone_completed(ctx.project_id, ctx.session_id, now); !s) {
    log::warn(kTarget, "failed to record session clone completion metadata",
              {{"project_id", ctx.project_id}, {"session_id", ctx.session_id}, {"error", s.error().chain()}});
  } else {
    log::debug(kTarget, "recorded session clone completion metadata",
               {{"project_id", ctx.project_id}, {"session_id", ctx.session_id}});
  }
  co_return result;
}

asio::awaitable<Status> ProjectFs::discard_session(SessionFsContext ctx) {
  if (ctx.file_system_type == "git") {
    co_await git_.remove_session_worktree(ctx.project_id, ctx.session_dir);
    co_return Status{};
  }
  sync::forget_tree(*hash_cache_, ctx.session_dir);
  // The work holds its own copy of `ctx`, so it does not depend on this coroutine's frame.
  auto work = [ctx]() -> Status {
    std::error_code ec;
    fs::remove(sync::session_base_path(ctx.main_dir, ctx.session_id), ec);
    // remove_all sets `ec` anew, so only the removal of the session folder decides the result.
    fs::remove_all(ctx.session_dir, ec);
    // A folder that is already gone counts as discarded, so discarding a session twice is not an
    // error.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail(Error::from_errno(ec.value()).context(fmt::format("remove {}", ctx.session_dir.native())));
    }
    return {};
  };
  co_return co_await runtime::run_blocking(std::move(work));
}

}  // namespace tolvo::project_fs
