// The local catalog-skill cache: one folder per slug ("category/name") under
// the cache root, holding the skill's files and a ".tolvo-version" sidecar.
//
// ensure_skill makes a slug's folder present and current: work on one slug is
// serialised in the process by its lock of MATERIALIZE_LOCKS, the zip is
// unpacked on the blocking pool into a fresh ".{name}.partial-{uuid}" folder
// beside it, checked there and renamed into place, so a failed or abandoned
// download leaves no folder. Folders are removed with a constant number of
// descriptors, so a deep tree left by an older host goes too. The readers take no lock: a folder being
// replaced reads as not cached.
//
// The plain functions touch the file system on the calling thread; all are
// thread-safe.
#ifndef TOLVO_SRC_AGENT_SKILLS_CACHE_H_
#define TOLVO_SRC_AGENT_SKILLS_CACHE_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/runtime/mutex.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::skills::cache {

inline constexpr const char* kVersionFile = ".tolvo-version";

// The catalog cache of a workspace: "skills/__builtin" under its root.
inline std::filesystem::path catalog_root(const std::filesystem::path& workspace_root) {
  return workspace_root / "skills" / "__builtin";
}

// The sidecar's text, trimmed; empty when missing, unreadable or not UTF-8.
std::string read_cached_version(const std::filesystem::path& folder);

// The trimmed body after the front matter of the SKILL.md at `path`; none when
// unreadable, not UTF-8, without front matter or with a blank body.
std::optional<std::string> skill_body_from_file(const std::filesystem::path& path);

// Limits of a downloaded skill zip: the bytes of an entry and of all of
// them, the entries, an entry name's bytes and its folders.
inline constexpr uint64_t kMaxEntryBytes = 8ull << 20;
inline constexpr uint64_t kMaxTotalBytes = 128ull << 20;
inline constexpr uint64_t kMaxEntries = 10000;
inline constexpr size_t kMaxEntryNameBytes = 1024;
inline constexpr size_t kMaxEntryDepth = 32;

// The per-slug locks: entries are added on first use and live as long as
// the process. The map's mutex is held only for a lookup or an insertion.
struct MaterializeLocks {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>, std::less<>> by_slug;

  std::shared_ptr<runtime::AsyncMutex> of(std::string_view slug);
};
MaterializeLocks& MATERIALIZE_LOCKS();

// Whether `folder` has a regular SKILL.md with a body and, when `wanted` is
// not empty, a sidecar equal to it.
bool cache_fresh(const std::filesystem::path& folder, std::string_view wanted);

// Writes `version` as the sidecar of `folder`.
Status write_cached_version(const std::filesystem::path& folder, std::string_view version);

// The zip entry name as a relative "/"-joined path; none for an absolute
// name, a ".." component or nothing left.
std::optional<std::string> sanitize_skill_file_path(std::string_view name);

// The permission bits of an unpacked file: the archive mode (or 0755 for
// scripts, 0644 otherwise) without set-id, sticky and other-write bits;
// scripts without an execute bit get 0755. `fd` is the written file.
Status apply_extracted_mode(int fd, std::string_view rel, std::optional<mode_t> archive_mode);

// Unpacks `zip` into `folder` (created; must not hold other files) within
// the limits above; on the blocking pool.
boost::asio::awaitable<Status> extract_skill_zip(std::string slug, std::string zip, std::filesystem::path folder);

// The unpacking itself, on the calling thread.
Status unpack_skill_zip(std::string_view zip, const std::filesystem::path& folder);

// Makes root/slug fresh for `wanted` (empty: any usable copy), downloading
// the skill with DownloadSkill when it is not.
boost::asio::awaitable<Status> ensure_skill(std::shared_ptr<manager::WorkspaceManagerClient> client,
                                            std::filesystem::path root, std::string slug, std::string wanted);

}  // namespace tolvo::agent::skills::cache

#endif  // TOLVO_SRC_AGENT_SKILLS_CACHE_H_
