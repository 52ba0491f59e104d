#include "src/agent/tool_media/store.h"

#include <system_error>

#include "src/paths/paths.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tool_media {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tolvo::agent::tool_media::store";

}  // namespace

std::optional<fs::path> tool_media_dir() {
  const auto home = paths::home_dir();
  if (!home) return std::nullopt;
  return fs::path(*home) / ".tolvo" / "tool-media";
}

size_t purge_expired_tool_media(std::chrono::nanoseconds ttl) {
  const auto dir = tool_media_dir();
  if (!dir) return 0;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) {
    log::warn(kTarget, "tool-media sweep: read_dir failed", {{"error", ec.message()}, {"dir", dir->native()}});
    return 0;
  }
  const auto now = fs::file_time_type::clock::now();
  size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const fs::path path = it->path();
    if (!fs::is_regular_file(fs::symlink_status(path, entry_ec))) continue;
    const auto mtime = fs::last_write_time(path, entry_ec);
    if (entry_ec || mtime > now) continue;
    if (now - mtime <= ttl) continue;
    if (fs::remove(path, entry_ec)) {
      ++removed;
      log::debug(kTarget, "tool-media TTL sweep removed file", {{"path", path.native()}});
    } else if (entry_ec && entry_ec != std::errc::no_such_file_or_directory) {
      log::warn(kTarget, "tool-media TTL sweep failed to remove file",
                {{"path", path.native()}, {"error", entry_ec.message()}});
    }
  }
  if (removed > 0) log::debug(kTarget, "tool-media TTL sweep finished", {{"removed", removed}});
  return removed;
}

}  // namespace tolvo::agent::tool_media
