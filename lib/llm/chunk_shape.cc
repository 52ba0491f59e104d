/*
 * Keeps up to four recent chunks and reads a new one by comparing its two ends with theirs.
 * `remember` copies a fully scanned chunk and moves its views onto that copy. A later `match`
 * writes the new payload into the stored scan and returns it, so a hit changes the scan but not
 * the bytes or offsets it is compared by.
 */
#include "lib/llm/chunk_shape.h"

#include <cstring>

namespace tolvo::llm {

namespace {

// Points the views into `from` at the same offsets of `to`; decoded text (in
// the string's own buffer) stays as it is.
void rebase(ScannedString* s, const char* from, const char* to) {
  if (!s->set) return;
  s->raw = std::string_view(to + (s->raw.data() - from), s->raw.size());
  if (!s->in_buf) s->view = std::string_view(to + (s->view.data() - from), s->view.size());
}

}  // namespace

// Relies on `remember` keeping only chunks with one choice and, for arguments, one tool call, so
// both [0] elements exist.
ScannedString& ChunkShapes::slot(Shape& shape) {
  ScannedChoice& choice = shape.chunk.choices[0];
  switch (shape.payload) {
    case Payload::kContent: return choice.content;
    case Payload::kReasoningContent: return choice.reasoning_content;
    case Payload::kReasoning: return choice.reasoning;
    case Payload::kArguments: break;
  }
  return choice.tool_calls[0].arguments;
}

const ScannedChunk* ChunkShapes::match(std::string_view data) {
  // Wraps at `count_`: with three shapes and the last hit at 2, the order is 2, 0, 1.
  for (size_t i = 0, at = last_hit_; i < count_; ++i, at = at + 1 == count_ ? 0 : at + 1) {
    Shape& shape = shapes_[at];
    size_t suffix = shape.bytes.size() - shape.end;
    // Keeps the two ends from overlapping: with a start of 40 and a suffix of 15, 55 bytes leave
    // an empty payload and 54 are refused.
    if (data.size() < shape.start + suffix) continue;
    if (std::memcmp(data.data(), shape.bytes.data(), shape.start) != 0) continue;
    if (std::memcmp(data.data() + data.size() - suffix, shape.bytes.data() + shape.end, suffix) != 0) continue;
    // The bytes between must be the payload string alone: its closing quote
    // is the first byte of the suffix.
    if (!scan_string_between(data, shape.start, data.size() - suffix, &slot(shape))) continue;
    last_hit_ = at;
    unmatched_ = 0;
    return &shape.chunk;
  }
  return nullptr;
}

void ChunkShapes::remember(std::string_view data, const ScannedChunk& chunk) {
  // Only a hit in `match` resets `unmatched_`; until then the stored shapes stay as they are.
  if (unmatched_ >= kMaxUnmatched || chunk.choice_count != 1) return;
  const ScannedChoice& choice = chunk.choices[0];
  const ScannedString* payload = nullptr;
  Payload which = Payload::kContent;
  int strings = 0;
  auto consider = [&](const ScannedString& s, Payload p) {
    if (!s.set) return;
    // An empty string counts too, so `content` "" beside a reasoning text makes two and the chunk
    // is not kept.
    ++strings;
    payload = &s;
    which = p;
  };
  consider(choice.content, Payload::kContent);
  consider(choice.reasoning_content, Payload::kReasoningContent);
  consider(choice.reasoning, Payload::kReasoning);
  if (choice.tool_call_count > 1) return;
  if (choice.tool_call_count == 1) consider(choice.tool_calls[0].arguments, Payload::kArguments);
  if (strings != 1) return;

  Shape& shape = shapes_[next_];
  next_ = (next_ + 1) % shapes_.size();
  if (count_ < shapes_.size()) ++count_;
  ++unmatched_;
  shape.bytes.assign(data);
  shape.start = payload->raw.data() - data.data();
  shape.end = shape.start + payload->raw.size();
  shape.payload = which;
  shape.chunk = chunk;
  // Taken after `assign`, which may move the buffer of `bytes`.
  const char* from = data.data();
  const char* to = shape.bytes.data();
  rebase(&shape.chunk.model, from, to);
  for (size_t i = 0; i < shape.chunk.choice_count; ++i) {
    ScannedChoice& c = shape.chunk.choices[i];
    for (ScannedString* s : {&c.finish_reason, &c.reasoning_content, &c.reasoning, &c.content}) rebase(s, from, to);
    for (size_t k = 0; k < c.tool_call_count; ++k) {
      ScannedCall& call = c.tool_calls[k];
      for (ScannedString* s : {&call.id, &call.name, &call.arguments}) rebase(s, from, to);
    }
  }
}

}  // namespace tolvo::llm
