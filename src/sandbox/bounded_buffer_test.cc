/*
 * Feeds BoundedBuffer streams of known bytes and compares the result with head, marker and tail
 * cut straight from the input. A second test watches the capacity while a stream runs well past
 * both windows.
 */
#include "src/sandbox/bounded_buffer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::sandbox {
namespace {

// Bytes that differ from their neighbours, so a shifted window shows.
std::string numbered(size_t n) {
  std::string s;
  // The pattern repeats after 89 bytes, a prime, so a window shifted by one of the caps above 1
  // does not match by chance.
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('!' + i % 89));
  return s;
}

TEST(BoundedBuffer, KeepsHeadAndTailWhateverTheChunks) {
  struct Case {
    size_t cap, length;
    std::vector<size_t> chunks;  // cycled
  };
  // In the 37-byte case the last chunk has 8 bytes and finds the ring's start at 9: one byte goes
  // to the end, seven to the front.
  const Case cases[] = {
      {10, 0, {1}},     {10, 10, {3}},     {10, 11, {10, 1}}, {10, 20, {7}},  {10, 21, {1}},
      {10, 37, {3, 9, 1}},  // the ring wraps inside a chunk
      {10, 100, {10}},  {10, 100, {25}},   {7, 20000, {8192}}, {0, 5, {2}},   {1, 9, {1, 2}},
      {8192, 30000, {8192}},
  };
  for (const Case& c : cases) {
    const std::string data = numbered(c.length);
    BoundedBuffer kept(c.cap);
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      const size_t n = std::min(c.chunks[i % c.chunks.size()], data.size() - at);
      kept.push(data.data() + at, n);
      at += n;
    }
    const size_t head = std::min(c.cap, c.length);
    const size_t tail = std::min(c.cap, c.length - head);
    // With cap 10 and length 37, head and tail take 10 each and 17 are dropped.
    const std::uint64_t dropped = c.length - head - tail;
    EXPECT_EQ(kept.dropped(), dropped) << "cap " << c.cap << ", length " << c.length;
    const std::string marker = dropped > 0 ? "<" + std::to_string(dropped) + ">" : "";
    EXPECT_EQ(kept.take(marker), data.substr(0, head) + marker + data.substr(c.length - tail))
        << "cap " << c.cap << ", length " << c.length;
  }
}

TEST(BoundedBuffer, NeverHoldsMoreThanTwiceTheCap) {
  constexpr size_t kCap = 1048576;
  BoundedBuffer kept(kCap);
  const std::string chunk(8192, 'z');
  size_t most = 0;
  for (int i = 0; i < 3 * 128 + 5; ++i) {
    kept.push(chunk.data(), chunk.size());
    most = std::max(most, kept.capacity());
    // 128 chunks of 8 KiB are exactly 1 MiB, so the head is full and nothing has spilled yet.
    if (i == 127) {
      EXPECT_EQ(kept.capacity(), kCap) << "the full head alone";
    }
  }
  EXPECT_LE(most, 2 * kCap + BoundedBuffer::kMarkerRoom);
  EXPECT_EQ(kept.take("").size(), 2 * kCap);
}

}  // namespace
}  // namespace tolvo::sandbox
