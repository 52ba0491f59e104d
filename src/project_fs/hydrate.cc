/*
 * Turns the media keys of a message into files under root, one key at a time and in order. The key
 * list is cleaned and checked against the references before any download. Each key then gets a
 * destination, which is scoped to root, tested for presence and, when absent, filled from the
 * manager. A last check confirms that the references exist, since the loop goes by keys and not by
 * references.
 */
#include "src/project_fs/hydrate.h"

#include <set>
#include <sys/stat.h>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/runtime/blocking.h"
#include "src/manager/client.h"
#include "src/paths/attachments.h"
#include "src/project_fs/project_fs.h"
#include "src/paths/scoping.h"
#include "src/project_fs/sync.h"
#include "src/telemetry/log.h"

namespace tolvo::project_fs {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::project_fs::hydrate";
constexpr std::string_view kHydratedLog = "hydrated chat attachments into .tolvo/attachments";

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// A test that cannot tell counts as absent.
bool exists_blocking(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as present and its place is left
  // alone.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

asio::awaitable<Result<size_t>> hydrate_chat_attachments_into(manager::WorkspaceManagerClient& client, fs::path root,
                                                              std::vector<std::string> media_keys,
                                                              std::vector<std::string> chat_refs,
                                                              paths::UserDirs dirs) {
  std::vector<std::string> keys;
  // Blank keys are dropped before positions are counted: "m/one", "  ", "m/two" leaves "m/two" at
  // index 1, in line with the second reference.
  for (const std::string& k : media_keys) {
    const std::string_view t = utf8::trim(k);
    if (!t.empty()) keys.emplace_back(t);
  }
  if (!chat_refs.empty()) {
    if (keys.empty()) co_return fail("chat attachment tags present but message has no media keys");
    // More keys than references is allowed; with 3 keys and 2 references the third key gets a
    // generated name.
    if (keys.size() < chat_refs.size()) {
      co_return fail(fmt::format("chat attachment tags ({}) exceed media keys ({})", chat_refs.size(), keys.size()));
    }
  }
  if (keys.empty()) co_return size_t{0};

  // Names the references take, so a generated name never lands on one.
  std::set<std::string> taken;
  for (const std::string& ref : chat_refs) {
    const size_t slash = ref.rfind('/');
    // Only the last segment counts, in lower case: ".tolvo/attachments/photo.PNG" is entered as
    // "photo.png", so a key "up/Photo.png" clashes with it.
    taken.insert(utf8::ascii_lower(slash == std::string::npos ? ref : ref.substr(slash + 1)));
  }

  size_t written = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    const std::string dest = paths::attachments::chat_attachment_dest_path(i, key, chat_refs, taken);
    // Both scope checks must pass before the path is probed or written, because the destination
    // derives from text in the message.
    auto resolved = paths::scoping::normalize_scoped_path(root, dest, dirs);
    if (!resolved) co_return fail(std::move(resolved.error()).context(fmt::format("invalid chat attachment path '{}'", dest)));
    if (auto inside = paths::scoping::ensure_within_root(root, *resolved); !inside)
      co_return fail(std::move(inside.error()));

    // Arguments of coroutine calls are named locals (g++ 12 destroys a
    // temporary argument twice).
    const fs::path path = *resolved;
    // The probe runs on the blocking pool with its own copy of the path. If it throws, the file
    // counts as absent and is fetched.
    bool present = false;
    try {
      auto probe = [path] { return exists_blocking(path); };
      present = co_await runtime::run_blocking(std::move(probe));
    } catch (const std::exception&) {
      present = false;  // the test could not tell
    }
    if (present) continue;

    std::string object_key = key;
    auto object = co_await client.get_chat_object(std::move(object_key));
    if (!object) co_return fail(std::move(object.error()).context(fmt::format("download chat object '{}'", key)));
    // An empty object is an error and not an empty file: a later run tests presence alone and
    // would take that file for the attachment.
    if (object->content().empty()) co_return fail(fmt::format("chat object '{}' is empty", key));

    // The calls below consume their arguments, so they get copies; path itself is still needed for
    // the error texts.
    fs::path for_parent = path;
    if (auto made = co_await sync::ensure_parent_dir(std::move(for_parent)); !made) {
      co_return fail(std::move(made.error()).context(fmt::format("create {}", path.parent_path().string())));
    }
    fs::path target = path;
    std::string bytes = std::move(*object->mutable_content());
    if (auto put = co_await sync::write_atomic(std::move(target), std::move(bytes)); !put) {
      co_return fail(std::move(put.error()).context(fmt::format("write chat attachment '{}'", path.string())));
    }
    // Only new files are counted, so a repeated run that finds everything returns 0.
    ++written;
  }

  if (!chat_refs.empty()) {
    fs::path check_root = root;
    std::vector<std::string> check_refs = chat_refs;
    // Catches a reference that no key filled, such as "notes/x.txt", even though every download
    // succeeded.
    std::vector<std::string> missing = co_await missing_paths_under(std::move(check_root), std::move(check_refs), dirs);
    if (!missing.empty()) {
      co_return fail(fmt::format("chat attachment(s) not written to session working directory: {}", joined(missing)));
    }
  }
  if (written > 0) {
    log::info(kTarget, kHydratedLog, {{"root", root.string()}, {"written", static_cast<unsigned long long>(written)}});
  }
  co_return written;
}

}  // namespace tolvo::project_fs
