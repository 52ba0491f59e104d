#include "src/agent/skills/cache.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "lib/base/file.h"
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
constexpr std::string_view kPartialMark = ".partial-";

bool has_body(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "SKILL.md", ec) && skill_body_from_file(folder / "SKILL.md").has_value();
}

// Removes `folder` (a link itself, not its target) and the unpacking
// folders that aborted or crashed attempts left beside it.
Status remove_stale(const fs::path& folder) {
  std::error_code ec;
  const std::string prefix = "." + folder.filename().string() + std::string(kPartialMark);
  for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  ec.clear();
  const bool present = fs::exists(fs::symlink_status(folder, ec));
  ec.clear();
  if (present) fs::remove_all(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  return {};
}

// Removes the unpacking folder unless it was renamed into place, also when
// the awaiting task unwinds.
class PartialDir {
 public:
  explicit PartialDir(fs::path path) : path_(std::move(path)) {}
  ~PartialDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PartialDir(const PartialDir&) = delete;
  PartialDir& operator=(const PartialDir&) = delete;
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

std::shared_ptr<runtime::AsyncMutex> MaterializeLocks::of(std::string_view slug) {
  std::lock_guard lock(mu);
  auto it = by_slug.find(slug);
  if (it == by_slug.end()) it = by_slug.emplace(std::string(slug), std::make_shared<runtime::AsyncMutex>()).first;
  return it->second;
}

MaterializeLocks& MATERIALIZE_LOCKS() {
  static MaterializeLocks kLocks;
  return kLocks;
}

bool cache_fresh(const fs::path& folder, std::string_view wanted) {
  if (!has_body(folder)) return false;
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
  if (!refs::is_valid_skill_path(slug)) co_return fail(fmt::format(kInvalidSlug, slug));
  const fs::path folder = root / slug;
  if (cache_fresh(folder, wanted)) co_return Status{};

  std::shared_ptr<runtime::AsyncMutex> slug_lock = MATERIALIZE_LOCKS().of(slug);
  runtime::AsyncMutex::Guard guard = co_await slug_lock->lock();
  if (cache_fresh(folder, wanted)) co_return Status{};
  auto remove = [folder] { return remove_stale(folder); };
  if (Status s = co_await runtime::run_blocking(std::move(remove)); !s) {
    co_return fail(std::move(s.error()).context(fmt::format(kRemoveStale, slug)));
  }

  auto reply = co_await client->download_skill(slug);
  if (!reply) co_return fail(std::move(reply.error()).context(fmt::format(kDownload, slug)));

  PartialDir partial(folder.parent_path() /
                     fmt::format(".{}{}{}", folder.filename().string(), kPartialMark, crypto::uuid_v4()));
  std::string zip = std::move(*reply->mutable_zip());
  if (Status s = co_await extract_skill_zip(slug, std::move(zip), partial.path()); !s) co_return s;
  const std::string& version = reply->version().empty() ? wanted : reply->version();
  if (!version.empty()) {
    if (Status s = write_cached_version(partial.path(), version); !s) co_return s;
  }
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
  return std::string(utf8::trim(*text));
}

std::optional<std::string> skill_body_from_file(const std::filesystem::path& path) {
  const auto text = file::read_text(path);
  if (!text) return std::nullopt;
  const auto split = file::split_frontmatter(*text);
  if (!split) return std::nullopt;
  const std::string_view body = utf8::trim(split->body);
  if (body.empty()) return std::nullopt;
  return std::string(body);
}

}  // namespace tolvo::agent::skills::cache
