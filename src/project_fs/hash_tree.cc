#include "src/project_fs/hash_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "lib/runtime/blocking.h"
#include "lib/base/unique_fd.h"
#include "src/project_fs/walk.h"
#include "src/telemetry/log.h"

namespace tolvo::project_fs::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::project_fs::sync";
constexpr size_t kChunk = 65536;
constexpr unsigned __int128 kSettledNs = 2'000'000'000;

using TreeCache = std::map<std::string, std::pair<FileStamp, std::string>>;

unsigned __int128 mtime_ns(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
}

FileStamp stamp_of(const struct stat& st) { return FileStamp{static_cast<std::uint64_t>(st.st_size), mtime_ns(st)}; }

enum class Hashed { kDone, kGone };

// Hashes `name` of the folder `dir_fd` into *out, or reports it gone (removed
// or replaced by something that is not a regular file since it was listed).
Result<Hashed> hash_file(int dir_fd, const std::string& name, const fs::path& shown, const TreeCache& old,
                         const std::string& rel, FileStamp* stamp, std::string* sha256) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Hashed::kGone;
    return std::unexpected(Error::from_errno(errno).context(fmt::format("open '{}'", shown.native())));
  }
  if (!S_ISREG(st.st_mode)) return Hashed::kGone;
  *stamp = stamp_of(st);
  if (auto it = old.find(rel); it != old.end() && it->second.first == *stamp && stamp->mtime_ns != 0) {
    *sha256 = it->second.second;
    return Hashed::kDone;
  }
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return Hashed::kGone;
    return std::unexpected(Error::from_errno(errno).context(fmt::format("open '{}'", shown.native())));
  }
  UniqueFd file(fd);
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Hashed::kGone;
  *stamp = stamp_of(st);
  crypto::Sha256 sha;
  std::vector<char> buf(kChunk);
  while (true) {
    const ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::from_errno(errno).context(fmt::format("hash '{}'", shown.native())));
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  *sha256 = sha.hex_digest();
  return Hashed::kDone;
}

bool skipped_name(const std::string& rel_dir, const std::string& name) {
  if (name.front() == '.' && name != ".tolvo") return true;  // hidden
  return rel_dir.empty() && name == ".tolvo";                // the system's own state
}

// A folder waiting to be walked: its name in the parent folder, kept open.
struct Frame {
  std::shared_ptr<const UniqueFd> parent;
  std::string name;
  std::string rel;
  size_t depth = 0;
};

Result<HashMap> walk_tree(const fs::path& root, const TreeCache& old, TreeCache* fresh, unsigned __int128 start_ns,
                          std::vector<std::string>* left_out) {
  HashMap result;
  auto root_fd = walk::open_dir(root, "");
  if (!root_fd) {
    if (root_fd.error().find<IoError>() && root_fd.error().find<IoError>()->code == ENOENT) return result;
    return std::unexpected(std::move(root_fd.error()).context(fmt::format("read dir '{}'", root.native())));
  }
  auto top = walk::list_fd(std::move(*root_fd));
  if (!top) return std::unexpected(std::move(top.error()).context(fmt::format("read dir '{}'", root.native())));
  std::vector<Frame> stack;
  std::optional<walk::Listing> listing = std::move(*top);
  std::string rel_dir;
  size_t depth = 0;
  while (true) {
    auto dir_fd = std::make_shared<const UniqueFd>(std::move(listing->fd));
    for (walk::Entry& e : listing->entries) {
      if (e.type == walk::Type::kOther || skipped_name(rel_dir, e.name)) continue;
      std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
      if (!utf8::is_valid(e.name)) {
        log::warn(kTarget, "skipping a file name that is not UTF-8", {{"path", utf8::lossy((root / rel).native())}});
        continue;
      }
      if (e.type == walk::Type::kDir) {
        if (!walk::within_limits(root, rel, depth + 1)) {
          if (left_out != nullptr) left_out->push_back(std::move(rel));
          continue;
        }
        stack.push_back(Frame{dir_fd, std::move(e.name), std::move(rel), depth + 1});
        continue;
      }
      FileStamp stamp;
      std::string sha256;
      auto done = hash_file(dir_fd->get(), e.name, root / rel, old, rel, &stamp, &sha256);
      if (!done) return std::unexpected(std::move(done.error()));
      if (*done == Hashed::kGone) continue;
      result.emplace(rel, sha256);
      if (stamp.mtime_ns != 0 && stamp.mtime_ns + kSettledNs < start_ns) {
        fresh->emplace(std::move(rel), std::pair(stamp, std::move(sha256)));
      }
    }
    listing.reset();
    while (!listing && !stack.empty()) {
      Frame frame = std::move(stack.back());
      stack.pop_back();
      auto opened = walk::open_child_dir(frame.parent->get(), frame.name);
      Result<walk::Listing> next = opened ? walk::list_fd(std::move(*opened)) : std::unexpected(std::move(opened.error()));
      if (!next) {
        if (walk::is_gone(next.error())) continue;
        walk::warn_left_out(root, frame.rel, next.error());
        if (left_out != nullptr) left_out->push_back(std::move(frame.rel));
        continue;
      }
      listing = std::move(*next);
      rel_dir = std::move(frame.rel);
      depth = frame.depth;
    }
    if (!listing) return result;
  }
}

unsigned __int128 now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

}  // namespace

Result<HashMap> hash_tree_blocking(const fs::path& root, const HashCacheHandle& cache,
                                   std::vector<std::string>* left_out) {
  const unsigned __int128 start_ns = now_ns();
  TreeCache old;
  {
    std::lock_guard lock(cache->mu);
    if (auto it = cache->trees.find(root); it != cache->trees.end()) {
      old = std::move(it->second);
      cache->trees.erase(it);
    }
  }
  TreeCache fresh;
  Result<HashMap> result = walk_tree(root, old, &fresh, start_ns, left_out);
  if (result) {
    std::lock_guard lock(cache->mu);
    cache->trees[root] = std::move(fresh);
  }
  return result;
}

boost::asio::awaitable<Result<HashMap>> hash_tree(fs::path root, HashCacheHandle cache) {
  auto work = [root = std::move(root), cache = std::move(cache)] { return hash_tree_blocking(root, cache); };
  try {
    co_return co_await runtime::run_blocking(std::move(work));
  } catch (const boost::system::system_error&) {
    throw;  // an abort of the awaiting task
  } catch (const std::exception& e) {
    co_return fail(Error::msg(e.what()).context("hash tree task"));
  }
}

boost::asio::awaitable<Result<WalkedTree>> walk_hash_tree(fs::path root, HashCacheHandle cache) {
  auto work = [root = std::move(root), cache = std::move(cache)]() -> Result<WalkedTree> {
    WalkedTree tree;
    auto files = hash_tree_blocking(root, cache, &tree.left_out);
    if (!files) return fail(std::move(files.error()));
    tree.files = std::move(*files);
    return tree;
  };
  try {
    co_return co_await runtime::run_blocking(std::move(work));
  } catch (const boost::system::system_error&) {
    throw;  // an abort of the awaiting task
  } catch (const std::exception& e) {
    co_return fail(Error::msg(e.what()).context("hash tree task"));
  }
}

bool is_under_any(std::string_view rel, const std::vector<std::string>& folders) {
  for (const std::string& f : folders) {
    if (rel.starts_with(f) && (rel.size() == f.size() || rel[f.size()] == '/')) return true;
  }
  return false;
}

void forget_tree(HashCache& cache, const fs::path& root) {
  std::lock_guard lock(cache.mu);
  cache.trees.erase(root);
}

}  // namespace tolvo::project_fs::sync
