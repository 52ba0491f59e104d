#include "lib/base/fresh_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tolvo {
namespace {

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older headers lack it
#endif

uintptr_t page_size() {
  static const uintptr_t size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

void map_ahead(std::string& s, size_t n) {
  const size_t cap = s.capacity();
  if (cap < kFreshRoom || n == 0) return;
  const uintptr_t base = reinterpret_cast<uintptr_t>(s.data());
  const uintptr_t from = base + s.size();
  const uintptr_t to = base + std::min(cap, s.size() + n);
  // Within the stretch it starts in, a short write faults as it goes: the
  // stretch was mapped when a write first reached it.
  if (from / kFreshStretch == to / kFreshStretch && n < kFreshStretch) return;
  const uintptr_t page = page_size();
  const uintptr_t start = (from + page - 1) & ~(page - 1);
  const uintptr_t stretch_end = (to / kFreshStretch + 1) * kFreshStretch;
  const uintptr_t end = std::min(stretch_end, base + cap) & ~(page - 1);
  if (end <= start) return;
  (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

}  // namespace tolvo
