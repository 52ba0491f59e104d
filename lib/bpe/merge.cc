#include "lib/bpe/merge.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <queue>

namespace tolvo::bpe {
namespace {

// Above this length a piece goes to the buckets: the scan is quadratic.
constexpr size_t kScanLimit = 256;

struct Part {
  uint32_t start;
  uint32_t rank;  // rank of this part merged with the next one, or kNoRank
};

// Whether the three bytes at `i` are a character that may start as one part.
// Merging its bytes alone gives one token, using ranks no higher than its seal;
// every token that would join part of it, or all of it, with a byte around it
// ranks above the seal. So while it is not whole, some pair inside it ranks
// below any pair that reaches out of it: it is whole before anything reaches
// past it, and the merges elsewhere meanwhile rank below what starting it whole
// adds. Starting from it whole gives the same parts, with fewer merges.
bool sealed_char(const Ranks& ranks, std::string_view piece, size_t i) {
  const auto b = [&piece](size_t k) { return static_cast<unsigned char>(piece[k]); };
  if (i + 3 > piece.size() || (b(i) & 0xF0) != 0xE0 || (b(i + 1) & 0xC0) != 0x80 ||
      (b(i + 2) & 0xC0) != 0x80) {
    return false;
  }
  const uint32_t seal = ranks.char3_seal((b(i) & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F));
  if (seal == kNoRank) return false;
  if (i > 0 && ranks.lead_after(b(i - 1), b(i)) <= seal) return false;
  return i + 3 == piece.size() || ranks.cont_before(b(i + 2), b(i + 3)) > seal;
}

// The reference's algorithm on a small stack buffer. Returns the number of
// tokens; with an `emit`, also calls `emit(rank)` per token. With `seal`, sealed
// characters start as one part rather than three bytes: the same result.
template <class Emit>
size_t scan_merge(const Ranks& ranks, std::string_view piece, Emit* emit, bool seal) {
  const size_t n = piece.size();
  Part stack_parts[kScanLimit + 2];
  std::vector<Part> long_parts;
  Part* parts = stack_parts;
  if (n + 1 > kScanLimit + 2) {
    long_parts.resize(n + 1);
    parts = long_parts.data();
  }
  size_t count = 0;
  for (size_t i = 0; i < n; ++count) {
    parts[count].start = static_cast<uint32_t>(i);
    i += seal && sealed_char(ranks, piece, i) ? 3 : 1;
  }
  parts[count++] = {static_cast<uint32_t>(n), kNoRank};  // parts[count - 1] is the end sentinel
  // A short piece is looked up from a copy with 8 readable bytes past its end.
  char padded[kScanLimit + 8];
  const bool pad = n <= kScanLimit;
  if (pad) {
    std::memcpy(padded, piece.data(), n);
    std::memset(padded + n, 0, 8);
  }
  const auto pair_rank = [&](size_t i) -> uint32_t {
    if (i + 2 >= count) return kNoRank;
    const size_t len = parts[i + 2].start - parts[i].start;
    return pad ? ranks.find_padded(padded + parts[i].start, len) : ranks.find(piece.substr(parts[i].start, len));
  };
  for (size_t i = 0; i + 1 < count; ++i) parts[i].rank = pair_rank(i);
  while (true) {
    // The lowest rank, the leftmost of equals, as the least rank:index word:
    // no branch per part.
    uint64_t least = uint64_t{kNoRank} << 32;
    for (size_t i = 0; i + 1 < count; ++i) least = std::min(least, uint64_t{parts[i].rank} << 32 | i);
    if ((least >> 32) == kNoRank) break;
    const size_t at = static_cast<uint32_t>(least);
    for (size_t i = at + 1; i + 1 < count; ++i) parts[i] = parts[i + 1];  // few parts: no call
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

// Pending merges of one rank, by start: `sorted` from `head` on is in order
// (most new candidates arrive left to right), `late` is a min-heap of the rest.
struct Bucket {
  uint32_t rank;
  bool queued = false;  // the rank is in the queue of ranks
  size_t head = 0;
  std::vector<uint32_t> sorted;
  std::vector<uint32_t> late;
};

constexpr uint32_t kNoBucket = UINT32_MAX;

// The reference's order, lowest rank first and leftmost among equals, from
// buckets per rank and a heap of the ranks that have any: a long piece has
// few distinct ranks, and most candidates go in and out of their bucket in
// order, so the work is close to linear.
template <class Emit>
void bucket_merge(const Ranks& ranks, std::string_view piece, Emit emit) {
  const uint32_t n = static_cast<uint32_t>(piece.size());
  // Parts are named by their first byte: end[i] is the end of the part that
  // starts at i (0 once i no longer starts one), prev[i] the start of the one
  // before, rank[i] its token and pair[i] the rank of it merged with the next.
  // A candidate is stale when its part is gone or the part's pair rank changed;
  // one that still matches merges to the same token whatever split it came from.
  std::vector<uint32_t> end(n), prev(n), rank(n), pair(n, kNoRank);
  std::vector<Bucket> buckets;
  // Bucket index per rank, reused by the thread's next long piece.
  thread_local std::vector<uint32_t> bucket_of;
  bucket_of.resize(ranks.size(), kNoBucket);
  std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<>> queued_ranks;

  const auto add = [&](uint32_t r, uint32_t start) {
    uint32_t& index = bucket_of[r];
    if (index == kNoBucket) {
      index = static_cast<uint32_t>(buckets.size());
      buckets.emplace_back().rank = r;
    }
    Bucket& b = buckets[index];
    if (b.head == b.sorted.size()) {
      b.sorted.clear();
      b.head = 0;
    }
    if (b.sorted.empty() || start >= b.sorted.back()) {
      b.sorted.push_back(start);
    } else {
      b.late.push_back(start);
      std::push_heap(b.late.begin(), b.late.end(), std::greater<>());
    }
    if (!b.queued) {
      b.queued = true;
      queued_ranks.push(r);
    }
  };
  const auto update = [&](uint32_t i) {
    const uint32_t j = end[i];
    pair[i] = j >= n ? kNoRank : ranks.find(piece.substr(i, end[j] - i));
    if (pair[i] != kNoRank) add(pair[i], i);
  };

  for (uint32_t i = 0; i < n; ++i) {
    end[i] = i + 1;
    prev[i] = i == 0 ? 0 : i - 1;
    rank[i] = ranks.byte_rank(static_cast<unsigned char>(piece[i]));
  }
  for (uint32_t i = 0; i + 1 < n; ++i) update(i);
  while (!queued_ranks.empty()) {
    const uint32_t r = queued_ranks.top();
    Bucket& b = buckets[bucket_of[r]];
    const bool has_sorted = b.head < b.sorted.size();
    if (!has_sorted && b.late.empty()) {
      b.queued = false;
      queued_ranks.pop();
      continue;
    }
    uint32_t start;
    if (!b.late.empty() && (!has_sorted || b.late.front() < b.sorted[b.head])) {
      std::pop_heap(b.late.begin(), b.late.end(), std::greater<>());
      start = b.late.back();
      b.late.pop_back();
    } else {
      start = b.sorted[b.head++];
    }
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
  for (const Bucket& b : buckets) bucket_of[b.rank] = kNoBucket;
  for (uint32_t i = 0; i < n; i = end[i]) emit(rank[i]);
}

}  // namespace

void merge_by_scan(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* out) {
  auto emit = [out](uint32_t r) { out->push_back(r); };
  scan_merge(ranks, piece, &emit, false);
}

void merge_by_sealed_scan(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* out) {
  auto emit = [out](uint32_t r) { out->push_back(r); };
  scan_merge(ranks, piece, &emit, true);
}

void merge_by_buckets(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* out) {
  bucket_merge(ranks, piece, [out](uint32_t r) { out->push_back(r); });
}

void merge_piece(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* out) {
  if (const uint32_t r = ranks.find(piece); r != kNoRank) {
    out->push_back(r);
  } else if (piece.size() <= kScanLimit) {
    merge_by_sealed_scan(ranks, piece, out);
  } else {
    merge_by_buckets(ranks, piece, out);
  }
}

size_t count_piece(const Ranks& ranks, std::string_view piece) {
  if (ranks.find(piece) != kNoRank) return 1;
  size_t count = 0;
  const auto tally = [&count](uint32_t) { ++count; };
  if (piece.size() <= kScanLimit) return scan_merge<decltype(tally)>(ranks, piece, nullptr, true);
  bucket_merge(ranks, piece, tally);
  return count;
}

}  // namespace tolvo::bpe
