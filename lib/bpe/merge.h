// Byte-pair merging of one piece by rank: the lowest-ranked adjacent pair that is
// a token is merged first, the leftmost of equal ranks, until no pair is a token.
//
// Short pieces use the plain scan of the reference (starting CJK characters
// whole where that is provably the same); long ones buckets of
// candidates per rank, close to linear, so that a piece of a megabyte (one
// letter repeated) is no quadratic blow-up. Both give the same parts.
//
// Pure functions over a read-only Ranks; any thread may call them. A thread
// that merges a long piece keeps a rank index (4 bytes a rank) for its next one.
#ifndef TOLVO_LIB_BPE_MERGE_H_
#define TOLVO_LIB_BPE_MERGE_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "lib/bpe/ranks.h"

namespace tolvo::bpe {

// Appends to `out` the ranks of the tokens of `piece` (not empty).
void merge_piece(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* out);

// The number of tokens of `piece` (not empty).
size_t count_piece(const Ranks& ranks, std::string_view piece);

// The strategies of merge_piece, for tests: each appends the ranks of the
// tokens of `piece`, whatever its length. merge_by_scan is the reference's scan
// from single bytes; merge_by_sealed_scan, which merge_piece uses for short
// pieces, starts some characters whole where that cannot change the result.
void merge_by_scan(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* out);
void merge_by_sealed_scan(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* out);
void merge_by_buckets(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* out);

}  // namespace tolvo::bpe

#endif  // TOLVO_LIB_BPE_MERGE_H_
