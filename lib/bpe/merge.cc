#include "lib/bpe/merge.h"

#include <algorithm>
#include <functional>
#include <queue>

namespace tolvo::bpe {
namespace {

// Above this length a piece goes to the heap: the scan is quadratic.
constexpr size_t kScanLimit = 96;

struct Part {
  uint32_t start;
  uint32_t rank;  // rank of this part merged with the next one, or kNoRank
};

// The reference's algorithm on a small stack buffer. Returns the number of
// tokens; with an `emit`, also calls `emit(rank)` per token.
template <class Emit>
size_t scan_merge(const Ranks& ranks, std::string_view piece, Emit* emit) {
  const size_t n = piece.size();
  Part stack_parts[kScanLimit + 2];
  std::vector<Part> heap_parts;
  Part* parts = stack_parts;
  if (n + 1 > kScanLimit + 2) {
    heap_parts.resize(n + 1);
    parts = heap_parts.data();
  }
  size_t count = n + 1;  // parts[count - 1] is the end sentinel
  const auto pair_rank = [&](size_t i) -> uint32_t {
    if (i + 2 >= count) return kNoRank;
    return ranks.find(piece.substr(parts[i].start, parts[i + 2].start - parts[i].start));
  };
  for (size_t i = 0; i < n; ++i) parts[i].start = static_cast<uint32_t>(i);
  parts[n] = {static_cast<uint32_t>(n), kNoRank};
  for (size_t i = 0; i < n; ++i) parts[i].rank = pair_rank(i);
  while (true) {
    uint32_t min_rank = kNoRank;
    size_t at = 0;
    for (size_t i = 0; i + 1 < count; ++i) {
      if (parts[i].rank < min_rank) {
        min_rank = parts[i].rank;
        at = i;
      }
    }
    if (min_rank == kNoRank) break;
    std::copy(parts + at + 2, parts + count, parts + at + 1);
    --count;
    parts[at].rank = pair_rank(at);
    if (at > 0) parts[at - 1].rank = pair_rank(at - 1);
  }
  if (emit != nullptr) {
    for (size_t i = 0; i + 1 < count; ++i) {
      (*emit)(ranks.find(piece.substr(parts[i].start, parts[i + 1].start - parts[i].start)));
    }
  }
  return count - 1;
}

template <class Emit>
void heap_merge(const Ranks& ranks, std::string_view piece, Emit emit) {
  const uint32_t n = static_cast<uint32_t>(piece.size());
  // Parts are named by their first byte: end[i] is the end of the part that
  // starts at i (0 once i no longer starts one), prev[i] the start of the one
  // before, rank[i] its token and pair[i] the rank of it merged with the next.
  std::vector<uint32_t> end(n), prev(n), rank(n), pair(n, kNoRank);
  // A candidate is pair rank << 40 | start: ordered by rank, then leftmost. It
  // is stale when its part is gone or the part's pair rank changed; one that
  // still matches merges to the same token whatever split it came from.
  std::vector<uint64_t> heap;
  heap.reserve(n);
  const auto pair_rank = [&](uint32_t i) -> uint32_t {
    const uint32_t j = end[i];
    return j >= n ? kNoRank : ranks.find(piece.substr(i, end[j] - i));
  };
  const auto candidate = [](uint32_t r, uint32_t i) { return uint64_t{r} << 40 | i; };
  for (uint32_t i = 0; i < n; ++i) {
    end[i] = i + 1;
    prev[i] = i == 0 ? 0 : i - 1;
    rank[i] = ranks.byte_rank(static_cast<unsigned char>(piece[i]));
  }
  for (uint32_t i = 0; i + 1 < n; ++i) {
    pair[i] = pair_rank(i);
    if (pair[i] != kNoRank) heap.push_back(candidate(pair[i], i));
  }
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  const auto update = [&](uint32_t i) {
    pair[i] = pair_rank(i);
    if (pair[i] == kNoRank) return;
    heap.push_back(candidate(pair[i], i));
    std::push_heap(heap.begin(), heap.end(), std::greater<>());
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const uint64_t top = heap.back();
    heap.pop_back();
    const uint32_t start = static_cast<uint32_t>(top & ((uint64_t{1} << 40) - 1));
    const uint32_t r = static_cast<uint32_t>(top >> 40);
    if (end[start] == 0 || pair[start] != r) continue;
    const uint32_t j = end[start];
    end[start] = end[j];
    rank[start] = r;
    end[j] = 0;
    pair[j] = kNoRank;
    if (end[start] < n) prev[end[start]] = start;
    if (start > 0) update(prev[start]);
    update(start);
  }
  for (uint32_t i = 0; i < n; i = end[i]) emit(rank[i]);
}

}  // namespace

void merge_by_scan(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* out) {
  auto emit = [out](uint32_t r) { out->push_back(r); };
  scan_merge(ranks, piece, &emit);
}

void merge_by_heap(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* out) {
  heap_merge(ranks, piece, [out](uint32_t r) { out->push_back(r); });
}

void merge_piece(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* out) {
  if (const uint32_t r = ranks.find(piece); r != kNoRank) {
    out->push_back(r);
  } else if (piece.size() <= kScanLimit) {
    merge_by_scan(ranks, piece, out);
  } else {
    merge_by_heap(ranks, piece, out);
  }
}

size_t count_piece(const Ranks& ranks, std::string_view piece) {
  if (ranks.find(piece) != kNoRank) return 1;
  size_t count = 0;
  const auto tally = [&count](uint32_t) { ++count; };
  if (piece.size() <= kScanLimit) return scan_merge<decltype(tally)>(ranks, piece, nullptr);
  heap_merge(ranks, piece, tally);
  return count;
}

}  // namespace tolvo::bpe
