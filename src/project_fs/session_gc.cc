/*
 * Keeps the record of when session clones were completed, as a JSON file of project, session and
 * Unix time. Callers load the whole store, change it in memory with the upsert or remove helper,
 * and save it whole again. Nothing here locks, so the caller must hold one lock across those three
 * steps. The async forms run the blocking ones on the blocking pool. A separate helper takes the
 * project id out of a session key.
 */
#include "src/project_fs/session_gc.h"

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "lib/runtime/blocking.h"
#include "src/project_fs/sync.h"

namespace tolvo::project_fs::session_gc {
namespace {

namespace fs = std::filesystem;

std::string key_of(std::string_view project_id, std::string_view session_id) {
  return fmt::format("{}/{}", project_id, session_id);
}

// One malformed entry fails the whole parse instead of being skipped, because a later save would
// silently lose it. An object without "entries" is a valid empty store.
Result<SessionCloneCompletionStore> parse_store(std::string_view text) {
  auto value = json::parse_unique(text);
  if (!value) return fail(std::move(value.error()));
  if (!value->is_object()) return fail("expected a JSON object");
  SessionCloneCompletionStore store;
  auto entries = value->find("entries");
  if (entries == value->end()) return store;
  if (!entries->is_array()) return fail("invalid type: `entries` is not an array");
  for (const json::Json& e : *entries) {
    if (!e.is_object()) return fail("invalid type: an entry is not an object");
    auto project_id = json::required_string(e, "project_id");
    if (!project_id) return fail(std::move(project_id.error()));
    auto session_id = json::required_string(e, "session_id");
    if (!session_id) return fail(std::move(session_id.error()));
    auto at = json::required_u64(e, "completed_at_unix");
    if (!at) return fail(std::move(at.error()));
    store.entries.push_back({std::move(*project_id), std::move(*session_id), *at});
  }
  return store;
}

}  // namespace

Result<SessionCloneCompletionStore> load_session_clone_completions_blocking(const fs::path& path) {
  auto read = read_file(path);
  if (!read) {
    // A file that does not exist yet and an empty one both mean that nothing is recorded. Other
    // read errors are returned, so the caller does not mistake them for an empty store and save
    // over the file.
    if (is_not_found(read.error())) return SessionCloneCompletionStore{};
    return fail(std::move(read.error()).context(fmt::format("read session clone completions '{}'", path.native())));
  }
  const std::string& text = *read;
  if (text.empty()) return SessionCloneCompletionStore{};
  auto store = parse_store(text);
  if (!store) {
    return fail(std::move(store.error()).context(fmt::format("parse session clone completions '{}'", path.native())));
  }
  return store;
}

boost::asio::awaitable<Result<SessionCloneCompletionStore>> load_session_clone_completions(fs::path path) {
  auto work = [path = std::move(path)] { return load_session_clone_completions_blocking(path); };
  co_return co_await runtime::run_blocking(std::move(work));
}

Status save_session_clone_completions_blocking(const fs::path& path, const SessionCloneCompletionStore& store) {
  // The first save may come before the folder exists.
  if (Status s = sync::ensure_parent_dir_blocking(path); !s) {
    return fail(std::move(s.error()).context(fmt::format("create dir '{}'", path.parent_path().native())));
  }
  json::OrderedJson entries = json::OrderedJson::array();
  for (const SessionCloneCompletion& e : store.entries) {
    json::OrderedJson entry = json::OrderedJson::object();
    // These three names must match the ones parse_store requires, or the next load fails.
    entry["project_id"] = e.project_id;
    entry["session_id"] = e.session_id;
    entry["completed_at_unix"] = e.completed_at_unix;
    entries.push_back(std::move(entry));
  }
  json::OrderedJson doc = json::OrderedJson::object();
  doc["entries"] = std::move(entries);
  return write_file_atomic(path, json::dump(doc, 2));
}

boost::asio::awaitable<Status> save_session_clone_completions(fs::path path, SessionCloneCompletionStore store) {
  auto work = [path = std::move(path), store = std::move(store)] {
    return save_session_clone_completions_blocking(path, store);
  };
  co_return co_await runtime::run_blocking(std::move(work));
}

// Keeps one entry per project and session: a repeated completion overwrites the time in place, and
// only an unknown pair is appended.
void upsert_completion_entry(SessionCloneCompletionStore& store, std::string_view project_id,
                             std::string_view session_id, std::uint64_t completed_at_unix) {
  const std::string key = key_of(project_id, session_id);
  for (SessionCloneCompletion& e : store.entries) {
    if (key_of(e.project_id, e.session_id) == key) {
      e.completed_at_unix = completed_at_unix;
      return;
    }
  }
  store.entries.push_back({std::string(project_id), std::string(session_id), completed_at_unix});
}

bool remove_completion_entry(SessionCloneCompletionStore& store, std::string_view project_id,
                             std::string_view session_id) {
  const std::string key = key_of(project_id, session_id);
  const size_t before = store.entries.size();
  // Removes all matching entries, even if a loaded file held the pair more than once. The size
  // comparison then tells the caller whether a save is needed.
  std::erase_if(store.entries, [&](const SessionCloneCompletion& e) { return key_of(e.project_id, e.session_id) == key; });
  return store.entries.size() != before;
}

std::uint64_t system_time_to_unix(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Fractions of a second are dropped, so 12.9 s gives 12. A time before 1970 becomes 0; cast
  // directly, -5 would turn into a huge unsigned number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Takes the text before the first colon: " P1 :chat" gives "P1". A key with no colon, or with
// nothing before it, gives no id.
std::optional<std::string> parse_project_id_from_session_key(std::string_view key) {
  const std::string_view trimmed = utf8::trim(key);
  if (trimmed.empty()) return std::nullopt;
  // The lowercase copy serves only the topic test, so "p1:TOPIC:7" is turned down as well, while
  // the returned id keeps its own case.
  const std::string lower = utf8::ascii_lower(trimmed);
  if (lower.starts_with("topic:") || lower.find(":topic:") != std::string::npos) return std::nullopt;
  const size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view id = utf8::trim(trimmed.substr(0, colon));
  if (id.empty()) return std::nullopt;
  // Copied into a string because the view points into the caller's key.
  return std::string(id);
}

}  // namespace tolvo::project_fs::session_gc
