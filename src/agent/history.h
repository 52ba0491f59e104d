// Conversion of a session's history rows into the model's messages, and the
// cut that every long tool text gets before it reaches a model.
//
// Functions are pure and thread-safe.
#ifndef TOLVO_SRC_AGENT_HISTORY_H_
#define TOLVO_SRC_AGENT_HISTORY_H_

#include <cstddef>
#include <string>

namespace tolvo::agent::history {

// The limit applied to tool results stored for and sent to the model.
inline constexpr size_t kToolResultLimit = 65536;

// `text` unchanged when it has at most `limit` bytes; otherwise its longest
// prefix of at most `limit` bytes ending on a character boundary, followed by
// a note naming the whole length and the limit.
std::string truncate_tool_result(std::string text, size_t limit);

}  // namespace tolvo::agent::history

#endif  // TOLVO_SRC_AGENT_HISTORY_H_
