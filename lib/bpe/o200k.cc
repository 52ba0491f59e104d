#include "lib/bpe/o200k.h"

#include <bit>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/base/utf8.h"
#include "lib/bpe/ascii_pieces.h"
#include "lib/bpe/merge.h"
#include "lib/bpe/piece_cache.h"
#include "lib/bpe/pretokenize.h"
#include "lib/bpe/ranks.h"
#include "lib/bpe/repeats.h"

namespace tolvo::bpe {
namespace {

// From this size on a count keeps a PieceCache; a shorter text repeats too
// few pieces to pay for its table.
constexpr size_t kCacheFrom = 16 << 10;

// Calls on_piece(t, start, end) for each piece of `text`, as the pieces of
// its lossy repair when it is not valid UTF-8: t is `text`, or the repair of
// its rest from the first piece that the ASCII path leaves to the full scan.
// on_piece returns the piece start of t to go on from: `end`, or past it.
// The ASCII path reads no byte past 0x7F but the two of a whole U+017F, so
// what comes before that piece is valid and ends a character: the rest's
// repair is the text's repair from there, and what ASCII decides is never
// validated.
// Before each piece, `before(t, start)` may count what follows on its own and
// return the piece start to go on from.
template <class Before, class OnPiece>
void for_each_piece(std::string_view text, Before before, OnPiece on_piece) {
  std::string repaired;
  bool validated = false;
  for (size_t pos = 0; pos < text.size();) {
    pos = before(text, pos);
    if (pos >= text.size()) break;
    size_t end = ascii::piece_end(reinterpret_cast<const unsigned char*>(text.data()), text.size(), pos);
    if (end == ascii::kUndecided) {
      if (!validated) {
        validated = true;
        if (!utf8::is_valid(text.substr(pos))) {
          repaired = utf8::lossy(text.substr(pos));
          text = repaired;
          pos = 0;
          continue;
        }
      }
      end = piece_end(text, pos);
    }
    pos = on_piece(text, pos, end);
  }
}

template <class OnPiece>
void for_each_piece(std::string_view text, OnPiece on_piece) {
  for_each_piece(text, [](std::string_view, size_t pos) { return pos; }, on_piece);
}

// The length of the stretch of ASCII bytes from a piece start `p` to the first
// word end after it (see repeats.h) when that is at most kMaxPiece bytes on,
// else 0; 16 bytes at `p` must be readable. The stretch's pieces depend on its
// bytes alone, so a long count keeps its token count in the piece cache: a hit
// then skips splitting it too. Stretches and pieces share keys: a piece that
// is ASCII and ends in a letter ends where a word alternative stops, which a
// word end after it does not change, so as a stretch it is that one piece.
size_t stretch_length(const unsigned char* p) {
  uint32_t letters = 0;
  uint32_t others = 0;  // bytes that are neither ASCII letters nor apostrophes
  uint32_t high = 0;
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
  letters = static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(
      _mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmpgt_epi8(_mm_set1_epi8('z' + 1), folded))));
  high = static_cast<uint32_t>(_mm_movemask_epi8(v));
  others = ~(letters | static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\'')))));
#else
  for (int i = 0; i < 16; ++i) {
    const bool letter = static_cast<unsigned>((p[i] | 0x20) - 'a') < 26u;
    letters |= uint32_t{letter} << i;
    others |= uint32_t{!letter && p[i] != '\''} << i;
    high |= uint32_t{p[i] >= 0x80} << i;
  }
#endif
  // Bit i: byte i is a letter and byte i + 1 an ASCII byte of the others.
  const uint32_t ends = letters & ((others & ~high) >> 1) & ((1u << PieceCache::kMaxPiece) - 1);
  if (ends == 0) return 0;
  const size_t n = static_cast<size_t>(std::countr_zero(ends)) + 1;
  return (high & ((1u << n) - 1)) == 0 ? n : 0;
}

}  // namespace

uint64_t count_tokens(std::string_view text) {
  if (text.empty()) return 0;
  const Ranks& ranks = Ranks::o200k_base();
  uint64_t count = 0;
  if (text.size() < kCacheFrom) {
    for_each_piece(text, [&](std::string_view t, size_t start, size_t end) {
      count = saturating_add(count, count_piece(ranks, t.substr(start, end - start)));
      return end;
    });
    return count;
  }
  PieceCache cache(text.size());
  Repeats repeats;
  const auto count_uncached = [&ranks](const char* p, size_t n) { return count_piece(ranks, {p, n}); };
  // Stretches while they last; pieces (below) where a stretch would be too
  // long, not ASCII, or too near the end of the text for its 16-byte read.
  const auto stretches = [&](std::string_view t, size_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    while (pos + 16 <= t.size()) {
      const size_t n = stretch_length(p + pos);
      if (n == 0) break;
      if (n == 1) {
        ++count;
      } else {
        const auto split = [&](const char*, size_t) {
          uint32_t tokens = 0;
          for (size_t q = pos, end; q < pos + n; q = end) {
            end = ascii::piece_end(p, t.size(), q);  // decided: all bytes up to the word end are ASCII
            if (end - q == 1) {
              ++tokens;
            } else if (end - q == n) {
              tokens += count_uncached(t.data() + q, n);  // the stretch is one piece, just missed
            } else {
              tokens += cache.count(t.data() + q, end - q, t.size() - q, count_uncached);
            }
          }
          return tokens;
        };
        count += cache.count(t.data() + pos, n, t.size() - pos, split);
      }
      pos += n;
      if (pos >= repeats.next_check()) {
        const Repeats::Skip skip = repeats.at(t, pos, count);
        count += skip.tokens;
        pos += skip.bytes;
      }
    }
    return pos;
  };
  for_each_piece(text, stretches, [&](std::string_view t, size_t start, size_t end) {
    const size_t n = end - start;
    if (n == 1) {
      ++count;  // every byte is a token
    } else if (n <= PieceCache::kMaxPiece) {
      count += cache.count(t.data() + start, n, t.size() - start, count_uncached);
    } else {
      count = saturating_add(count, count_piece(ranks, t.substr(start, n)));
    }
    if (end < repeats.next_check()) return end;
    const Repeats::Skip skip = repeats.at(t, end, count);
    count += skip.tokens;
    return end + skip.bytes;
  });
  return count;
}

// The letter past ASCII takes the full scan, which builds its class table.
void warm_up() { count_tokens("warm up \u00e9t\u00e9"); }

std::vector<uint32_t> encode_ordinary(std::string_view text) {
  std::vector<uint32_t> out;
  if (text.empty()) return out;
  const Ranks& ranks = Ranks::o200k_base();
  for_each_piece(text, [&](std::string_view t, size_t start, size_t end) {
    merge_piece(ranks, t.substr(start, end - start), &out);
    return end;
  });
  return out;
}

}  // namespace tolvo::bpe
