// Pause checkpoints: one JSON file per session, under
// <workspace root>/.tolvo/agent-state/<session id>.json, naming the tool call
// a paused turn waits on. Written by pausing tools, marked persisted by the
// runner, read by the drain loop and the resuming run, cleared by stop and by
// a completed resume, listed by the shutdown flush.
//
// No locking: every write replaces the file with one rename, so readers see
// the old or the new file, never a partial one. Callable from any thread; all
// operations block on the file system (run them on the blocking pool).
#ifndef TOLVO_SRC_AGENT_CHECKPOINT_H_
#define TOLVO_SRC_AGENT_CHECKPOINT_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace tolvo::agent::checkpoint {

struct PauseCheckpoint {
  std::string session_id;
  std::string assistant_message_id;
  std::string user_message_id;
  std::string tool_call_id;
  std::string kind;          // "ask", "run_tool" or "computer"
  std::string partial_text;  // writers leave it empty
  std::uint64_t updated_at = 0;  // Unix seconds, set by the writer
  bool persisted = false;

  friend bool operator==(const PauseCheckpoint&, const PauseCheckpoint&) = default;
};

// <root>/.tolvo/agent-state/<session_id>.json (no validation).
std::filesystem::path checkpoint_path(const std::filesystem::path& root, std::string_view session_id);

// Writes `cp` with a fresh updated_at; returns the final path.
Result<std::filesystem::path> write_checkpoint_at(const std::filesystem::path& root, const PauseCheckpoint& cp);

// The session's checkpoint, or none when there is no file.
Result<std::optional<PauseCheckpoint>> load_checkpoint_at(const std::filesystem::path& root,
                                                          std::string_view session_id);

// Sets persisted on an existing checkpoint; nothing when there is none.
Status mark_persisted_at(const std::filesystem::path& root, std::string_view session_id);

// Removes the file; a missing file is success.
Status clear_checkpoint_at(const std::filesystem::path& root, std::string_view session_id);

// Every readable checkpoint, sorted by session id; unreadable ones are logged and skipped.
Result<std::vector<PauseCheckpoint>> list_checkpoints_at(const std::filesystem::path& root);

// The file's JSON text and its strict reading (exposed for tests and tools).
std::string to_json(const PauseCheckpoint& cp);
Result<PauseCheckpoint> from_json(std::string_view text);

}  // namespace tolvo::agent::checkpoint

#endif  // TOLVO_SRC_AGENT_CHECKPOINT_H_
