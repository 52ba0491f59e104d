#include "lib/bpe/o200k.h"

#include <string>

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
template <class OnPiece>
void for_each_piece(std::string_view text, OnPiece on_piece) {
  std::string repaired;
  bool validated = false;
  for (size_t pos = 0; pos < text.size();) {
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
  for_each_piece(text, [&](std::string_view t, size_t start, size_t end) {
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
