#include "lib/base/fresh_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

const uintptr_t kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
constexpr size_t kBeforeStretch = ~size_t{0};

// Whether each page of [begin, end) is resident, `begin` and `end` rounded
// out to pages.
std::vector<bool> resident(uintptr_t begin, uintptr_t end) {
  begin &= ~(kPage - 1);
  end = (end + kPage - 1) & ~(kPage - 1);
  if (end <= begin) return {};
  std::vector<unsigned char> vec((end - begin) / kPage);
  if (mincore(reinterpret_cast<void*>(begin), end - begin, vec.data()) != 0) return {};
  std::vector<bool> out;
  for (unsigned char v : vec) out.push_back((v & 1) != 0);
  return out;
}

bool kernel_populates() {
  void* p = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  const bool ok = madvise(p, kPage, 23 /* MADV_POPULATE_WRITE */) == 0;
  munmap(p, kPage);
  return ok;
}

// Maps the room a write reaches, a stretch at a time, and nothing past it;
// the string itself is unchanged.
TEST(FreshPages, MapsTheRoomAWriteReachesUpToItsStretch) {
  if (!kernel_populates()) GTEST_SKIP() << "the kernel has no MADV_POPULATE_WRITE";
  struct Case {
    const char* name;
    size_t room;     // reserved capacity
    size_t filled;   // bytes already in the string (kBeforeStretch: up to 100 bytes before a stretch's end)
    size_t n;        // the coming write
    bool maps;       // whether pages get mapped
  } cases[] = {
      {"a small room is left to fault", kFreshRoom / 2, 1000, 50000, false},
      {"a short write within its stretch", 1 << 20, 1000, 1000, false},
      {"a write into the next stretch", 1 << 20, kBeforeStretch, 200, true},
      {"a long write", 1 << 20, 0, 300000, true},
      {"a write past the room stops at the room", 1 << 20, 0, 4 << 20, true},
  };
  for (const Case& c : cases) {
    std::string s;
    s.reserve(c.room);
    const uintptr_t base = reinterpret_cast<uintptr_t>(s.data());
    const size_t filled =
        c.filled == kBeforeStretch ? (base / kFreshStretch + 2) * kFreshStretch - 100 - base : c.filled;
    s.assign(filled, 'a');
    const uintptr_t from = base + filled;
    // The pages the write reaches that lie wholly within the room.
    const uintptr_t to = std::min(base + filled + c.n, (base + s.capacity()) & ~(kPage - 1));
    const uintptr_t stretch_end = std::min((to / kFreshStretch + 1) * kFreshStretch, base + s.capacity());
    // What lies past the stretch, and a little of it: it must stay as it was.
    const uintptr_t beyond_end = std::min(stretch_end + 4 * kPage, (base + s.capacity()) & ~(kPage - 1));
    const std::vector<bool> beyond_before = resident(stretch_end + kPage, beyond_end);
    const std::vector<bool> reached_before = resident(from + kPage, to);

    map_ahead(s, c.n);

    EXPECT_EQ(s, std::string(filled, 'a')) << c.name;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.data()), base) << c.name;
    const std::vector<bool> reached = resident(from + kPage, to);
    for (size_t i = 0; i < reached.size(); ++i) {
      EXPECT_EQ(reached[i], c.maps || reached_before[i]) << c.name << ": page " << i << " of the write";
    }
    EXPECT_EQ(resident(stretch_end + kPage, beyond_end), beyond_before) << c.name << ": past the stretch";
  }
}

TEST(FreshPages, AnEmptyWriteOrStringIsLeftAlone) {
  std::string empty;
  map_ahead(empty, 1 << 20);
  EXPECT_TRUE(empty.empty());
  std::string s;
  s.reserve(1 << 20);
  map_ahead(s, 0);
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace tolvo
