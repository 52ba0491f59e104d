/*
 * Merges a session's folder into main by comparing three hashes per file: the session's, main's
 * and the baseline's. Both folders are hashed first, and what the merge may write or delete goes
 * on the pending lists before main is touched. Each changed session file then goes through decide
 * on a blocking thread, which writes it, leaves main alone, reports a conflict or hands back three
 * texts for git. A conflict ends in a copy beside main's file. Deletions come last, so an earlier
 * error means that none is carried out.
 */
#include "src/project_fs/merge.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/unique_fd.h"
#include "lib/base/utf8.h"
#include "lib/runtime/blocking.h"
#include "src/git_project_fs/git_cmd.h"
#include "src/paths/beneath.h"
#include "src/project_fs/host_tmp.h"
#include "src/project_fs/layout.h"
#include "src/project_fs/sync.h"
#include "src/project_fs/upload.h"

namespace tolvo::project_fs::merge {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using sync::HashMap;

std::uint64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The error is dropped, so callers can't tell a missing file from an unreadable one: decide turns
// a lost base blob into a conflict, but a lost main file into an error.
std::optional<std::string> read_plain(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

struct Trees {
  fs::path session_dir;
  fs::path main_dir;
  UniqueFd session_fd;
};

// What rows 3 to 12 decided for one file the session changed.
struct Decision {
  // kNothing, the default, leaves main as it is. kTextMerge is not final: the caller runs git and
  // turns it into kWritten or kConflict.
  enum Kind { kNothing, kWritten, kConflict, kTextMerge } kind = kNothing;
  std::string_view reason;
  // Empty when large_session is open; otherwise the bytes decide read, which a conflict copy needs
  // later.
  std::string session;
  UniqueFd large_session;  // instead of `session` for a file over kMaxMergeFileBytes
  std::string main;
  std::string base;
};

// Whether the file at `path` is over the merge's size limit.
bool too_large(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return !ec && size > sync::kMaxMergeFileBytes;
}

// An empty view stands for "no such file on that side". The view points into `map`, so it lasts
// only as long as the entry.
std::string_view lookup(const HashMap& map, const std::string& rel) {
  auto it = map.find(rel);
  return it == map.end() ? std::string_view() : std::string_view(it->second);
}

// Does the plain writes itself but leaves text merges to the caller, because git is awaited in a
// coroutine. Main and the base are read only when hashes and sizes haven't settled the case.
Result<Decision> decide(const Trees& t, const std::string& rel, std::string_view base_hash, std::string_view main_hash) {
  Decision d;
  const auto read_failed = [&](Error e) -> Result<Decision> {
    return fail(std::move(e).context(fmt::format("read session file '{}'", (t.session_dir / rel).native())));
  };
  // A large file is kept open and copied, never read.
  auto opened = paths::beneath::open(t.session_fd.get(), rel, paths::beneath::Links::kRefused, O_RDONLY | O_NONBLOCK);
  if (!opened) return read_failed(std::move(opened.error()));
  // Size and type come from the open descriptor, so they belong to the file that was opened even
  // if its name is swapped meanwhile. O_NONBLOCK keeps the open from waiting for a writer when the
  // name is a FIFO.
  struct stat st {};
  if (::fstat(opened->get(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > sync::kMaxMergeFileBytes) {
    d.large_session = std::move(*opened);
  } else {
    auto session = paths::beneath::read_file(t.session_fd.get(), rel);
    if (!session) return read_failed(std::move(session.error()));
    d.session = std::move(*session);
  }
  const auto write = [&]() -> Result<Decision> {
    Status s = d.large_session.valid() ? sync::write_main_file_from_blocking(t.main_dir, rel, d.large_session.get())
                                       : sync::write_main_file_blocking(t.main_dir, rel, d.session);
    if (!s) return fail(std::move(s.error()));
    d.kind = Decision::kWritten;
    return std::move(d);
  };
  const auto conflict = [&](std::string_view reason) -> Result<Decision> {
    d.kind = Decision::kConflict;
    d.reason = reason;
    return std::move(d);
  };
  // Only the session changed the file, or main doesn't have it: with base A, main gone and session
  // C, main gets C. A file new in the session takes this way too.
  if (main_hash.empty() || main_hash == base_hash) return write();
  // Both sides added the path with different content, so there is no common text to merge from.
  if (base_hash.empty()) return conflict(kConflictConcurrent);
  if (d.large_session.valid() || too_large(t.main_dir / rel)) return conflict(kConflictBinary);
  // A baseline may come from the workspace manager: only a plain hash names a blob.
  std::optional<std::string> base;
  if (is_content_hash(base_hash)) {
    if (too_large(blob_path(t.main_dir, base_hash))) return conflict(kConflictBinary);
    base = read_plain(blob_path(t.main_dir, base_hash));
  }
  if (!base) return conflict(kConflictConcurrent);
  std::optional<std::string> main = read_plain(t.main_dir / rel);
  if (!main) return fail(fmt::format("read main file '{}'", rel));
  // The hashes date from the walk and the bytes are read now, so equality is checked again on the
  // bytes: either file may have changed in between.
  if (d.session == *main) return d;
  // An emptied main file gives way to the session's version instead of making a conflict. It still
  // has a hash, so the check for an empty main_hash didn't catch it.
  if (main->empty() || *main == *base) return write();
  if (!base->empty() && d.session == *base) return d;
  // Comes after the one-sided cases, so a binary file that only the session changed is written and
  // not reported as a conflict.
  if (has_nul(*base) || has_nul(*main) || has_nul(d.session)) return conflict(kConflictBinary);
  d.kind = Decision::kTextMerge;
  d.main = std::move(*main);
  d.base = std::move(*base);
  return d;
}

// Writes the session's version (`bytes`, or a copy of `large` when it is
// open) beside main's under a conflict name that no file of main holds yet,
// and returns that name.
Result<std::string> write_conflict_copy(const fs::path& main_dir, const std::string& rel, const std::string& bytes,
                                        const UniqueFd& large) {
  const std::uint64_t secs = unix_now();
  std::string name;
  for (int n = 1;; ++n) {
    name = conflict_path_at(rel, secs, n);
    std::error_code ec;
    // symlink_status doesn't follow links, so a dangling link counts as a taken name too.
    if (!fs::exists(fs::symlink_status(main_dir / name, ec))) break;
  }
  // Listed before the write: a merge cut short in between leaves a listed name without a file, not
  // a copy missing from the list. The flag is true for a conflict copy, while changed_files sets
  // false.
  if (Status s = sync::add_pending_blocking(main_dir, {{name, true}}, {}); !s) return fail(std::move(s.error()));
  if (large.valid()) {
    auto root = paths::beneath::open_root(main_dir);
    Status s = root ? paths::beneath::replace_with_copy(root->get(), name, large.get()) : fail(std::move(root.error()));
    if (!s) return fail(std::move(s.error()).context(fmt::format("write conflict copy '{}'", name)));
  } else if (Status s = sync::write_atomic_blocking(main_dir / name, bytes); !s) {
    return fail(std::move(s.error()));
  }
  return name;
}

// The files of main the session removed and main kept as the baseline had them.
std::vector<std::string> deletions_of(const HashMap& session, const HashMap& main, const HashMap& baseline) {
  std::vector<std::string> deleted;
  for (const auto& [rel, hash] : main) {
    if (session.contains(rel)) continue;
    auto base = baseline.find(rel);
    if (base == baseline.end() || base->second != hash) continue;  // main added or changed it since
    deleted.push_back(rel);
  }
  return deleted;
}

// The session's files that differ from both the baseline and main: those the
// merge may write into main.
sync::PendingList changed_files(const HashMap& session, const HashMap& main, const HashMap& baseline) {
  sync::PendingList out;
  for (const auto& [rel, session_hash] : session) {
    // The opposite of the skip test in the merge loop, so no file is written unlisted. The list
    // may be too long: a file that ends in a conflict is on it as well.
    if (session_hash != lookup(baseline, rel) && session_hash != lookup(main, rel)) out.emplace_back(rel, false);
  }
  return out;
}

std::vector<std::string> remove_deleted(const fs::path& main_dir, std::vector<std::string> deleted) {
  for (const std::string& rel : deleted) {
    std::error_code ec;
    fs::remove(main_dir / rel, ec);
  }
  return deleted;
}

// Removes a temporary folder with its files when it goes away.
struct TempFolder {
  fs::path path;
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Writes `bytes` to the new file `name` in `dir_fd`; an existing name, a link
// included, is an error.
Status write_temp(int dir_fd, const char* name, const std::string& bytes) {
  auto fd = paths::beneath::open(dir_fd, name, paths::beneath::Links::kRefused, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fail(std::move(fd.error()));
  if (const int code = write_all(fd->get(), bytes); code != 0) return fail(Error::from_errno(code));
  return {};
}

}  // namespace

std::string conflict_path_at(std::string_view rel, std::uint64_t unix_seconds, int n) {
  const std::string secs = n > 1 ? fmt::format("{}-{}", unix_seconds, n) : std::to_string(unix_seconds);
  const size_t dot = rel.rfind('.');
  // ".env" has no stem and "notes." no extension, so both take the suffix at the end. "plan.md" at
  // second 1700000000 with n = 2 becomes "plan.conflict.1700000000-2.md".
  if (dot != std::string_view::npos && dot != 0 && dot + 1 != rel.size()) {
    return fmt::format("{}.conflict.{}.{}", rel.substr(0, dot), secs, rel.substr(dot + 1));
  }
  return fmt::format("{}.conflict.{}", rel, secs);
}

std::string conflict_path(std::string_view rel) { return conflict_path_at(rel, unix_now()); }

asio::awaitable<Result<std::optional<std::string>>> try_git_merge_file(std::string main, std::string base,
                                                                       std::string session, paths::UserDirs dirs) {
  auto prepare = [main = std::move(main), base = std::move(base), session = std::move(session),
                  dirs = std::move(dirs)]() -> Result<fs::path> {
    auto made = host_tmp::make_host_temp_dir(dirs);
    if (!made) return fail(std::move(made.error()).context("create temp dir for git merge-file"));
    TempFolder cleanup{*made};
    auto dir_fd = paths::beneath::open_root(*made);
    if (!dir_fd) return fail(std::move(dir_fd.error()));
    for (const auto& [name, bytes] : {std::pair{"main", &main}, {"base", &base}, {"session", &session}}) {
      if (Status s = write_temp(dir_fd->get(), name, *bytes); !s) return fail(std::move(s.error()));
    }
    // On success the guard gives up its path, and an empty path removes nothing. The folder thus
    // outlives this closure until the coroutine's own guard removes it; on the error returns above
    // it is removed here.
    return std::exchange(cleanup.path, fs::path());
  };
  Result<fs::path> dir = co_await runtime::run_blocking(std::move(prepare));
  if (!dir) co_return fail(std::move(dir.error()));
  TempFolder cleanup{*dir};

  // The hardened git environment: nothing of the host's (tokens, model keys)
  // reaches the merge process, where same-user processes could read it.
  git_project_fs::git_cmd::GitCommand cmd = git_project_fs::git_cmd::git(*dir);
  // -p sends the result to standard output, so no file is rewritten. The base has to stand in the
  // middle: in another place git would merge against the wrong ancestor.
  cmd.args = {"merge-file", "-p", (*dir / "main").native(), (*dir / "base").native(), (*dir / "session").native()};
  std::string arg_text = "merge-file";
  auto out = co_await git_project_fs::git_cmd::output(std::move(cmd), std::move(arg_text));
  if (!out) co_return fail(std::move(out.error()).context("spawn git merge-file"));
  if (out->status.signal()) {
    co_return fail(fmt::format("git merge-file failed: {}", utf8::trim(utf8::lossy(out->err))));
  }
  // merge-file exits with the number of conflicts, such as 1 for a single clash. A nonzero code
  // gives an empty optional, and the caller then keeps both versions.
  if (out->status.code() != 0) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(out->out));
}

asio::awaitable<Result<HashMergeResult>> merge_session_into_main_by_hash(fs::path session_dir, fs::path main_dir,
                                                                         HashMap baseline, HashCacheHandle cache,
                                                                         paths::UserDirs dirs) {
  auto session_tree = co_await sync::walk_hash_tree(session_dir, cache);
  if (!session_tree) co_return fail(std::move(session_tree.error()));
  auto main_tree = co_await sync::walk_hash_tree(main_dir, cache);
  if (!main_tree) co_return fail(std::move(main_tree.error()));
  // What one side's walk left out is neither written nor removed on the other.
  std::erase_if(session_tree->files, [&](const auto& f) { return sync::is_under_any(f.first, main_tree->left_out); });
  // Without these two filters, a folder that only main's walk left out would look absent from main
  // and be written over, and one that only the session's walk left out would look deleted and be
  // removed from main.
  std::erase_if(main_tree->files, [&](const auto& f) { return sync::is_under_any(f.first, session_tree->left_out); });
  HashMap* session_hashes = &session_tree->files;
  HashMap* main_hashes = &main_tree->files;

  auto open = [session_dir]() { return paths::beneath::open_root(session_dir); };
  auto session_fd = co_await runtime::run_blocking(std::move(open));
  if (!session_fd) {
    co_return fail(std::move(session_fd.error()).context(fmt::format("read session file '{}'", session_dir.native())));
  }
  // Shared because the descriptor can't be copied: each job holds a reference, so it stays open
  // while the job runs.
  auto trees = std::make_shared<Trees>(Trees{session_dir, main_dir, std::move(*session_fd)});

  // Listed before main changes, so that whatever cuts the merge short, the
  // next finalisation still uploads what reached main.
  std::vector<std::string> deletions = deletions_of(*session_hashes, *main_hashes, baseline);
  auto list_work = [main_dir, changed = changed_files(*session_hashes, *main_hashes, baseline), deletions] {
    return sync::add_pending_blocking(main_dir, changed, deletions);
  };
  if (Status s = co_await runtime::run_blocking(std::move(list_work)); !s) {
    co_return fail(std::move(s.error()).context("list pending changes before merge"));
  }

  HashMergeResult result;
  for (const auto& [rel, session_hash] : *session_hashes) {
    const std::string base_hash(lookup(baseline, rel));
    const std::string main_hash(lookup(*main_hashes, rel));
    if (session_hash == base_hash || session_hash == main_hash) continue;  // rows 1 and 2

    auto decide_work = [trees, rel, base_hash, main_hash] { return decide(*trees, rel, base_hash, main_hash); };
    Result<Decision> d = co_await runtime::run_blocking(std::move(decide_work));
    if (!d) co_return fail(std::move(d.error()));

    if (d->kind == Decision::kTextMerge) {
      // A copy, because a text conflict still needs the session's bytes for the conflict copy.
      std::string session_bytes = d->session;
      paths::UserDirs merge_dirs = dirs;
      auto merged = co_await try_git_merge_file(std::move(d->main), std::move(d->base), std::move(session_bytes),
                                                std::move(merge_dirs));
      if (!merged) co_return fail(std::move(merged.error()));
      if (*merged) {
        auto write_work = [trees, rel, bytes = std::move(**merged)] {
          return sync::write_main_file_blocking(trees->main_dir, rel, bytes);
        };
        if (Status s = co_await runtime::run_blocking(std::move(write_work)); !s) co_return fail(std::move(s.error()));
        d->kind = Decision::kWritten;
      } else {
        d->kind = Decision::kConflict;
        d->reason = kConflictMerge;
      }
    }
    if (d->kind == Decision::kWritten) {
      result.writes.push_back({rel, rel, false});
    } else if (d->kind == Decision::kConflict) {
      auto copy_work = [trees, rel, bytes = std::move(d->session), large = std::move(d->large_session)] {
        return write_conflict_copy(trees->main_dir, rel, bytes, large);
      };
      Result<std::string> copy = co_await runtime::run_blocking(std::move(copy_work));
      if (!copy) co_return fail(std::move(copy.error()));
      result.conflicts.push_back({rel, *copy, std::string(d->reason)});
      result.writes.push_back({rel, *copy, true});
    }
  }

  // The session removed a file that main changed since: main's version
  // stays, reported like a conflict with nothing written beside it.
  for (const auto& [rel, main_hash] : *main_hashes) {
    // main_hashes is still the listing from before the merge, so files written above don't turn up
    // here. A file that main alone added has no baseline hash and is passed over.
    if (session_hashes->contains(rel)) continue;
    const std::string_view base_hash = lookup(baseline, rel);
    if (!base_hash.empty() && base_hash != main_hash) result.conflicts.push_back({rel, rel, std::string(kConflictConcurrent)});
  }
  auto delete_work = [main_dir, deletions = std::move(deletions)]() mutable {
    return remove_deleted(main_dir, std::move(deletions));
  };
  result.deleted = co_await runtime::run_blocking(std::move(delete_work));
  co_return result;
}

}  // namespace tolvo::project_fs::merge
