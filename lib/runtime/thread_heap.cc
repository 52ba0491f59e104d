#include "lib/runtime/thread_heap.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tolvo::runtime {
namespace {

// Under the allocator's mmap threshold, so that each block comes from the
// thread's arena.
constexpr size_t kBlock = 64 * 1024;
constexpr size_t kMaxBlocks = 64;
constexpr size_t kPage = 4096;
// What is kept of the last block: above the sizes that the allocator's
// per-thread caches hold.
constexpr size_t kFence = 2048;

// The block above each thread's room: never freed, so that the room below it
// never joins the top of its arena, which a free would trim.
struct Kept {
  std::mutex mu;
  std::vector<void*> blocks;  // guarded by mu
};

Kept& kept() {
  static Kept* k = new Kept;
  return *k;
}

}  // namespace

void grow_thread_heap(size_t bytes) {
  std::array<void*, kMaxBlocks> blocks{};
  size_t n = 0;
  for (size_t room = 0; room < bytes && n < kMaxBlocks; room += kBlock) {
    void* p = std::malloc(kBlock);
    if (p == nullptr) break;
    // A byte per page, through volatile stores: a block zeroed whole may be
    // turned into calloc, which leaves fresh pages unwritten.
    for (size_t at = 0; at < kBlock; at += kPage) static_cast<volatile char*>(p)[at] = 0;
    blocks[n++] = p;
  }
  if (n == 0) return;
  // The last block, shrunk in place, is the fence above the others.
  void* fence = std::realloc(blocks[n - 1], kFence);
  if (fence == nullptr) fence = blocks[n - 1];
  {
    Kept& k = kept();
    std::lock_guard lock(k.mu);
    k.blocks.push_back(fence);
  }
  for (size_t i = 0; i + 1 < n; ++i) std::free(blocks[i]);
}

}  // namespace tolvo::runtime
