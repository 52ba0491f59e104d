// Pages of a large string's reserved room, mapped ahead of the bytes about to
// be written into them. A block of 128 KiB or more comes fresh from the
// kernel, and each of its pages faults on its first write; one
// madvise(MADV_POPULATE_WRITE) maps a stretch of them at once, about a
// quarter cheaper than a fault per page. Callers are the writers of long
// texts into room they reserved: the streamed text of a reply, its deltas,
// and the JSON of a long string.
//
// Plain functions; the caller owns the string (thread-compatible).
#ifndef TOLVO_LIB_BASE_FRESH_PAGES_H_
#define TOLVO_LIB_BASE_FRESH_PAGES_H_

#include <cstddef>
#include <string>

namespace tolvo {

// Rooms below this are left to fault page by page (the heap reuses them).
inline constexpr size_t kFreshRoom = 128 * 1024;
// Pages are mapped a stretch at a time, up to the end of the stretch that
// the next write reaches: at most this much room is mapped before it is
// written.
inline constexpr size_t kFreshStretch = 64 * 1024;

// `s` is about to grow by `n` bytes within its capacity: maps the pages of
// the room those bytes reach, rounded up to a stretch (never past the
// capacity), once the write leaves the stretch it starts in. A failure (an
// older kernel) leaves the pages to fault as they are written. Contents and
// size are unchanged.
void map_ahead(std::string& s, size_t n);

}  // namespace tolvo

#endif  // TOLVO_LIB_BASE_FRESH_PAGES_H_
