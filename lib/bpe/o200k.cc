#include "lib/bpe/o200k.h"

#include <string>

#include "lib/base/utf8.h"
#include "lib/bpe/merge.h"
#include "lib/bpe/pretokenize.h"
#include "lib/bpe/ranks.h"

namespace tolvo::bpe {
namespace {

template <class OnPiece>
void for_each_piece(std::string_view text, OnPiece on_piece) {
  std::string repaired;
  if (!utf8::is_valid(text)) {
    repaired = utf8::lossy(text);
    text = repaired;
  }
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = piece_end(text, pos);
    on_piece(text.substr(pos, end - pos));
    pos = end;
  }
}

}  // namespace

uint64_t count_tokens(std::string_view text) {
  if (text.empty()) return 0;
  const Ranks& ranks = Ranks::o200k_base();
  uint64_t count = 0;
  for_each_piece(text, [&](std::string_view piece) {
    count = saturating_add(count, count_piece(ranks, piece));
  });
  return count;
}

void warm_up() { count_tokens("warm up"); }

std::vector<uint32_t> encode_ordinary(std::string_view text) {
  std::vector<uint32_t> out;
  if (text.empty()) return out;
  const Ranks& ranks = Ranks::o200k_base();
  for_each_piece(text, [&](std::string_view piece) { merge_piece(ranks, piece, &out); });
  return out;
}

}  // namespace tolvo::bpe
