#include "lib/runtime/thread_heap.h"

#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace tolvo::runtime {
namespace {

long thread_minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

TEST(GrowThreadHeap, LaterAllocationsOfTheThreadFaultNoPages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no arena per thread";
#endif
  // 2000 blocks of 96 bytes take about 200 KiB: some fifty pages.
  constexpr size_t kBlocks = 2000;
  // Each thread writes the blocks, one after growing its heap, and both live
  // until both have counted, so that neither takes over the other's arena.
  std::latch counted(2);
  auto faults_of_blocks = [&](size_t grown, long& faults) {
    if (grown > 0) grow_thread_heap(grown);
    std::vector<void*> held;
    held.reserve(kBlocks);
    const long before = thread_minor_faults();
    for (size_t i = 0; i < kBlocks; ++i) {
      void* p = std::malloc(96);
      std::memset(p, 1, 96);
      held.push_back(p);
    }
    faults = thread_minor_faults() - before;
    counted.arrive_and_wait();
    for (void* p : held) std::free(p);
  };
  long plain = -1, grown = -1;
  std::thread a(faults_of_blocks, 0, std::ref(plain));
  std::thread b(faults_of_blocks, 256 * 1024, std::ref(grown));
  a.join();
  b.join();
  if (plain < 25) GTEST_SKIP() << "the thread took over an arena that already had room: nothing to compare";
  EXPECT_LE(grown, 3) << "the room made ahead holds them; without it: " << plain;
}

}  // namespace
}  // namespace tolvo::runtime
