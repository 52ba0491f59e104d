/*
 * Reads, writes and cleans up the state kept in a main folder's .tolvo, and replaces main files
 * after saving their old text as blobs. The blocking functions do the file work; the awaitable
 * ones move their arguments into a closure that run_blocking executes, so the work holds no
 * reference to the caller's data. State files and blobs are written through write_atomic_blocking,
 * which first creates the folder. Updating the record is a load, a change and a save, so it relies
 * on the caller's project lock to keep another writer from slipping in between.
 */
#include "src/project_fs/sync.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/crypto/crypto.h"
#include "lib/json/strict.h"
#include "lib/runtime/blocking.h"
#include "src/paths/beneath.h"
#include "src/project_fs/layout.h"
#include "src/project_fs/walk.h"
#include "src/telemetry/log.h"

namespace tolvo::project_fs::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::project_fs::sync";
constexpr std::string_view kRecordFailed = "failed to record store sync state";

// Whether `name` is a temporary name of write_file_atomic.
bool is_atomic_leftover(std::string_view name) {
  constexpr std::string_view kEnd = ".tolvo-tmp";
  constexpr size_t kSuffix = 12;
  // The shortest match is a dot, one name character, a dot, 12 suffix characters and the 10 of the
  // ending: 25 in all. This check must come first, because the subtractions below would wrap on a
  // shorter name.
  if (name.size() < 2 + kSuffix + 1 + kEnd.size() || name.front() != '.' || !name.ends_with(kEnd)) return false;
  // In ".f.abcdefghijkl.tolvo-tmp" (25 characters) the suffix starts at 25 - 10 - 12 = 3, and the
  // character before it, at 2, must be the dot that ends the name.
  const std::string_view suffix = name.substr(name.size() - kEnd.size() - kSuffix, kSuffix);
  if (name[name.size() - kEnd.size() - kSuffix - 1] != '.') return false;
  return std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

}  // namespace

size_t remove_atomic_leftovers_blocking(const fs::path& main_dir) {
  auto root = walk::open_dir(main_dir, "");
  if (!root) return 0;
  size_t removed = 0;
  // Folders still to visit, as a path relative to main_dir and its depth; the explicit stack
  // replaces recursion.
  std::vector<std::pair<std::string, size_t>> stack{{"", 0}};
  while (!stack.empty()) {
    auto [rel, depth] = std::move(stack.back());
    stack.pop_back();
    auto listing = walk::list(root->get(), rel);
    // A folder that cannot be listed is passed over, and the rest of the walk goes on.
    if (!listing) continue;
    for (const walk::Entry& e : listing->entries) {
      const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.type == walk::Type::kDir) {
        // ".git" is matched by name at any depth, but the sessions folder only at its one place
        // below the root, so a user's own "sessions" folder elsewhere is still searched.
        if (e.name == ".git" || child == ".tolvo/sessions") continue;
        if (depth + 1 <= walk::kMaxDepth && child.size() <= walk::kMaxPathBytes) stack.emplace_back(child, depth + 1);
      } else if (e.type == walk::Type::kFile && is_atomic_leftover(e.name)) {
        // Unlinks relative to the folder handle that was listed, so the name is removed from that
        // very folder even if its path has since come to mean another one.
        if (::unlinkat(listing->fd.get(), e.name.c_str(), 0) == 0) ++removed;
      }
    }
  }
  if (removed > 0) {
    log::info(kTarget, "removed leftover temporary files of interrupted writes",
              {{"main_dir", main_dir.native()}, {"count", removed}});
  }
  return removed;
}

fs::path session_base_path(const fs::path& main_dir, std::string_view session_id) {
  return main_dir / ".tolvo" / "session_bases" / fmt::format("{}.json", session_id);
}

Status ensure_parent_dir_blocking(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare file name has no parent part, so there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  return {};
}

boost::asio::awaitable<Status> ensure_parent_dir(fs::path path) {
  auto work = [path = std::move(path)] { return ensure_parent_dir_blocking(path); };
  co_return co_await runtime::run_blocking(std::move(work));
}

Status write_atomic_blocking(const fs::path& path, std::string_view bytes) {
  // A path such as "/" or one ending in a slash names no file. It is refused before any folder is
  // created.
  if (path.filename().empty()) return fail(fmt::format("no file name in '{}'", path.native()));
  if (Status s = ensure_parent_dir_blocking(path); !s) return s;
  return write_file_atomic(path, bytes);
}

boost::asio::awaitable<Status> write_atomic(fs::path path, std::string bytes) {
  auto work = [path = std::move(path), bytes = std::move(bytes)] { return write_atomic_blocking(path, bytes); };
  co_return co_await runtime::run_blocking(std::move(work));
}

Result<std::optional<HashMap>> load_hash_map_blocking(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    // No file is a normal state and gives an empty optional, which callers can tell from a file
    // that exists but cannot be read.
    if (is_not_found(bytes.error())) return std::optional<HashMap>();
    return fail(std::move(bytes.error()).context(fmt::format("read '{}'", path.native())));
  }
  const std::string parse_context = fmt::format("parse '{}'", path.native());
  auto value = json::parse(*bytes);
  if (!value) return fail(std::move(value.error()).context(parse_context));
  if (!value->is_object()) return fail(Error::msg("expected a JSON object of texts").context(parse_context));
  HashMap map;
  for (const auto& [key, hash] : value->items()) {
    // One bad value fails the whole load; a partial map would look like a valid record with
    // entries missing.
    if (!hash.is_string()) {
      return fail(Error::msg(fmt::format("value of `{}` is not a text", key)).context(parse_context));
    }
    map.emplace(key, hash.get<std::string>());
  }
  return std::optional<HashMap>(std::move(map));
}

boost::asio::awaitable<Result<std::optional<HashMap>>> load_hash_map(fs::path path) {
  auto work = [path = std::move(path)] { return load_hash_map_blocking(path); };
  co_return co_await runtime::run_blocking(std::move(work));
}

Status save_hash_map_blocking(const fs::path& path, const HashMap& map) {
  // Starting from an object lets an empty map be saved in a form that load_hash_map_blocking
  // accepts again.
  json::Json object = json::Json::object();
  for (const auto& [rel, hash] : map) object[rel] = hash;
  return write_atomic_blocking(path, json::dump(object));
}

boost::asio::awaitable<Status> save_hash_map(fs::path path, HashMap map) {
  auto work = [path = std::move(path), map = std::move(map)] { return save_hash_map_blocking(path, map); };
  co_return co_await runtime::run_blocking(std::move(work));
}

boost::asio::awaitable<void> record_store_sync(fs::path main_dir, std::vector<std::pair<std::string, std::string>> uploaded,
                                               std::vector<std::string> deleted) {
  auto work = [main_dir = std::move(main_dir), uploaded = std::move(uploaded), deleted = std::move(deleted)] {
    const fs::path path = store_sync_path(main_dir);
    auto record = load_hash_map_blocking(path);
    Status saved;
    if (record) {
      HashMap map = record->value_or(HashMap{});
      // Later pairs win: a→h1 followed by a→h3 leaves h3.
      for (const auto& [rel, hash] : uploaded) map[rel] = hash;
      // Runs after the uploads, so a path in both lists ends up absent. Erasing an unknown path
      // changes nothing.
      for (const std::string& rel : deleted) map.erase(rel);
      saved = save_hash_map_blocking(path, map);
    } else {
      // Nothing is saved when the old record cannot be loaded; starting from an empty map here
      // would wipe its entries.
      saved = fail(std::move(record.error()));
    }
    if (!saved) log::warn(kTarget, kRecordFailed, {{"path", path.native()}, {"error", saved.error().chain()}});
  };
  co_await runtime::run_blocking(std::move(work));
}

namespace {

// Keeps the old text of main/rel as a base blob.
Status keep_old_as_blob(const fs::path& main_dir, const fs::path& target) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(target, ec);
  // A target that does not exist yet also ends here. Success means there is nothing to keep, and
  // the caller goes on to write.
  if (ec || size > kMaxMergeFileBytes) return {};
  // A NUL byte marks the content as binary. Such a file, or one that cannot be read, is skipped
  // without an error.
  if (auto old = read_file(target); old && old->find('\0') == std::string::npos) {
    // A failed blob write is reported, which stops the caller before it replaces the last copy of
    // the old text.
    return write_atomic_blocking(blob_path(main_dir, crypto::sha256_hex(*old)), *old);
  }
  return {};
}

}  // namespace

Status write_main_file_blocking(const fs::path& main_dir, std::string_view rel, std::string_view content) {
  const fs::path target = main_dir / rel;
  // Must come before the write, since afterwards the old bytes are gone.
  if (Status s = keep_old_as_blob(main_dir, target); !s) return s;
  if (Status s = write_atomic_blocking(target, content); !s) {
    return fail(std::move(s.error()).context(fmt::format("write main file '{}'", target.native())));
  }
  return {};
}

Status write_main_file_from_blocking(const fs::path& main_dir, std::string_view rel, int src_fd) {
  const fs::path target = main_dir / rel;
  if (Status s = keep_old_as_blob(main_dir, target); !s) return s;
  auto root = paths::beneath::open_root(main_dir);
  // A root that cannot be opened and a failed copy share one path, so both get the same context
  // below.
  Status s = root ? paths::beneath::replace_with_copy(root->get(), rel, src_fd) : fail(std::move(root.error()));
  if (!s) return fail(std::move(s.error()).context(fmt::format("write main file '{}'", target.native())));
  return {};
}

boost::asio::awaitable<Status> write_main_file(fs::path main_dir, std::string rel, std::string content) {
  auto work = [main_dir = std::move(main_dir), rel = std::move(rel), content = std::move(content)] {
    return write_main_file_blocking(main_dir, rel, content);
  };
  co_return co_await runtime::run_blocking(std::move(work));
}

std::uint64_t saturating_add(std::uint64_t total, std::uint64_t n) {
  // Compares against the room left, as max - n cannot wrap while total + n could. With total = max
  // - 1 and n = 5 the result is max.
  return total > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max() : total + n;
}

std::vector<std::vector<std::string>> batch_paths_by_size(const std::vector<std::string>& paths,
                                                          const std::map<std::string, std::int64_t>& sizes) {
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> current;
  std::uint64_t total = 0;
  for (const std::string& p : paths) {
    auto it = sizes.find(p);
    // The sign is tested before the cast, which would turn -5 into a huge size.
    const std::uint64_t size = it == sizes.end() || it->second < 0 ? 0 : static_cast<std::uint64_t>(it->second);
    total = saturating_add(total, size);
    // `total` already includes this path. With 3 MiB and then 2 MiB it reaches 5 MiB, so the first
    // path is closed off as a batch. The test for an empty batch lets an oversized path in alone;
    // the next path then closes it.
    if (!current.empty() && (current.size() >= kMaxBatchFiles || total > kMaxBatchBytes)) {
      batches.push_back(std::move(current));
      current.clear();
      // The current path opens the new batch, so the count restarts at its size and not at 0.
      total = size;
    }
    current.push_back(p);
  }
  // The last batch is still open after the loop. Without any paths nothing is added, and the
  // result is empty.
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

}  // namespace tolvo::project_fs::sync
