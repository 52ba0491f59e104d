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

// A merge candidate: the pair of the part starting at `start` and its successor,
// which ended at `end` when the candidate was made.
struct Candidate {
  uint32_t rank;
  uint32_t start;
  uint32_t end;
  bool operator>(const Candidate& o) const {
    return rank != o.rank ? rank > o.rank : start > o.start;
  }
};

template <class Emit>
void heap_merge(const Ranks& ranks, std::string_view piece, Emit emit) {
  const uint32_t n = static_cast<uint32_t>(piece.size());
  // Parts are named by their first byte: end[i] is the end of the part that
  // starts at i (0 once i no longer starts one), prev[i] the start of the one before.
  std::vector<uint32_t> end(n), prev(n), rank(n);
  std::vector<Candidate> storage;
  storage.reserve(n);
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> heap(
      std::greater<Candidate>(), std::move(storage));
  const auto push_pair = [&](uint32_t i) {
    const uint32_t j = end[i];
    if (j >= n) return;
    const uint32_t r = ranks.find(piece.substr(i, end[j] - i));
    if (r != kNoRank) heap.push({r, i, end[j]});
  };
  for (uint32_t i = 0; i < n; ++i) {
    end[i] = i + 1;
    prev[i] = i == 0 ? 0 : i - 1;
    rank[i] = ranks.byte_rank(static_cast<unsigned char>(piece[i]));
  }
  for (uint32_t i = 0; i + 1 < n; ++i) push_pair(i);
  while (!heap.empty()) {
    const Candidate c = heap.top();
    heap.pop();
    // Stale unless `start` still begins a part whose successor still ends at `end`;
    // part ends only grow, so a live pair with the same bounds has the same bytes.
    const uint32_t j = end[c.start];
    if (j == 0 || j >= n || end[j] != c.end) continue;
    end[c.start] = c.end;
    rank[c.start] = c.rank;
    end[j] = 0;
    if (c.end < n) prev[c.end] = c.start;
    if (c.start > 0) push_pair(prev[c.start]);
    push_pair(c.start);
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
