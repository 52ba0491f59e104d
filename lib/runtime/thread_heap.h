// Room in the calling thread's heap, made ahead of the work the thread will
// do. glibc gives each thread an arena of its own and grows it only as far as
// each allocation reaches past its top: an mprotect call and a page fault for
// every new page, several microseconds each on a virtual machine. A service
// thread whose first piece of work allocates a few hundred KiB pays that in
// the middle of that work. grow_thread_heap makes the room at once, writes
// its pages, and frees it below a small block kept for the process, so the
// room is not trimmed back: it stays free in the arena for the thread's
// allocations.
//
// Thread safety: any thread; it grows the calling thread's arena.
#ifndef TOLVO_LIB_RUNTIME_THREAD_HEAP_H_
#define TOLVO_LIB_RUNTIME_THREAD_HEAP_H_

#include <cstddef>

namespace tolvo::runtime {

// Leaves about `bytes` (at most 4 MiB) of written, free room in the calling
// thread's heap. Call once per thread, before its work starts.
void grow_thread_heap(size_t bytes);

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_THREAD_HEAP_H_
