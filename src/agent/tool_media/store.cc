/*
 * Keeps decoded tool images as files under the store home, loads them back as message parts and
 * deletes them again. Storing a file also records it in the tracker current on the calling thread,
 * from which purge_path_set later deletes what is left; removing a file earlier takes it off that
 * list. Paths found in tool output pass is_tool_media_path before a file is loaded or deleted. The
 * home is shared by the process under home_mu, and the tracked paths are guarded by the tracker's
 * own mutex.
 */
#include "src/agent/tool_media/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/unique_fd.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "src/agent/history/media.h"
#include "src/agent/tool_media/parse.h"
#include "src/agent/tool_media/tracker.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tool_media {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tolvo::agent::tool_media::store";

constexpr std::string_view kBase64Failed = "base64 decode: {}";
constexpr std::string_view kInvalidBase64 = "invalid base64 (standard alphabet with canonical padding expected)";
constexpr std::string_view kEmptyImage = "empty image";
constexpr std::string_view kTooLarge = "image too large ({} bytes; max {})";
constexpr std::string_view kNoHome = "no home dir";

// Null on a thread that is not doing a run's work. It belongs to the thread, so reading it needs
// no lock, but the same tracker can be current on several threads, which is why its path set has a
// mutex.
thread_local Tracker* current = nullptr;

std::mutex home_mu;
std::optional<std::string> store_home;  // guarded by home_mu

// The comparison is exact, so "IMAGE/WEBP" is not recognised and, like any other unknown type,
// gets "png".
std::string_view extension_for(std::string_view mime) {
  if (mime == "image/jpeg" || mime == "image/jpg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  return "png";
}

// `p` with links and dot components resolved as far as it exists, the rest
// normalised lexically; lexically normalised alone when even that fails.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  if (ec) return p.lexically_normal();
  return r;
}

// Compares whole components, not characters, so "tool-media-other" is not inside "tool-media".
// Both paths must be resolved beforehand, because a ".." is compared here like any other name.
bool within(const fs::path& dir, const fs::path& path) {
  auto d = dir.begin(), p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // the empty last element of a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// Writes `bytes` to a new file `path` (never an existing one), mode 0600.
Status write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes the open fail if the name exists, even as a dangling link, so nothing is
  // overwritten or written through a link.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(std::strerror(errno));
  if (const int code = write_all(fd.get(), bytes); code != 0) return fail(std::strerror(code));
  // Closed by hand because close can report a late write error, which a destructor could not pass
  // on. release() gives up ownership first, so the descriptor is not closed twice.
  if (::close(fd.release()) != 0) return fail(std::strerror(errno));
  return {};
}

// Creates the store folder (mode 0700) and its missing parents.
Status make_store_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(ec.message());
  // The last folder is made with mkdir so that it has its narrow mode from the start. EEXIST
  // counts as success because another run or process may have made it; the mode of an existing
  // folder is left as it is.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  return {};
}

}  // namespace

Tracker* current_tracker() { return current; }

namespace detail {

// The earlier tracker is kept and put back, so scopes can nest. They must end in reverse order and
// on the thread they began on.
TrackerScope::TrackerScope(Tracker* t) : previous_(current) { current = t; }
TrackerScope::~TrackerScope() { current = previous_; }

}  // namespace detail

void set_store_home(std::optional<std::string> home) {
  std::lock_guard lock(home_mu);
  store_home = std::move(home);
}

std::optional<fs::path> tool_media_dir() {
  std::optional<std::string> home;
  {
    // The home is copied under the lock, so a concurrent set_store_home cannot change the string
    // while the path is built.
    std::lock_guard lock(home_mu);
    home = store_home;
  }
  if (!home) return std::nullopt;
  return fs::path(*home) / ".tolvo" / "tool-media";
}

bool is_tool_media_path(const fs::path& path) {
  const auto dir = tool_media_dir();
  if (!dir) return false;
  // Both sides are resolved, since the home itself may be reached through a link; resolving one
  // side alone would then make files of the store look foreign.
  return within(resolved(*dir), resolved(path));
}

Result<std::string> store_tool_image_base64(std::string_view base64, std::string_view mime) {
  // The data is checked before the folder is touched, so a bad image creates nothing on disk. The
  // limit applies to the decoded bytes, not to the longer base64 text.
  std::optional<std::string> bytes = crypto::base64_decode(utf8::trim(base64));
  if (!bytes) return fail(fmt::format(kBase64Failed, kInvalidBase64));
  if (bytes->empty()) return fail(std::string(kEmptyImage));
  if (bytes->size() > kMaxImageBytes) return fail(fmt::format(kTooLarge, bytes->size(), kMaxImageBytes));
  const auto dir = tool_media_dir();
  if (!dir) return fail(std::string(kNoHome));
  if (Status made = make_store_dir(*dir); !made) return std::unexpected(std::move(made.error()));
  const fs::path path = *dir / fmt::format("{}.{}", crypto::uuid_v4(), extension_for(mime));
  if (Status written = write_new_file(path, *bytes); !written) return std::unexpected(std::move(written.error()));
  // Tracked only once the file is completely written.
  track_stored_path(path);
  return utf8::lossy(path.native());
}

void track_stored_path(const fs::path& path) {
  Tracker* t = current;
  if (t == nullptr) return;
  std::lock_guard lock(t->mu);
  t->paths.insert(path);
}

void untrack_tool_media_path(const fs::path& path) {
  Tracker* t = current;
  if (t == nullptr) return;
  std::lock_guard lock(t->mu);
  // The set matches a path by its components as given, without resolving links or dots, so pass
  // the path as it was stored.
  t->paths.erase(path);
}

void purge_path_set(Tracker& tracker) {
  std::lock_guard lock(tracker.mu);
  // The paths are taken out first, so a second purge finds nothing to do. The explicit clear is
  // needed because a moved-from set may still hold elements. The lock stays held during the
  // deletions, so threads that track a path wait for them.
  std::set<fs::path> paths = std::move(tracker.paths);
  tracker.paths.clear();
  for (const fs::path& path : paths) {
    if (!is_tool_media_path(path)) continue;
    std::error_code ec;
    if (fs::remove(path, ec)) {
      log::debug(kTarget, "purged tracked tool-media file", {{"path", path.native()}});
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      log::warn(kTarget, "failed to purge tracked tool-media file", {{"path", path.native()}, {"error", ec.message()}});
    }
  }
}

void remove_tool_media_file(const fs::path& path) {
  if (!is_tool_media_path(path)) return;
  std::error_code ec;
  if (fs::remove(path, ec)) {
    untrack_tool_media_path(path);
    log::debug(kTarget, "removed tool-media file", {{"path", path.native()}});
  } else if (!ec || ec == std::errc::no_such_file_or_directory) {
    untrack_tool_media_path(path);
  } else {
    log::warn(kTarget, "failed to remove tool-media file", {{"path", path.native()}, {"error", ec.message()}});
  }
}

std::optional<ToolImagePart> load_image_part_from_path(const fs::path& path, std::string_view fallback_media_type) {
  if (!is_tool_media_path(path)) return std::nullopt;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec || size == 0) return std::nullopt;
  if (size > kMaxImageBytes) {
    log::warn(kTarget, "skipping oversized tool image file", {{"path", path.native()}, {"len", size}});
    return std::nullopt;
  }
  // The limit is passed again because the file can grow between the size check and the read; for
  // the same reason the bytes are checked for emptiness once more.
  auto read = read_file(path, kMaxImageBytes);
  if (!read || read->empty()) return std::nullopt;
  const std::string& bytes = *read;
  // The type told by the file name wins, and the fallback is used only when the name gives none.
  std::optional<std::string_view> media = history::media::image_media_type_for_path(path);
  return ToolImagePart{crypto::base64_encode(bytes), utf8::lossy(path.native()),
                       std::string(media ? *media : fallback_media_type)};
}

void collect_paths_from_json(const json::OrderedJson& value, std::vector<std::string>* out) {
  if (!value.is_object()) return;
  auto add = [out](const json::OrderedJson& v) {
    if (!v.is_string()) return;
    std::string_view t = utf8::trim(v.get_ref<const std::string&>());
    if (!t.empty()) out->emplace_back(t);
  };
  auto add_path_and_paths = [&](const json::OrderedJson& obj) {
    if (auto p = obj.find("path"); p != obj.end()) add(*p);
    if (auto ps = obj.find("paths"); ps != obj.end() && ps->is_array()) {
      for (const auto& e : *ps) add(e);
    }
  };
  // Goes one level into "response" and no deeper, and reads "parts" at the top level only. The
  // order is top level, response, parts, and a path named twice is appended twice.
  add_path_and_paths(value);
  if (auto r = value.find("response"); r != value.end() && r->is_object()) add_path_and_paths(*r);
  if (auto parts = value.find("parts"); parts != value.end() && parts->is_array()) {
    for (const auto& part : *parts) {
      if (!part.is_object()) continue;
      if (auto p = part.find("path"); p != part.end()) add(*p);
    }
  }
}

std::vector<std::string> tool_media_paths_in(const json::OrderedJson& value) {
  std::vector<std::string> paths;
  collect_paths_from_json(value, &paths);
  std::erase_if(paths, [](const std::string& p) { return !is_tool_media_path(p); });
  // std::unique drops only neighbouring duplicates, so the sort must come first: b, a, b becomes
  // a, b, b and then a, b.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

std::vector<std::string> collect_tool_media_paths_from_output(std::string_view output) {
  const std::string_view t = utf8::trim(output);
  if (t.empty()) return {};
  if (std::optional<json::OrderedJson> whole = parse_ordered(t)) return tool_media_paths_in(*whole);
  // Output such as an object followed by a log line does not parse as a whole, so the leading JSON
  // value is tried. If that is an array it yields no paths.
  if (auto head = parse_leading_json_object(t)) return tool_media_paths_in(head->first);
  return {};
}

void purge_tool_media_from_output(std::string_view output) {
  for (const std::string& path : collect_tool_media_paths_from_output(output)) remove_tool_media_file(path);
}

size_t purge_expired_tool_media(std::chrono::nanoseconds ttl) {
  const auto dir = tool_media_dir();
  if (!dir) return 0;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  // A missing folder just means that nothing has been stored yet, so it is not logged.
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) {
    log::warn(kTarget, "tool-media sweep: read_dir failed", {{"error", ec.message()}, {"dir", dir->native()}});
    return 0;
  }
  const auto now = fs::file_time_type::clock::now();
  size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Errors of a single file have their own code, so one that vanishes or cannot be deleted does
    // not end the sweep. An error in `ec` means that the listing itself failed.
    std::error_code entry_ec;
    const fs::path path = it->path();
    // symlink_status looks at the link and not at its target, so a link to an old file is skipped.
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
