// Housekeeping of session working copies: the store of finished session
// clones (".tolvo/session_clone_completions.json" under the workspace root),
// and what a session key says about the project it belongs to.
//
// Pure functions and file operations without shared state; the callers
// serialise every load-change-save of the store with the service's
// clone-completion lock.
#ifndef TOLVO_SRC_PROJECT_FS_SESSION_GC_H_
#define TOLVO_SRC_PROJECT_FS_SESSION_GC_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"

namespace tolvo::project_fs::session_gc {

struct SessionCloneCompletion {
  std::string project_id;
  std::string session_id;
  std::uint64_t completed_at_unix = 0;

  bool operator==(const SessionCloneCompletion&) const = default;
};

// Entries in the order they were added.
struct SessionCloneCompletionStore {
  std::vector<SessionCloneCompletion> entries;
};

// A missing or empty file is an empty store. Errors: "read session clone
// completions '{}'", "parse session clone completions '{}'".
Result<SessionCloneCompletionStore> load_session_clone_completions_blocking(const std::filesystem::path& path);
boost::asio::awaitable<Result<SessionCloneCompletionStore>> load_session_clone_completions(
    std::filesystem::path path);

// Writes the store as indented JSON with write_file_atomic.
// Errors: "create dir '{}'", "write temp '{}'", "rename temp to '{}'".
Status save_session_clone_completions_blocking(const std::filesystem::path& path,
                                               const SessionCloneCompletionStore& store);
boost::asio::awaitable<Status> save_session_clone_completions(std::filesystem::path path,
                                                              SessionCloneCompletionStore store);

// Sets the time of the entry "{project_id}/{session_id}", or appends one.
void upsert_completion_entry(SessionCloneCompletionStore& store, std::string_view project_id,
                             std::string_view session_id, std::uint64_t completed_at_unix);

// Removes every entry "{project_id}/{session_id}"; true when one was removed.
bool remove_completion_entry(SessionCloneCompletionStore& store, std::string_view project_id,
                             std::string_view session_id);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t system_time_to_unix(std::chrono::system_clock::time_point t);

// The project id before the first ":" of the trimmed key, itself trimmed;
// none for a blank key, a key without ":", an empty id, or a topic key (one
// that begins with "topic:" or holds ":topic:", in any ASCII case).
std::optional<std::string> parse_project_id_from_session_key(std::string_view key);

}  // namespace tolvo::project_fs::session_gc

#endif  // TOLVO_SRC_PROJECT_FS_SESSION_GC_H_
