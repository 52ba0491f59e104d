#include "lib/base/spare_texts.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

constexpr size_t kMin = 1000;
constexpr size_t kMax = 100000;

std::string with_room(size_t room) {
  std::string s;
  s.reserve(room);
  s.assign(room / 2, 'x');
  return s;
}

// A buffer within bounds comes back empty in the same room; one outside them
// is dropped, and take() then gives a plain empty string.
TEST(SpareTexts, KeepsARoomWithinBoundsAndEmptiesIt) {
  const struct {
    const char* name;
    size_t room;
    bool kept;
  } cases[] = {
      {"too small", kMin / 2, false},
      {"smallest kept", kMin, true},
      {"largest kept", kMax, true},
      {"too large", kMax * 2, false},
  };
  for (const auto& c : cases) {
    SpareTexts spares(2, kMin, kMax);
    std::string s = with_room(c.room);
    const size_t room = s.capacity();
    const char* at = s.data();
    spares.give(std::move(s));
    const std::string back = spares.take();
    EXPECT_TRUE(back.empty()) << c.name;
    EXPECT_EQ(back.data() == at && back.capacity() == room, c.kept) << c.name;
    EXPECT_EQ(spares.take().capacity(), std::string().capacity()) << c.name << ": one spare at most";
  }
}

// Spares past the count, or past the bytes their rooms may add up to, are
// dropped; a room taken back makes space again.
TEST(SpareTexts, KeepsAtMostItsCountAndBytes) {
  const struct {
    const char* name;
    size_t count;
    size_t max_bytes;
    size_t kept;  // of three rooms of kMin * 4
  } cases[] = {
      {"count", 2, SIZE_MAX, 2},
      {"bytes", 8, kMin * 9, 2},
      {"bytes for one", 8, kMin * 4 + kMin / 2, 1},
  };
  for (const auto& c : cases) {
    SpareTexts spares(c.count, kMin, kMax, c.max_bytes);
    const size_t room = with_room(kMin * 4).capacity();
    ASSERT_LE(room, kMin * 4 + kMin / 2);
    for (int i = 0; i < 3; ++i) spares.give(with_room(kMin * 4));
    size_t kept = 0;
    while (spares.take().capacity() >= kMin) ++kept;
    EXPECT_EQ(kept, c.kept) << c.name;
    spares.give(with_room(kMin * 4));  // room again once taken
    EXPECT_GE(spares.take().capacity(), kMin * 4) << c.name;
  }
}

// Threads that take, write and give back at once share the spares safely
// (a race shows under ThreadSanitizer), and the rooms survive.
TEST(SpareTexts, ThreadsTakeAndGiveAtOnce) {
  SpareTexts spares(2, kMin, kMax);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&spares, t] {
      for (int i = 0; i < 500; ++i) {
        std::string s = spares.take();
        EXPECT_TRUE(s.empty());
        if (s.capacity() < kMin) s.reserve(kMin * 2);
        s.assign(static_cast<size_t>(t + 1), 'e');
        spares.give(std::move(s));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // As many rooms were made as threads held one at once: one at least.
  EXPECT_GE(spares.take().capacity(), kMin * 2);
}

}  // namespace
}  // namespace tolvo
