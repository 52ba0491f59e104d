// A fast reader of the common chat-completion chunk: it pulls out only the
// fields the decoder uses, without building a JSON document.
//
// It handles the shape that streaming servers send (text, reasoning and
// tool-call deltas, finish reason, usage) and gives up (returns false) on
// anything else: an error object, whole reasoning blocks, non-integer
// counts, malformed JSON. The decoder then parses the chunk fully, so
// giving up never changes the result, only the speed. Pure; thread-safe.
#ifndef TOLVO_LIB_LLM_CHUNK_SCAN_H_
#define TOLVO_LIB_LLM_CHUNK_SCAN_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/llm/chunk_decoder.h"
#include "lib/llm/request.h"

namespace tolvo::llm {

struct ScannedChoice {
  std::optional<std::string> finish_reason;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::optional<std::string> content;
  std::vector<ToolCallDelta> tool_calls;
};

struct ScannedChunk {
  std::optional<std::string> model;
  std::optional<Usage> usage;
  std::vector<ScannedChoice> choices;
};

// Reads `data` into `out` (reset first); false when the chunk needs the full parser.
bool scan_chunk(std::string_view data, ScannedChunk* out);

}  // namespace tolvo::llm

#endif  // TOLVO_LIB_LLM_CHUNK_SCAN_H_
