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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/llm/chunk_decoder.h"
#include "lib/llm/request.h"

namespace tolvo::llm {

// A string member: absent or null (`set` false), or its text. The text is a
// view into the chunk when it has no escapes, else it is decoded into `buf`,
// whose capacity is kept from chunk to chunk. `raw` is the string as it stands
// in the chunk, between its quotes.
struct ScannedString {
  bool set = false;
  bool in_buf = false;
  std::string_view view;
  std::string_view raw;
  std::string buf;

  std::string_view text() const {
    if (!set) return {};
    return in_buf ? std::string_view(buf) : view;
  }
};

struct ScannedCall {
  uint32_t index = 0;
  bool has_index = false;
  ScannedString id;
  ScannedString name;
  ScannedString arguments;
};

// The entries past `*_count` are spares kept for their buffers.
struct ScannedChoice {
  ScannedString finish_reason;
  ScannedString reasoning_content;
  ScannedString reasoning;
  ScannedString content;
  std::vector<ScannedCall> tool_calls;
  size_t tool_call_count = 0;
};

// Views into the scanned data stay valid while that data does.
struct ScannedChunk {
  ScannedString model;
  std::optional<Usage> usage;
  std::vector<ScannedChoice> choices;
  size_t choice_count = 0;
};

// Reads `data` into `out` (reset first); false when the chunk needs the full parser.
bool scan_chunk(std::string_view data, ScannedChunk* out);

// Reads `data[begin, end)` as one whole JSON string, quoted by `data[begin - 1]`
// and `data[end]`, into `out`, with the checks of `scan_chunk`; false when it
// is not one (a quote inside, a bad escape, a control character, bad UTF-8).
bool scan_string_between(std::string_view data, size_t begin, size_t end, ScannedString* out);

}  // namespace tolvo::llm

#endif  // TOLVO_LIB_LLM_CHUNK_SCAN_H_
