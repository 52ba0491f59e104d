// What a tool result means for the run: the tool waits for the user (the run
// pauses), the user or a policy denied the call (the turn goes on with the
// denial as the result), or an ordinary result. Pauses and denials travel in
// band: the markers of src/error_public/markers.h and a few plain forms.
//
// Called by the run task on every tool result. Thread-safe; only the
// collection touches files (the tool-media store).
#ifndef TOLVO_SRC_AGENT_STREAM_CLASSIFY_H_
#define TOLVO_SRC_AGENT_STREAM_CLASSIFY_H_

#include <string>
#include <string_view>
#include <vector>

#include "lib/llm/message.h"

namespace tolvo::agent::stream {

enum class ToolResultKind { Paused, Denied, Ordinary };

inline constexpr std::string_view kDefaultDenial = "Tool call denied by policy or user.";

// One text for a result's parts: each text part, other parts by their JSON,
// image parts skipped; pieces joined with a line feed once text was collected;
// then in its stored form (tool_media::sanitize_tool_output_for_storage), so
// no base64 image reaches events or the history. Writes files of the store.
std::string collect_tool_result_text(const std::vector<llm::ContentPart>& parts);

// The first of the ordered tests that holds decides.
ToolResultKind classify_tool_result(std::string_view text);

// The denial reason to record and publish.
std::string normalize_denied_tool_output(std::string_view text);

}  // namespace tolvo::agent::stream

#endif  // TOLVO_SRC_AGENT_STREAM_CLASSIFY_H_
