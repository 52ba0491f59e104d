#include "lib/llm/streamed_text.h"

#include <gtest/gtest.h>

namespace tolvo::llm {
namespace {

// A long text takes its room once: past the threshold its buffer no longer
// moves, whatever pieces follow, up to the limit; a limit too large to
// reserve grows as any string does. The text is the pieces in order.
TEST(StreamedText, ALongTextReservesItsLimitOnceAndNeverMoves) {
  const struct {
    size_t limit;
    bool reserves;
  } cases[] = {{1 << 20, true}, {kMaxStreamReserve, true}, {kMaxStreamReserve + 1, false}};
  for (const auto& c : cases) {
    std::string text;
    const std::string piece(4096, 'a');
    while (text.size() <= kLongStreamedText) append_streamed(text, piece, c.limit);
    EXPECT_EQ(text.capacity() >= c.limit, c.reserves) << c.limit;
    const char* at = text.data();
    bool moved = false;
    for (size_t i = 0; i < 100; ++i) {
      append_streamed(text, std::string(1000 + i, char('b' + i % 20)), c.limit);
      moved = moved || text.data() != at;
    }
    EXPECT_EQ(moved, !c.reserves) << c.limit;
    EXPECT_EQ(text.substr(0, 4096), piece);
    EXPECT_EQ(text.back(), char('b' + 99 % 20));
  }
}

// A short text reserves nothing beyond a string's own growth; room that a
// long text did not use goes back, room it nearly filled stays.
TEST(StreamedText, ShortTextsStaySmallAndUnusedRoomGoesBack) {
  std::string small;
  append_streamed(small, "hi", 1 << 20);
  EXPECT_LT(small.capacity(), size_t{4096});

  std::string half(kLongStreamedText + 1, 'x');
  std::string full(kLongStreamedText + 1, 'x');
  half.reserve(4 * half.size());
  full.reserve(full.size() + 10);
  give_back_room(half);
  give_back_room(full);
  EXPECT_LT(half.capacity(), 2 * half.size());
  EXPECT_GE(full.capacity(), full.size() + 10);
  EXPECT_EQ(half, std::string(kLongStreamedText + 1, 'x'));
}

}  // namespace
}  // namespace tolvo::llm
