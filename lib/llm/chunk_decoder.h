// Decoding of chat-completions replies: the chunks of a streamed reply (the
// data of each SSE event) into stream events and the assembled completion,
// and the body of a non-streamed reply.
//
// Reasoning arrives under either common spelling (`reasoning_content` or
// `reasoning`) as deltas, or whole in `thinking_blocks`; tool calls arrive as
// fragments keyed by index. A fragment without an index belongs to the call
// with its id, starts a new call when its id is new, and continues the last
// call when it has no id. One decoder belongs to one reply; not thread-safe.
#ifndef TOLVO_LIB_LLM_CHUNK_DECODER_H_
#define TOLVO_LIB_LLM_CHUNK_DECODER_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/spare_texts.h"
#include "lib/json/compact.h"
#include "lib/llm/request.h"

namespace tolvo::llm {

// What is known of a streamed text (json::TextCheck), for its writers as
// JSON. The decoder checks every string it reads, so its texts are valid
// UTF-8; one that came without escapes is plain as well. A delta that joins
// another keeps the lesser of the two.
using json::TextCheck;

struct TextDelta {
  std::string text;
  TextCheck check = TextCheck::kNone;
};

struct ReasoningDelta {
  std::string text;
  uint32_t index = 0;
  TextCheck check = TextCheck::kNone;
};

// A reasoning part that arrived whole rather than as deltas.
struct ReasoningWhole {
  ReasoningPart part;
};

// A fragment of a tool call: id and name when this chunk carried them, and
// the next fragment of the arguments text. `index` is the call's slot; for a
// fragment that came without one, the slot the decoder filed it under.
struct ToolCallDelta {
  uint32_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
};

using StreamEvent = std::variant<TextDelta, ReasoningDelta, ReasoningWhole, ToolCallDelta>;

// The most bytes one reply may stream: its text, reasoning and tool calls
// (ids, names and arguments) together. The largest replies models send (128k output tokens)
// come to well under 1 MiB of text, or a little more as escaped arguments;
// a reply past this limit is a runaway model, and the reply fails with
// kAnswerTooLong instead of growing without end.
inline constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kAnswerTooLong = "The model's answer was too long.";

// The typed cause of a reply that streamed more than its limit.
struct AnswerTooLong {
  size_t limit = 0;
};

// The most tool calls one reply may make. Models make a handful at a time;
// each call costs the host a slot and a task however small its fragments,
// so a reply past this fails with kTooManyToolCalls.
inline constexpr size_t kMaxToolCalls = 128;
inline constexpr std::string_view kTooManyToolCalls = "The model's answer had too many tool calls (the limit is 128).";

// The typed cause of a reply that made more than kMaxToolCalls calls.
struct TooManyToolCalls {
  size_t limit = 0;
};

// The typed cause of an error reply of the API.
struct ApiError {
  int status = 0;  // 0 for an error object inside a stream
  std::string message;
};

struct ScannedChunk;
class ChunkShapes;

class ChunkDecoder {
 public:
  // Where new deltas get their room: at least the bytes of the current read
  // not yet decoded (expect()), which bound the text that joins them; a room
  // that large is taken from `spare` first. `reused` is the latest delta in
  // such a room, whose pages are mapped already.
  struct DeltaRooms {
    size_t left = 0;
    std::shared_ptr<SpareTexts> spare;
    const char* reused = nullptr;
  };

  // `fast`: try the shapes of recent chunks, then the field scanner, before
  // the full JSON parser (tests turn it off to compare them). `max_answer`:
  // the bytes of text, reasoning and tool calls the reply may carry. `rooms`:
  // where a delta that needs a large room takes one first (a consumer that
  // keeps the deltas gives their rooms back there).
  explicit ChunkDecoder(bool fast = true, size_t max_answer = kMaxAnswerBytes,
                        std::shared_ptr<SpareTexts> rooms = nullptr);
  ~ChunkDecoder();
  ChunkDecoder(ChunkDecoder&&) noexcept;
  ChunkDecoder& operator=(ChunkDecoder&&) noexcept;

  // Decodes one chunk (an SSE event's data, not `[DONE]`) and appends its
  // events. A delta that continues the last event in `out` joins it instead:
  // text after text, reasoning after reasoning, and arguments of the last
  // fragment's call when they carry no id or name. A chunk that would take
  // the reply past its limit fails with AnswerTooLong and adds nothing.
  Status decode(std::string_view data, std::vector<StreamEvent>* out);

  // The chunks decoded next come from `body_bytes` bytes of the body (one
  // network read): a text or reasoning delta begun in them reserves room for
  // the rest of those bytes, so the deltas that join it grow in one step.
  void expect(size_t body_bytes) { rooms_.left = body_bytes; }

  // Whether a chunk has carried the reply's finish reason.
  bool finished() const { return !finish_reason_.empty(); }

  // The reply as assembled so far: reasoning parts by index, the text, then
  // the tool calls by index, each with an id of its own (a repeated or empty
  // id is made unique). The parts are moved out: call it once, at the end.
  Completion finish();

 private:
  Status decode_chunk(std::string_view data, std::vector<StreamEvent>* out);
  Status apply(const ScannedChunk& chunk, std::vector<StreamEvent>* out);
  // Counts `n` more streamed bytes; fails past the limit.
  Status take(size_t n);
  // Files `frag` into its call; `has_index` false: resolves frag->index first.
  // Fails when the fragment would start a call past kMaxToolCalls.
  Status add_fragment(ToolCallDelta* frag, bool has_index);

  bool fast_;
  size_t max_answer_;
  size_t answer_bytes_ = 0;  // text, reasoning and tool calls so far
  DeltaRooms rooms_;
  std::unique_ptr<ScannedChunk> scanned_;  // reused between chunks to keep its buffers
  std::unique_ptr<ChunkShapes> shapes_;
  std::string model_;
  std::string text_;
  TextCheck text_check_ = TextCheck::kJsonPlain;  // the least of its pieces
  std::map<uint32_t, ReasoningPart> reasoning_;
  std::map<uint32_t, ToolCall> calls_;
  uint32_t last_call_ = 0;  // the slot of the latest fragment
  std::string finish_reason_;
  std::optional<Usage> usage_;
};

// Decodes the body of a non-streamed reply.
Result<Completion> decode_completion(std::string_view body);

// The error of a reply with a non-success status: the API's message when the
// body carries one, else the body itself, with the status kept in the text.
Error api_error(int status, std::string_view body);

}  // namespace tolvo::llm

#endif  // TOLVO_LIB_LLM_CHUNK_DECODER_H_
