/*
 * Uploads merged files to the project store and keeps two JSON lists on disk of changes the store
 * may not have yet. An upload reads one file at a time on the blocking pool, hashes it, gathers
 * records into a batch and sends the batch when the next record would not fit. The lists are
 * loaded, extended and rewritten as whole files, so two writers at once could lose entries; the
 * project lock held by the caller prevents that. The blocking functions do their file work on the
 * calling thread.
 */
#include "src/project_fs/upload.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/crypto/crypto.h"
#include "lib/json/strict.h"
#include "lib/runtime/blocking.h"
#include "src/manager/client.h"
#include "src/project_fs/layout.h"
#include "src/project_fs/sync.h"
#include "src/telemetry/log.h"

namespace tolvo::project_fs::sync {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::project_fs";
constexpr std::string_view kTooLarge = "file too large to sync to the project store; skipped";
constexpr std::string_view kPendingUnreadable = "ignoring unreadable pending change list";

// A file read for upload, or skipped as too large.
struct ReadFile {
  bool too_large = false;
  std::uint64_t size = 0;
  std::string bytes;
};

// Being too large is a result here, not an error, so that one big file does not end the whole
// upload. The stat comes first, so a file already over the limit is never read into memory.
Result<ReadFile> read_for_upload(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return fail(Error::from_errno(errno).context(fmt::format("stat '{}' for upload", file.native())));
  }
  ReadFile out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (out.size > kMaxUploadBytes) {
    out.too_large = true;
    return out;
  }
  auto bytes = read_file(file, kMaxUploadBytes);
  // The limit is passed to the read as well, because the file can change after the stat. Only
  // EFBIG counts as too large; other read failures end the upload.
  if (!bytes && error_errno(bytes.error()) == EFBIG) {
    out.too_large = true;  // it grew since the stat
    return out;
  }
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("read '{}' for upload", file.native())));
  out.bytes = std::move(*bytes);
  return out;
}

// Moves the records out of `*batch` and leaves it empty before the request is awaited, so the
// caller can refill it at once. The caller's byte total is separate and must be reset there.
asio::awaitable<Status> send(manager::WorkspaceManagerClient& client, const std::string& project_id,
                             std::vector<proto::ProjectFileMetadata>* batch) {
  proto::UpsertProjectFilesMetadataRequest req;
  req.set_project_id(project_id);
  for (proto::ProjectFileMetadata& f : *batch) *req.add_files() = std::move(f);
  batch->clear();
  auto sent = co_await client.upsert_project_files_metadata(std::move(req));
  if (!sent) co_return fail(std::move(sent.error()).context("upsert project files metadata batch"));
  co_return Status{};
}

}  // namespace

asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> upsert_project_files_in_batches(
    manager::WorkspaceManagerClient& client, std::string project_id, std::vector<PendingUpsert> pending) {
  std::vector<std::pair<std::string, std::string>> uploaded;
  std::vector<proto::ProjectFileMetadata> batch;
  std::uint64_t total = 0;
  for (PendingUpsert& p : pending) {
    // The task holds its own copy of the path, so it refers to nothing in `pending` while it runs
    // on another thread.
    auto read_work = [file = p.file_path] { return read_for_upload(file); };
    Result<ReadFile> file = co_await runtime::run_blocking(std::move(read_work));
    if (!file) co_return fail(std::move(file.error()));
    if (file->too_large) {
      log::warn(kTarget, kTooLarge, {{"path", p.path}, {"size", file->size}, {"max", kMaxUploadBytes}});
      continue;
    }
    // Hash and size both come from the bytes read, not from the stat, so they describe exactly the
    // content sent. Both must be taken before the bytes are moved into the record.
    const std::string hash = crypto::sha256_hex(file->bytes);
    // The path is noted before its request goes out. That is sound because a failed send returns
    // an error in place of the whole list, even if earlier batches were accepted.
    uploaded.emplace_back(p.path, hash);
    proto::ProjectFileMetadata record;
    record.set_path(p.path);
    record.set_sha256(hash);
    record.set_size_bytes(static_cast<std::int64_t>(file->bytes.size()));
    record.set_is_conflict(p.is_conflict);
    record.set_deleted(false);
    record.set_s3_location(p.s3_location);
    record.set_content(std::move(file->bytes));
    const auto size = static_cast<std::uint64_t>(record.size_bytes());
    // The check runs before the record is added. With 3 MiB held, a 2 MiB file would make 5 MiB,
    // over the 4 MiB limit, so the 3 MiB go first and the new batch starts at 2 MiB. The test for
    // an empty batch lets a 10 MiB file in alone, and the next file then forces it out.
    if (!batch.empty() && (batch.size() >= kMaxBatchFiles || saturating_add(total, size) > kMaxBatchBytes)) {
      if (Status s = co_await send(client, project_id, &batch); !s) co_return fail(std::move(s.error()));
      total = 0;
    }
    batch.push_back(std::move(record));
    total = saturating_add(total, size);
  }
  // Sends the last, partly filled batch. Nothing is sent when `pending` was empty or every file
  // was skipped.
  if (!batch.empty()) {
    if (Status s = co_await send(client, project_id, &batch); !s) co_return fail(std::move(s.error()));
  }
  co_return uploaded;
}

PendingList load_pending_upserts_blocking(const fs::path& main_dir) {
  const fs::path path = pending_upserts_path(main_dir);
  auto text = read_file(path);
  // A failed read gives an empty list without a warning; the warning below is for text that was
  // read but does not have the expected form.
  if (!text) return {};
  PendingList list;
  auto value = json::parse(*text);
  bool readable = value && value->is_array();
  if (readable) {
    for (const json::Json& entry : *value) {
      auto path_text = json::string_member(entry, "path");
      auto conflict = entry.is_object() ? entry.find("is_conflict") : json::Json::const_iterator{};
      // One bad entry rejects the whole list: if the second of three has no boolean `is_conflict`,
      // the result is empty, not the first entry alone.
      if (!path_text || conflict == entry.end() || !conflict->is_boolean()) {
        readable = false;
        break;
      }
      list.emplace_back(*path_text, conflict->get<bool>());
    }
  }
  if (!readable) {
    log::warn(kTarget, kPendingUnreadable, {{"path", path.native()}});
    return {};
  }
  return list;
}

Status save_pending_upserts_blocking(const fs::path& main_dir, const PendingList& list) {
  json::Json array = json::Json::array();
  for (const auto& [path, is_conflict] : list) array.push_back({{"path", path}, {"is_conflict", is_conflict}});
  return write_atomic_blocking(pending_upserts_path(main_dir), json::dump(array));
}

// The error_code overload keeps a failed removal from throwing. A file that is already absent is
// no error, so clearing twice does no harm.
void clear_pending_upserts_blocking(const fs::path& main_dir) {
  std::error_code ec;
  fs::remove(pending_upserts_path(main_dir), ec);
}

std::vector<std::string> load_pending_deletes_blocking(const fs::path& main_dir) {
  const fs::path path = pending_deletes_path(main_dir);
  auto text = read_file(path);
  if (!text) return {};
  std::vector<std::string> paths;
  auto value = json::parse(*text);
  bool readable = value && value->is_array();
  // `readable` is part of the loop condition, so the first element that is not a string ends the
  // loop and the paths collected so far are dropped.
  for (size_t i = 0; readable && i < value->size(); ++i) {
    readable = (*value)[i].is_string();
    if (readable) paths.push_back((*value)[i].get<std::string>());
  }
  if (!readable) {
    log::warn(kTarget, kPendingUnreadable, {{"path", path.native()}});
    return {};
  }
  return paths;
}

Status save_pending_deletes_blocking(const fs::path& main_dir, const std::vector<std::string>& paths) {
  return write_atomic_blocking(pending_deletes_path(main_dir), json::dump(json::Json(paths)));
}

void clear_pending_deletes_blocking(const fs::path& main_dir) {
  std::error_code ec;
  fs::remove(pending_deletes_path(main_dir), ec);
}

// Upserts are saved before deletes, and a failed first save returns before the delete list is
// touched.
Status add_pending_blocking(const fs::path& main_dir, const PendingList& upserts,
                            const std::vector<std::string>& deletes) {
  if (!upserts.empty()) {
    PendingList list = load_pending_upserts_blocking(main_dir);
    std::set<std::string> listed;
    for (const auto& entry : list) listed.insert(entry.first);
    const size_t before = list.size();
    for (const auto& entry : upserts) {
      // Only the path decides whether an entry is new. With ("a.md", false) listed, adding
      // ("a.md", true) changes nothing. The set also drops repeats within `upserts`, and appending
      // keeps the existing order.
      if (listed.insert(entry.first).second) list.push_back(entry);
    }
    // Entries are only ever appended here, so an equal length means nothing is new and the file
    // need not be rewritten.
    if (list.size() != before) {
      if (Status s = save_pending_upserts_blocking(main_dir, list); !s) return s;
    }
  }
  if (!deletes.empty()) {
    std::vector<std::string> list = load_pending_deletes_blocking(main_dir);
    std::set<std::string> listed(list.begin(), list.end());
    const size_t before = list.size();
    for (const std::string& path : deletes) {
      if (listed.insert(path).second) list.push_back(path);
    }
    if (list.size() != before) return save_pending_deletes_blocking(main_dir, list);
  }
  return {};
}

}  // namespace tolvo::project_fs::sync
