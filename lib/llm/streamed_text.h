// How a text that arrives in streamed pieces grows: a reply's text in the
// chunk decoder, a run's streamed text in the runner's drain.
//
// Once the text passes kLongStreamedText it reserves its limit at once (when
// that is at most kMaxStreamReserve): a large block is mapped on its own, so
// its pages are touched only as the text arrives, and the text never moves
// into a larger buffer (doubling would copy it and fault in fresh pages
// about twice its size). Plain functions; thread-compatible.
#ifndef TOLVO_LIB_LLM_STREAMED_TEXT_H_
#define TOLVO_LIB_LLM_STREAMED_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvo::llm {

inline constexpr size_t kLongStreamedText = 64 * 1024;
inline constexpr size_t kMaxStreamReserve = 64 * 1024 * 1024;

// Appends `piece` to `text`, whose pieces come to at most `limit` bytes (a
// text that goes past it anyway grows as any string does).
void append_streamed(std::string& text, std::string_view piece, size_t limit);

// A long text that stopped well short of its room gives the rest back.
void give_back_room(std::string& text);

}  // namespace tolvo::llm

#endif  // TOLVO_LIB_LLM_STREAMED_TEXT_H_
