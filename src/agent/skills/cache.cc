/*
 * Keeps local copies of catalog skills and replaces those that are unusable or of another version.
 * ensure_skill tests the copy, takes the slug's lock, tests again, removes the old folder,
 * downloads, unpacks beside the target and renames as its last step. has_body decides what is
 * usable, both for a cached copy and for a fresh download. Trees are removed by a loop over
 * descriptors, not by recursion.
 */
#include "src/agent/skills/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/unique_fd.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "lib/runtime/blocking.h"
#include "src/agent/skills/file.h"
#include "src/agent/skills/refs.h"
#include "src/manager/client.h"

namespace tolvo::agent::skills::cache {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidSlug = "invalid skill path `{}`";
constexpr std::string_view kRemoveStale = "remove stale skill dir for {}";
constexpr std::string_view kDownload = "download skill {}";
constexpr std::string_view kCreateDir = "create skill dir for {}";
constexpr std::string_view kWriteSidecar = "write {} sidecar";
constexpr std::string_view kNoSkillMd = "downloaded skill {} did not contain a valid SKILL.md";
// Shared by the name ensure_skill gives a partial folder and the prefix remove_stale searches for;
// if they differed, leftovers would stay.
constexpr std::string_view kPartialMark = ".partial-";

bool has_body(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "SKILL.md", ec) && skill_body_from_file(folder / "SKILL.md").has_value();
}

// The first subfolder of the open folder `dir`, after removing every other
// entry met before it; empty when none is left. Fails with the errno.
std::expected<std::string, int> first_subfolder(int dir) {
  // closedir also closes the descriptor given to fdopendir, so the scan runs on a duplicate and
  // the caller's `dir` stays open for its own openat and unlinkat.
  const int scan = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (scan < 0) return std::unexpected(errno);
  DIR* stream = ::fdopendir(scan);
  if (stream == nullptr) {
    // Saved first, because close may overwrite errno.
    const int code = errno;
    ::close(scan);
    return std::unexpected(code);
  }
  ::rewinddir(stream);  // the duplicate shares the offset of earlier scans
  std::string found;
  int code = 0;
  while (dirent* e = ::readdir(stream)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the type. It is then looked up without following links, so a
    // link to a folder is unlinked and not entered.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        code = errno;
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      // Copied, because `name` points into the stream's buffer, which closedir frees.
      found = name;
      break;
    }
    if (::unlinkat(dir, e->d_name, 0) != 0 && errno != ENOENT) {
      code = errno;
      break;
    }
  }
  ::closedir(stream);
  if (code != 0) return std::unexpected(code);
  return found;
}

// Removes the tree at `path` (a link itself, not its target) with at most
// three descriptors open whatever its depth: fs::remove_all holds one per
// level, so a tree deeper than the open-files limit would stay. The way down
// is kept as names and identities; the way up is "..", checked against them,
// so a folder moved meanwhile stops the removal. 0, or the first errno.
int remove_tree(const fs::path& path) {
  struct stat top {};
  // A path that is already gone counts as removed.
  if (::lstat(path.c_str(), &top) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(top.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd dir(::open(path.c_str(), kDirFlags));
  if (!dir.valid()) return errno;
  struct Level {
    std::string name;  // of this folder in its parent
    dev_t parent_dev;
    ino_t parent_ino;
  };
  // The folders between `path` and `dir`, outermost first. For top/a/b it grows to a, b; b has no
  // subfolder, so the loop steps up and removes b from a, then a from top, and with the list empty
  // top itself goes by rmdir.
  std::vector<Level> down;
  for (;;) {
    auto sub = first_subfolder(dir.get());
    if (!sub) return sub.error();
    if (!sub->empty()) {
      struct stat here {};
      // Taken before stepping down, so that the identity stored with the child is that of its
      // parent.
      if (::fstat(dir.get(), &here) != 0) return errno;
      UniqueFd child(::openat(dir.get(), sub->c_str(), kDirFlags));
      if (!child.valid()) return errno;
      down.push_back({std::move(*sub), here.st_dev, here.st_ino});
      dir = std::move(child);
      continue;
    }
    if (down.empty()) break;
    UniqueFd parent(::openat(dir.get(), "..", kDirFlags & ~O_NOFOLLOW));
    if (!parent.valid()) return errno;
    struct stat st {};
    if (::fstat(parent.get(), &st) != 0) return errno;
    // Without this check the unlinkat below could act in an unrelated folder. EXDEV reports the
    // mismatch.
    if (st.st_dev != down.back().parent_dev || st.st_ino != down.back().parent_ino) return EXDEV;
    dir = std::move(parent);
    if (::unlinkat(dir.get(), down.back().name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    down.pop_back();
  }
  dir.reset();
  return ::rmdir(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

// Removes `folder` (a link itself, not its target) and the unpacking
// folders that aborted or crashed attempts left beside it.
Status remove_stale(const fs::path& folder) {
  std::error_code ec;
  // For seo-audit the prefix is `.seo-audit.partial-`, which does not match the partial folders of
  // a skill named seo-audit-2.
  const std::string prefix = "." + folder.filename().string() + std::string(kPartialMark);
  // A parent folder that does not exist yet sets `ec` and skips the loop, as on the first download
  // of a category.
  for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    // A leftover that cannot be removed does not stop the refresh; a failure on `folder` itself
    // does, since the later rename needs that name free.
    if (it->path().filename().string().starts_with(prefix)) remove_tree(it->path());
  }
  if (const int code = remove_tree(folder); code != 0) return fail(Error::from_errno(code));
  return {};
}

// Removes the unpacking folder unless it was renamed into place, also when
// the awaiting task unwinds.
class PartialDir {
 public:
  explicit PartialDir(fs::path path) : path_(std::move(path)) {}
  ~PartialDir() {
    if (path_.empty()) return;
    try {
      remove_tree(path_);
    } catch (...) {  // a destructor must not throw; a leftover goes with the next try
    }
  }
  PartialDir(const PartialDir&) = delete;
  PartialDir& operator=(const PartialDir&) = delete;
  const fs::path& path() const { return path_; }
  // To be called once the rename has succeeded; the empty path tells the destructor there is
  // nothing to remove.
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

std::shared_ptr<runtime::AsyncMutex> MaterializeLocks::of(std::string_view slug) {
  std::lock_guard lock(mu);
  auto it = by_slug.find(slug);
  if (it == by_slug.end()) it = by_slug.emplace(std::string(slug), std::make_shared<runtime::AsyncMutex>()).first;
  // The caller awaits the returned lock after `mu` has been released, so a long download of one
  // slug does not block lookups of others.
  return it->second;
}

MaterializeLocks& MATERIALIZE_LOCKS() {
  static MaterializeLocks kLocks;
  return kLocks;
}

bool cache_fresh(const fs::path& folder, std::string_view wanted) {
  if (!has_body(folder)) return false;
  // Versions are compared for equality, not order: a sidecar of 9 is as stale for a wanted 7 as
  // one of 6.
  return wanted.empty() || read_cached_version(folder) == wanted;
}

Status write_cached_version(const fs::path& folder, std::string_view version) {
  if (Status s = write_file_atomic(folder / kVersionFile, version); !s) {
    return fail(std::move(s.error()).context(fmt::format(kWriteSidecar, kVersionFile)));
  }
  return {};
}

boost::asio::awaitable<Status> ensure_skill(std::shared_ptr<manager::WorkspaceManagerClient> client, fs::path root,
                                            std::string slug, std::string wanted) {
  // Must precede the join below: with an absolute right-hand side, operator/ drops the root.
  if (!refs::is_valid_skill_path(slug)) co_return fail(fmt::format(kInvalidSlug, slug));
  const fs::path folder = root / slug;
  if (cache_fresh(folder, wanted)) co_return Status{};

  std::shared_ptr<runtime::AsyncMutex> slug_lock = MATERIALIZE_LOCKS().of(slug);
  runtime::AsyncMutex::Guard guard = co_await slug_lock->lock();
  // A caller that waited for the lock may find the copy its predecessor just made, and then needs
  // no download.
  if (cache_fresh(folder, wanted)) co_return Status{};
  // The closure has its own copy of the path, so the blocking work does not depend on this
  // coroutine's frame.
  auto remove = [folder] { return remove_stale(folder); };
  if (Status s = co_await runtime::run_blocking(std::move(remove)); !s) {
    co_return fail(std::move(s.error()).context(fmt::format(kRemoveStale, slug)));
  }

  // The old copy is gone by now, so a failure from here on leaves the slug uncached.
  auto reply = co_await client->download_skill(slug);
  if (!reply) co_return fail(std::move(reply.error()).context(fmt::format(kDownload, slug)));

  // A sibling of the target, so that the rename stays within one parent folder. Declared after
  // `guard`, it is destroyed first: a failed attempt is cleaned up while the slug's lock is still
  // held.
  PartialDir partial(folder.parent_path() /
                     fmt::format(".{}{}{}", folder.filename().string(), kPartialMark, crypto::uuid_v4()));
  std::string zip = std::move(*reply->mutable_zip());
  if (Status s = co_await extract_skill_zip(slug, std::move(zip), partial.path()); !s) co_return s;
  // The served version wins over the wanted one. If 7 was wanted and 8 arrives, 8 is recorded: a
  // later request for 8 is fresh, one for 7 downloads again. With both empty no sidecar is
  // written.
  const std::string& version = reply->version().empty() ? wanted : reply->version();
  if (!version.empty()) {
    if (Status s = write_cached_version(partial.path(), version); !s) co_return s;
  }
  // Checked before the rename, so readers do not see an unusable folder under the final name.
  if (!has_body(partial.path())) co_return fail(fmt::format(kNoSkillMd, slug));
  std::error_code ec;
  fs::rename(partial.path(), folder, ec);
  if (ec) co_return fail(Error::from_errno(ec.value()).context(fmt::format(kCreateDir, slug)));
  partial.release();
  co_return Status{};
}

std::string read_cached_version(const std::filesystem::path& folder) {
  const auto text = file::read_text(folder / kVersionFile);
  if (!text) return {};
  // Trimming lets a sidecar of "9\n" match a wanted "9".
  return std::string(utf8::trim(*text));
}

std::optional<std::string> skill_body_from_file(const std::filesystem::path& path) {
  const auto text = file::read_text(path);
  if (!text) return std::nullopt;
  const auto split = file::split_frontmatter(*text);
  if (!split) return std::nullopt;
  const std::string_view body = utf8::trim(split->body);
  if (body.empty()) return std::nullopt;
  // `body` is a view, so the result is copied before the text read here goes away.
  return std::string(body);
}

}  // namespace tolvo::agent::skills::cache
