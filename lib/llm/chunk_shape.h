// Recent chunk shapes, so that a chunk like an earlier one is read by
// scanning only the string that differs.
//
// Streaming servers send runs of chunks that differ only in the one string
// carrying the delta: the same id, model, keys and order around a new piece of
// text or arguments. A shape is such a chunk with the bytes before and after
// that string (its payload). A chunk that starts and ends with the same bytes
// as a shape, and whose bytes between them form one JSON string, reads as the
// shape's chunk with the payload replaced: a JSON text is read left to right,
// so the same bytes before and after one string token give the same values
// around it. Anything else (a quote in between, a bad escape) is no match and
// the caller scans the chunk in full.
//
// Part of one reply's chunk decoder; not thread-safe.
#ifndef TOLVO_LIB_LLM_CHUNK_SHAPE_H_
#define TOLVO_LIB_LLM_CHUNK_SHAPE_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/llm/chunk_scan.h"

namespace tolvo::llm {

class ChunkShapes {
 public:
  // The scan of `data` when it has a remembered shape, else nullptr. Valid
  // until the next call and while `data` is (the payload may be a view into it).
  const ScannedChunk* match(std::string_view data);

  // Remembers the shape of `data`, just scanned into `chunk`, when the chunk
  // has one choice carrying exactly one delta string (text, reasoning, or the
  // arguments of its one tool call).
  void remember(std::string_view data, const ScannedChunk& chunk);

 private:
  enum class Payload { kContent, kReasoningContent, kReasoning, kArguments };

  struct Shape {
    std::string bytes;  // the chunk as it came
    size_t start = 0;   // its payload's raw text is bytes[start, end)
    size_t end = 0;
    Payload payload = Payload::kContent;
    ScannedChunk chunk;  // its scan, every view pointing into `bytes`
  };

  static ScannedString& slot(Shape& shape);

  // Remembering stops for a reply whose chunks never repeat a shape: a run of
  // this many remembered shapes without a match in between.
  static constexpr int kMaxUnmatched = 16;

  std::array<Shape, 4> shapes_;
  size_t count_ = 0;
  size_t next_ = 0;      // the slot the next remembered shape takes
  size_t last_hit_ = 0;  // tried first
  int unmatched_ = 0;
};

}  // namespace tolvo::llm

#endif  // TOLVO_LIB_LLM_CHUNK_SHAPE_H_
