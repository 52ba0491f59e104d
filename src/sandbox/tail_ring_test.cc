/*
 * Feeds a TailRing known data in chunks of varying size and compares what it kept with the end of
 * the same data.
 */
#include "src/sandbox/tail_ring.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::sandbox {
namespace {

// Bytes that differ from their neighbours, so a shifted window shows.
std::string numbered(size_t n) {
  // The pattern repeats after 89 bytes and stays printable, from '!' to 'y'.
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('!' + i % 89));
  return s;
}

TEST(TailRing, KeepsTheLastCapBytesWhateverTheChunks) {
  struct Case {
    size_t cap, length;
    std::vector<size_t> chunks;  // cycled
  };
  // In {10, 11, {10, 1}} the eleventh byte overwrites the first, so reading starts at index 1 and
  // ends with index 0. Chunks of 25 exceed the cap and replace the whole buffer; a cap of 0 keeps
  // nothing.
  const Case cases[] = {
      {10, 0, {1}},      {10, 10, {3}},     {10, 11, {10, 1}},  {10, 37, {3, 9, 1}},  // wraps inside a chunk
      {10, 37, {7}},     {10, 100, {10}},   {10, 100, {25}},    {7, 20000, {8192}},
      {0, 5, {2}},       {1, 9, {1, 2}},
  };
  for (const Case& c : cases) {
    const std::string data = numbered(c.length);
    TailRing ring(c.cap);
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      const size_t n = std::min(c.chunks[i % c.chunks.size()], data.size() - at);
      ring.push(data.data() + at, n);
      at += n;
    }
    const size_t kept = std::min(c.cap, c.length);
    // The "x" shows that append_to adds to the string instead of replacing it.
    std::string out = "x";
    ring.append_to(&out);
    EXPECT_EQ(out, "x" + data.substr(c.length - kept)) << "cap " << c.cap << ", length " << c.length;
    EXPECT_EQ(ring.dropped(), c.length - kept);
  }
}

}  // namespace
}  // namespace tolvo::sandbox
