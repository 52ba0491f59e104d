// A set-associative cache from short pieces to their token counts, for the
// count of a long text (o200k.cc): natural text repeats its words, and a hit
// costs a hash of the piece's bytes packed into two words and one cache line,
// where a miss costs a lookup in the much larger rank table, or a merge.
//
// A piece of up to kMaxPiece bytes belongs to one set of kWays slots, which
// fill half a 64-byte line, most recently used first; a new piece takes the
// last slot of its set, so the table keeps the size it was made with (16 bytes
// a slot, about one slot per 32 bytes of text, at most 4 MiB). A slot holds the
// piece's bytes and length, so a hit is that very piece, and a piece's count
// depends on its bytes alone. Two ways keep the tens of thousands of distinct
// words of a long prose text where one way lost a third of its hits to pieces
// that share a slot; four kept a few more but cost more per probe than they
// saved on a text that does not repeat itself.
//
// One per count; not thread-safe.
#ifndef TOLVO_LIB_BPE_PIECE_CACHE_H_
#define TOLVO_LIB_BPE_PIECE_CACHE_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/mman.h>

namespace tolvo::bpe {

class PieceCache {
 public:
  static constexpr size_t kMaxPiece = 15;
  static constexpr size_t kWays = 2;

  // A table for counting a text of `text_size` bytes.
  explicit PieceCache(size_t text_size)
      : set_bits_(std::clamp(static_cast<int>(std::bit_width(text_size / 32)), 10, 18) - 1),
        slots_(allocate(sizeof(Slot) * kWays << set_bits_)) {}

  // The token count of the `n` bytes at `p` (1 <= n <= kMaxPiece), of which
  // `readable` >= n may be read: from the cache, or from `count(p, n)`, which
  // the cache then keeps.
  template <class Count>
  uint32_t count(const char* p, size_t n, size_t readable, Count count) {
    uint64_t lo;
    uint64_t hi;
    if (readable >= 16) {
      std::memcpy(&lo, p, 8);
      std::memcpy(&hi, p + 8, 8);
    } else {
      char padded[16] = {};
      std::memcpy(padded, p, n);
      std::memcpy(&lo, padded, 8);
      std::memcpy(&hi, padded + 8, 8);
    }
    lo &= kMasks[n].lo;
    hi = (hi & kMasks[n].hi) | uint64_t{n} << 56;  // bytes 8-14, and the length
    const uint64_t h = (lo * 0x9E3779B97F4A7C15ull) ^ (hi * 0xC2B2AE3D27D4EB4Full);
    Slot* set = slots_.get() + ((h ^ (h >> 29)) >> (64 - set_bits_)) * kWays;
    if (set[0].lo == lo && (set[0].hi & kKeyBits) == hi) return static_cast<uint32_t>(set[0].hi >> 60);
    size_t way = 1;
    while (way < kWays && (set[way].lo != lo || (set[way].hi & kKeyBits) != hi)) ++way;
    const Slot hit = way < kWays ? set[way] : Slot{lo, hi | uint64_t{count(p, n)} << 60};
    for (way = std::min(way, kWays - 1); way > 0; --way) set[way] = set[way - 1];
    set[0] = hit;
    return static_cast<uint32_t>(hit.hi >> 60);
  }

 private:
  // An empty slot is all zero, which no piece's key is: its length is not 0.
  struct Slot {
    uint64_t lo;  // bytes 0-7 of the piece, zero past its end
    uint64_t hi;  // bytes 8-14, the length in bits 56-59, the count (<= 15) in 60-63
  };
  static constexpr uint64_t kKeyBits = (uint64_t{1} << 60) - 1;
  struct Masks {
    uint64_t lo;
    uint64_t hi;
  };
  // The bits of the two words that hold a piece of n bytes.
  static constexpr auto kMasks = [] {
    const auto ones = [](size_t bytes) { return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1; };
    std::array<Masks, kMaxPiece + 1> m{};
    for (size_t n = 0; n <= kMaxPiece; ++n) m[n] = {ones(n), n > 8 ? ones(n - 8) : 0};
    return m;
  }();

  // Zeroed sets, none across two cache lines; a table of 2 MiB or more asks for
  // huge pages, as the probes soon touch every page of it.
  static Slot* allocate(size_t bytes) {
    constexpr size_t kHugePage = size_t{2} << 20;
    void* p = std::aligned_alloc(std::min(bytes, kHugePage), bytes);
    if (p == nullptr) std::abort();
    if (bytes >= kHugePage) madvise(p, bytes, MADV_HUGEPAGE);
    std::memset(p, 0, bytes);
    return static_cast<Slot*>(p);
  }
  struct Free {
    void operator()(Slot* p) const { std::free(p); }
  };
  int set_bits_;
  std::unique_ptr<Slot, Free> slots_;
};

}  // namespace tolvo::bpe

#endif  // TOLVO_LIB_BPE_PIECE_CACHE_H_
