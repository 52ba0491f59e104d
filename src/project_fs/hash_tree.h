// Content hashes of a whole tree, with a cache that skips files whose size
// and modification time have not changed.
//
// The walk lists regular files only: symbolic links, sockets and devices are
// left out, and so are the top-level ".tolvo" folder, every hidden path
// (is_hidden_path) and, with a warning, names that are not UTF-8; a ".tolvo"
// folder deeper down is hashed like any other. Keys are "/"-separated paths
// relative to the root, the bytes of the names unchanged ("\" is an ordinary
// character). Folders below the root are opened without following links.
//
// Thread safety: the cache may be shared by any number of walks on any
// threads; its mutex is held only to take out or put back one root's map.
#ifndef TOLVO_SRC_PROJECT_FS_HASH_TREE_H_
#define TOLVO_SRC_PROJECT_FS_HASH_TREE_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"

namespace tolvo::project_fs {

// Size and modification time of a file when its hash was taken.
struct FileStamp {
  std::uint64_t size = 0;
  unsigned __int128 mtime_ns = 0;  // since the Unix epoch; 0 when unknown or earlier

  bool operator==(const FileStamp&) const = default;
};

// Content hashes of unchanged files, per tree root then relative path: the
// last hash of each file that had not changed for 2 s when it was hashed.
struct HashCache {
  std::mutex mu;  // held only to take out or put back one root's map
  std::map<std::filesystem::path, std::map<std::string, std::pair<FileStamp, std::string>>> trees;
};
using HashCacheHandle = std::shared_ptr<HashCache>;

}  // namespace tolvo::project_fs

namespace tolvo::project_fs::sync {

// Project-relative path -> SHA-256 of the content as 64 lower-case hex digits.
using HashMap = std::map<std::string, std::string>;

// Hashes every file of `root`; a root that does not exist gives an empty map.
// A folder below the root that cannot be walked (walk.h) is left out with a
// warning and, with `left_out`, its relative path added there. Errors:
// "read dir '{}'" (of the root), "open '{}'", "hash '{}'" over the errno. On
// error the root's cached hashes are dropped.
Result<HashMap> hash_tree_blocking(const std::filesystem::path& root, const HashCacheHandle& cache,
                                   std::vector<std::string>* left_out = nullptr);

// A tree's hashes and the folders left out of them.
struct WalkedTree {
  HashMap files;
  std::vector<std::string> left_out;
};
boost::asio::awaitable<Result<WalkedTree>> walk_hash_tree(std::filesystem::path root, HashCacheHandle cache);

// Whether `rel` is one of `folders` or lies below one.
bool is_under_any(std::string_view rel, const std::vector<std::string>& folders);

// hash_tree_blocking on the blocking pool; a worker that throws gives "hash tree task".
boost::asio::awaitable<Result<HashMap>> hash_tree(std::filesystem::path root, HashCacheHandle cache);

// Drops the cached hashes of `root`.
void forget_tree(HashCache& cache, const std::filesystem::path& root);

}  // namespace tolvo::project_fs::sync

#endif  // TOLVO_SRC_PROJECT_FS_HASH_TREE_H_
