/*
 * Appends streamed pieces to a string, reserving a long text's limit in one step, and trims unused
 * room.
 */
#include "lib/llm/streamed_text.h"

#include <algorithm>

#include "lib/base/fresh_pages.h"

namespace tolvo::llm {

void append_streamed(std::string& text, std::string_view piece, size_t limit) {
  const size_t size = text.size() + piece.size();
  if (piece.size() > text.capacity() - text.size() && size > kLongStreamedText && limit <= kMaxStreamReserve) {
    // The max covers a text already past its limit.
    text.reserve(std::max(limit, size));
  }
  map_ahead(text, piece.size());
  text += piece;
}

void give_back_room(std::string& text) {
  // 100 KiB in a 1 MiB buffer is shrunk; 600 KiB stays.
  if (text.size() > kLongStreamedText && text.capacity() / 2 > text.size()) text.shrink_to_fit();
}

}  // namespace tolvo::llm
