// The in-memory form of one chat session: its attributes as the workspace
// manager reports them, its history with a token count per entry, the summaries
// loaded with it, what the model saw last, and its token usage.
//
// A warm session's drain loop owns its Session between runs, and a run grows it
// (add_message, set_model_transcript, context_usage). A Session has no lock: one
// task owns it at a time. Copies share the two collections below, which have
// their own mutexes; everything else in a copy is independent.
#ifndef TOLVO_SRC_SESSION_SESSION_H_
#define TOLVO_SRC_SESSION_SESSION_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/llm/message.h"
#include "src/session/context_usage.h"

namespace tolvo::session {

enum class MessageRole { User, Assistant, System, Skill, ToolCall, ToolResult };

// The workspace manager's text for `role` ("user", "tool_call", ...).
std::string_view role_text(MessageRole role);

// The role named by the workspace manager's `text`; none for any other text.
std::optional<MessageRole> role_from_text(std::string_view text);

// The session's file-access level; the session keeps the manager's text and
// its consumers map it.
enum class FileAccess { Write, ReadOnly, UploadsOnly };

// One history entry.
struct SessionMessage {
  std::string id;          // the manager's id, or a new UUID v4 for a local entry
  std::string content;
  std::string created_at;  // the manager's value (may be empty), or RFC 3339 now
  std::string user_id;     // the author's user id; may be empty
  std::string sent_at;     // the manager's sent time; empty for a local entry
  uint64_t tokens = 0;     // o200k_base count of content
  MessageRole role = MessageRole::User;
};

// A text whose token count is already known: a run's answer, counted once and
// then matched where it comes back (the reloaded history, the transcript).
struct CountedText {
  std::string_view text;
  uint64_t tokens = 0;
};

// One conversation summary.
struct Compaction {
  uint64_t count = 0;      // 0 for a summary loaded from the workspace manager
  std::string text;        // trimmed
  std::string created_at;  // when it was loaded, RFC 3339
};

// The message list that the model saw at the end of the last completed run, in
// the LLM client's own form: the next run's warm history starts from it as is.
struct ModelTranscript {
  std::vector<llm::Message> messages;
  std::string last_message_id;  // id of the session's last message at the time
  size_t message_count = 0;     // number of session messages at the time
};

// A value behind its own mutex, shared by every copy of a session.
template <class T>
struct Guarded {
  std::mutex mu;
  T value;
};

// Which file a run touched and how; kept with the session between runs.
struct FileAccessRecord {
  std::string path;
  std::string access;
};

struct Session {
  std::string session_key;
  std::string created_at;
  std::string last_active_at;
  std::string cwd;
  std::optional<std::string> project_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> session_kind;
  std::optional<std::string> client_kind;
  std::optional<std::string> file_access;
  std::optional<std::string> project_instructions;
  std::optional<std::string> project_name;
  std::optional<std::string> file_system_type;
  std::optional<std::string> reuse_git_session_id;
  bool onboarding = false;
  std::vector<SessionMessage> messages;
  std::vector<Compaction> summaries;
  std::optional<ModelTranscript> model_transcript;
  std::optional<ContextUsage> context_usage;  // none when the stored bytes were empty or unreadable
  // Sum of the messages' and loaded summaries' tokens; saturates.
  uint64_t total_estimated_tokens = 0;
  // Measured request overhead beyond the history's estimate; set by the runner.
  std::optional<uint64_t> overhead_tokens;
  // The model's context window in tokens; written by model resolution.
  uint64_t context_window = 0;
  // User id to that person's placeholder, grown by each run.
  std::map<std::string, std::string> person_placeholders;
  std::vector<FileAccessRecord> file_access_records;
  // Shared with every copy (see clone()) and with each run's model wrapper:
  // the prompt-prefix probe's request fingerprints, and the ids of the tool
  // results already cleared from the model's view.
  std::shared_ptr<Guarded<std::vector<uint64_t>>> prompt_fingerprints =
      std::make_shared<Guarded<std::vector<uint64_t>>>();
  std::shared_ptr<Guarded<std::set<std::string>>> cleared_tool_results =
      std::make_shared<Guarded<std::set<std::string>>>();

  // Appends a local entry (new UUID v4 id, created_at now, no sent_at) with its
  // token count (counted here unless `tokens` gives it), adds the count to the
  // total and sets last_active_at to now.
  void add_message(MessageRole role, std::string content, std::string user_id,
                   std::optional<uint64_t> tokens = std::nullopt);

  // Adds a summary loaded from the workspace manager and counts its tokens; a
  // text that is blank after trimming changes nothing. last_active_at stays.
  void set_loaded_summary(std::string_view text);

  // Records what the model saw; with no messages in the session, clears the
  // transcript instead and drops `messages`.
  void set_model_transcript(std::vector<llm::Message> messages);

  // A copy for building the model's history: without every message whose id is
  // `message_id`, its total recomputed from the remaining messages alone. An
  // empty id, or one that matches nothing, gives a plain clone().
  Session for_model_history(std::string_view message_id) const;

  // A copy of every field; the two shared collections stay shared with this one.
  Session clone() const { return *this; }
};

// A history entry with its token count, for messages converted from the store;
// content equal to known->text takes its count.
SessionMessage counted_message(std::string id, MessageRole role, std::string content,
                               std::string created_at, std::string user_id, std::string sent_at,
                               const std::optional<CountedText>& known = std::nullopt);

// The o200k_base token count of `text`; 0 for the empty text. A long text
// is tokenized once per process (token_cache.h).
uint64_t count_tokens(std::string_view text);

// Makes count_tokens's process-wide cache, whose keys are drawn from the
// crypto library's generator, so that the first count does not. Any thread.
void prepare_count_tokens();

// Whether `text` holds the bytes of known->text (compared, not hashed).
bool holds_text(std::string_view text, const std::optional<CountedText>& known);

// known->tokens when holds_text(text, known), else count_tokens(text).
uint64_t count_tokens(std::string_view text, const std::optional<CountedText>& known);

// `t` in RFC 3339, UTC as "+00:00", with 0, 3, 6 or 9 fractional digits,
// as few as keep the value ("2026-01-02T03:04:05+00:00",
// "2026-01-02T03:04:05.120+00:00").
std::string format_rfc3339(std::chrono::system_clock::time_point t);

// format_rfc3339 of the current time.
std::string now_rfc3339();

// A new random UUID version 4, lower-case with hyphens. Aborts the process when
// the system's random source refuses bytes.
std::string new_uuid_v4();

}  // namespace tolvo::session

#endif  // TOLVO_SRC_SESSION_SESSION_H_
