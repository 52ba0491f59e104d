#include "lib/bpe/piece_cache.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::bpe {
namespace {

// A count function that answers `tokens` and records that it was asked.
struct Counter {
  uint32_t tokens;
  int calls = 0;
  uint32_t operator()(const char*, size_t) {
    ++calls;
    return tokens;
  }
};

// Counts `piece` read from a buffer with other bytes after it, so that a
// lookup that reads past the piece sees them.
uint32_t count_in_buffer(PieceCache& cache, std::string_view piece, Counter& counter) {
  std::string buffer(piece);
  buffer += "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10";
  return cache.count(buffer.data(), piece.size(), buffer.size(), std::ref(counter));
}

// Pieces that share bytes or a packed word must each keep their own count.
TEST(PieceCacheTest, DistinctPiecesDoNotShareACount) {
  const struct {
    std::string a, b;
  } cases[] = {
      {"ab", std::string("ab\0", 3)},                   // only the length differs
      {std::string("\0\0\0", 3), std::string("\0\0\0\0", 4)},
      {"abcdefgh", "abcdefgh1"},                        // one word, or a second one
      {"abcdefgh1", "abcdefgh2"},                       // the second word differs
      {"abcdefghijklmno", "abcdefghijklmnp"},           // the last byte of the longest piece
      {"xyz", "zyx"},
  };
  for (const auto& c : cases) {
    PieceCache cache(1 << 20);
    Counter first{1}, second{2};
    EXPECT_EQ(count_in_buffer(cache, c.a, first), 1u);
    EXPECT_EQ(count_in_buffer(cache, c.b, second), 2u) << "\"" << c.b << "\" took the count of \"" << c.a << "\"";
    EXPECT_EQ(second.calls, 1);
  }
}

// A piece seen again is a hit whether its bytes are read from a longer buffer
// or copied at the end of the text.
TEST(PieceCacheTest, RepeatedPieceIsCountedOnce) {
  for (const std::string piece : {"a", " the", "abcdefgh", " abcdefghijklmn"}) {
    PieceCache cache(1 << 20);
    Counter counter{3};
    EXPECT_EQ(count_in_buffer(cache, piece, counter), 3u);
    EXPECT_EQ(cache.count(piece.data(), piece.size(), piece.size(), std::ref(counter)), 3u);
    EXPECT_EQ(count_in_buffer(cache, piece, counter), 3u);
    EXPECT_EQ(counter.calls, 1) << piece;
  }
}

// The smallest table (1024 slots) keeps an eighth of its size in distinct
// pieces counted in turn, though some of them share a set, and answers each
// with its own count from whichever way holds it.
TEST(PieceCacheTest, KeepsPiecesThatShareASet) {
  PieceCache cache(16 << 10);
  std::vector<std::string> pieces;
  for (int i = 0; i < 128; ++i) pieces.push_back(" w" + std::to_string(i * 7919));
  int calls = 0;
  const auto count = [&calls](const char* p, size_t n) {
    ++calls;
    return static_cast<uint32_t>(std::string_view(p, n).back() - '0' + 1);
  };
  for (int round = 0; round < 3; ++round) {
    for (const std::string& piece : pieces) {
      ASSERT_EQ(cache.count(piece.data(), piece.size(), piece.size(), count),
                static_cast<uint32_t>(piece.back() - '0' + 1))
          << piece;
    }
  }
  EXPECT_EQ(calls, 128);
}

}  // namespace
}  // namespace tolvo::bpe
