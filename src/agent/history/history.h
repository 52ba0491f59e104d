// Conversion of a session's history rows into the model's messages, and the
// cut that every long tool text gets before it reaches a model.
//
// A run gets its history from to_model_messages (every row, the cold path) or
// model_history_for_run (the warm path: the previous run's transcript plus
// the rows added since). Both end with the clearing of old tool results.
// Nothing here fails: rows that do not parse are left out.
//
// Thread-safe. Only model_history_for_run locks, the session's cleared-result
// ids for the time of its clearing; the converters read skill files and
// referenced images from disk.
#ifndef TOLVO_SRC_AGENT_HISTORY_HISTORY_H_
#define TOLVO_SRC_AGENT_HISTORY_HISTORY_H_

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/llm/message.h"
#include "src/agent/history/clear.h"
#include "src/agent/skills/skill.h"
#include "src/paths/paths.h"
#include "src/session/session.h"

namespace tolvo::agent::history {

// The limit applied to tool results stored for and sent to the model.
inline constexpr size_t kToolResultLimit = 65536;

// `text` unchanged when it has at most `limit` bytes; otherwise its longest
// prefix of at most `limit` bytes ending on a character boundary, followed by
// a note naming the whole length and the limit.
std::string truncate_tool_result(std::string text, size_t limit);

// The note truncate_tool_result appends for a text of `whole` bytes.
std::string truncated_note(size_t whole, size_t limit);

// Bytes kept of one skill body, and of all expanded skills of a cold conversion.
inline constexpr size_t kSkillBodyLimit = 20000;
inline constexpr size_t kSkillBudget = 100000;

// Bytes kept of each text in a summary transcript.
inline constexpr size_t kTranscriptLineLimit = 65536;

// Every row (cold path); the images that user rows reference are attached for
// a vision model with a root. Clears results of `clearable` tools with a
// fresh set of ids.
std::vector<llm::Message> to_model_messages(const session::Session& session, std::span<const skills::Skill> skills,
                                            const std::optional<std::filesystem::path>& skill_cache,
                                            const std::optional<std::filesystem::path>& root, const paths::UserDirs& dirs,
                                            bool vision, ClearableTools clearable);

// to_model_messages without images, for an estimate only: a text that a
// message takes unchanged from a row (system, assistant) is left empty and
// the row's count is added to rows_tokens instead, so that the row's text is
// neither copied nor counted again. The clearing weighs rows_tokens as part
// of the overhead, so rows_tokens plus the messages' estimate is the estimate
// of the full conversion. A row without a count keeps its text.
struct CountedConversion {
  std::vector<llm::Message> messages;
  uint64_t rows_tokens = 0;
};
CountedConversion to_counted_model_messages(const session::Session& session, std::span<const skills::Skill> skills,
                                            const std::optional<std::filesystem::path>& skill_cache,
                                            ClearableTools clearable);

// The session's transcript plus the user and skill rows added since (warm
// path), or to_model_messages when the transcript does not fit the rows.
// Clears with the session's own set, which it may extend.
std::vector<llm::Message> model_history_for_run(const session::Session& session,
                                                std::span<const skills::Skill> skills,
                                                const std::optional<std::filesystem::path>& skill_cache,
                                                const std::optional<std::filesystem::path>& root,
                                                const paths::UserDirs& dirs, bool vision,
                                                ClearableTools clearable);

// "@user (placeholder) [sent]: ", "[sent] " without a user id, or "".
std::string sender_prefix(const std::map<std::string, std::string>& placeholders, std::string_view user_id,
                          std::string_view sent_at);

// The skill as the model sees it: a catalog skill ("/" in the name) from the
// cache, any other from the run's skills; "(skill content unavailable)" inside
// the skill tags otherwise.
std::string expand_skill_marker(std::string_view name, std::span<const skills::Skill> skills,
                                const std::optional<std::filesystem::path>& skill_cache);

// `body` cut to kSkillBodyLimit bytes with a note on where the rest is.
std::string cap_skill_markdown(std::string_view name, std::string_view body);

// The trimmed, non-empty names of the skill rows, each once, in order.
std::vector<std::string> unique_skill_marker_names(std::span<const session::SessionMessage> rows);

// "role: text", the text cut to kTranscriptLineLimit bytes without a note.
std::string compaction_transcript_line(std::string_view role, std::string_view text);

}  // namespace tolvo::agent::history

#endif  // TOLVO_SRC_AGENT_HISTORY_HISTORY_H_
