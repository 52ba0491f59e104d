#include "lib/bpe/ranks.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

namespace tolvo::bpe {

// The converted table, embedded by the generated ranks_blob.cc.
extern "C" const char tolvo_bpe_o200k_blob[];
extern "C" const char tolvo_bpe_o200k_blob_end[];

namespace {

constexpr char kMagic[8] = {'o', '2', '0', '0', 'k', 'b', 'p', 'e'};
constexpr char kBadTable[] = "bpe: the embedded o200k_base table is malformed\n";

uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// A 64-bit key that, with the length, determines a string of up to 8 bytes:
// its first 8 bytes, zero past its end (little-endian). Longer strings get their
// first 8 bytes.
[[gnu::always_inline]] inline uint64_t short_key(const char* p, size_t n) {
  if (n >= 8) return load64(p);
  if (n >= 4) return uint64_t{load32(p + n - 4)} >> (8 * (8 - n)) << 32 | load32(p);
  const auto b = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
  return b(0) | (n > 1 ? b(1) << 8 : 0) | (n > 2 ? b(2) << 16 : 0);
}

// short_key() of the `n` bytes at `p`, of which 8 are readable.
[[gnu::always_inline]] inline uint64_t padded_key(const char* p, size_t n) {
  return load64(p) & (~uint64_t{0} >> (8 * (8 - std::min<size_t>(n, 8))));
}

uint64_t mix(uint64_t h) {
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
}

[[gnu::always_inline]] inline uint64_t hash_key(uint64_t key, const char* p, size_t n) {
  uint64_t h = key ^ (n * 0x9E3779B97F4A7C15ull);
  if (n > 8) {
    for (size_t i = 8; i + 8 <= n; i += 8) h = mix(h ^ load64(p + i));
    h = mix(h ^ load64(p + n - 8));
  }
  return mix(h);
}

// The slots on huge pages where the kernel offers them: lookups land all over
// the table, and 4 KiB pages would cost a TLB miss on most of them.
template <class Slot>
Slot* allocate_slots(size_t count) {
  constexpr size_t kHugePage = size_t{2} << 20;
  const size_t bytes = (count * sizeof(Slot) + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, bytes);
  if (p == nullptr) std::abort();
  madvise(p, bytes, MADV_HUGEPAGE);
  std::memset(p, 0, bytes);
  return static_cast<Slot*>(p);
}

// The index into char3_ranks_ of a three-byte string, or -1 when it is not
// shaped like a three-byte UTF-8 character.
int char3_index(const char* p) {
  const auto b = [p](int i) { return static_cast<unsigned char>(p[i]); };
  if ((b(0) & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return -1;
  return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
}

constexpr size_t kFilterWords = size_t{1} << 15;

// Three bits of one filter word, from hash bits that the slot index does not use.
uint64_t filter_bits(uint64_t h) {
  return uint64_t{1} << ((h >> 20) & 63) | uint64_t{1} << ((h >> 26) & 63) |
         uint64_t{1} << ((h >> 32) & 63);
}

size_t filter_word(uint64_t h) { return (h >> 40) & (kFilterWords - 1); }

[[noreturn]] void die_malformed() {
  std::fputs(kBadTable, stderr);
  std::abort();
}

}  // namespace

const Ranks& Ranks::o200k_base() {
  static const Ranks ranks(tolvo_bpe_o200k_blob,
                           static_cast<size_t>(tolvo_bpe_o200k_blob_end - tolvo_bpe_o200k_blob));
  return ranks;
}

Ranks::Ranks(const char* blob, size_t blob_size) {
  // The table is part of the binary and checked when it was made; a malformed one
  // is a broken build, so it aborts rather than returning an error to every caller.
  if (blob_size < 12 || std::memcmp(blob, kMagic, 8) != 0) die_malformed();
  std::memcpy(&count_, blob + 8, 4);
  const size_t header = 12 + (size_t{count_} + 1) * 4;
  if (count_ == 0 || blob_size < header) die_malformed();
  offsets_ = reinterpret_cast<const uint32_t*>(blob + 12);
  bytes_ = blob + header;
  if (offsets_[0] != 0 || header + offsets_[count_] != blob_size) die_malformed();

  const size_t capacity = std::bit_ceil(size_t{count_} * 2 + 1);
  slots_ = allocate_slots<Slot>(capacity);
  mask_ = capacity - 1;
  pair_ranks_.assign(size_t{1} << 16, kNoRank);
  filter_.assign(kFilterWords, 0);
  char3_ranks_.assign(size_t{1} << 16, kNoRank);
  for (uint32_t b = 0; b < 256; ++b) byte_ranks_[b] = kNoRank;
  for (uint32_t r = 0; r < count_; ++r) {
    if (offsets_[r + 1] <= offsets_[r]) die_malformed();
    const std::string_view t = token(r);
    const uint64_t key = short_key(t.data(), t.size());
    const uint64_t h = hash_key(key, t.data(), t.size());
    filter_[filter_word(h)] |= filter_bits(h);
    size_t i = h & mask_;
    while (slots_[i].rank_plus_one != 0) i = (i + 1) & mask_;
    slots_[i] = {key, static_cast<uint32_t>(t.size()), r + 1};
    const auto byte = [&t](size_t k) { return static_cast<unsigned char>(t[k]); };
    if (t.size() == 1) byte_ranks_[byte(0)] = r;
    if (t.size() == 2) pair_ranks_[byte(0) << 8 | byte(1)] = r;
    if (t.size() == 3 && char3_index(t.data()) >= 0) char3_ranks_[char3_index(t.data())] = r;
  }
  for (uint32_t b = 0; b < 256; ++b) {
    if (byte_ranks_[b] == kNoRank) die_malformed();
  }
  build_seals();
}

void Ranks::build_seals() {
  // Lowest ranks of the tokens that reach past a character on either side, by
  // what they share with it: its last two bytes at their start, its first two
  // at their end, or all of it.
  std::vector<uint32_t> starts_with(size_t{1} << 16, kNoRank), ends_with(size_t{1} << 16, kNoRank),
      holds(size_t{1} << 16, kNoRank);
  lead_after_.assign(size_t{256} << 4, kNoRank);
  cont_before_.assign(size_t{64} << 8, kNoRank);
  const auto lower = [](uint32_t& slot, uint32_t r) { slot = std::min(slot, r); };
  const auto is_cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  const auto is_lead3 = [](unsigned char b) { return (b & 0xF0) == 0xE0; };
  for (uint32_t r = 0; r < count_; ++r) {
    const std::string_view t = token(r);
    const size_t n = t.size();
    if (n < 2) continue;
    const auto byte = [&t](size_t k) { return static_cast<unsigned char>(t[k]); };
    if (is_cont(byte(0))) lower(cont_before_[(byte(0) & 0x3F) << 8 | byte(1)], r);
    if (is_lead3(byte(n - 1))) lower(lead_after_[byte(n - 2) << 4 | (byte(n - 1) & 0x0F)], r);
    if (n < 3) continue;
    lower(starts_with[byte(0) << 8 | byte(1)], r);
    lower(ends_with[byte(n - 2) << 8 | byte(n - 1)], r);
    if (n < 4) continue;
    for (size_t k = 0; k + 3 <= n; ++k) {
      if (const int index = char3_index(t.data() + k); index >= 0) lower(holds[index], r);
    }
  }
  char3_seals_.assign(size_t{1} << 16, kNoRank);
  for (uint32_t index = 0; index < (1u << 16); ++index) {
    const unsigned char b0 = 0xE0 | index >> 12, b1 = 0x80 | ((index >> 6) & 0x3F), b2 = 0x80 | (index & 0x3F);
    // Alone, the lower of its two byte pairs merges first, then the rest.
    const uint32_t first = std::min(pair_ranks_[b0 << 8 | b1], pair_ranks_[b1 << 8 | b2]);
    const uint32_t whole = char3_ranks_[index];
    if (first == kNoRank || whole == kNoRank) continue;
    const uint32_t seal = std::max(first, whole);
    if (seal < std::min({starts_with[b1 << 8 | b2], ends_with[b0 << 8 | b1], holds[index]})) {
      char3_seals_[index] = seal;
    }
  }
}

uint32_t Ranks::find_hashed(std::string_view bytes) const {
  return find_keyed(short_key(bytes.data(), bytes.size()), bytes.data(), bytes.size());
}

uint32_t Ranks::find_hashed_padded(const char* p, size_t n) const { return find_keyed(padded_key(p, n), p, n); }

[[gnu::always_inline]] inline uint32_t Ranks::find_keyed(uint64_t key, const char* p, size_t n) const {
  const uint64_t h = hash_key(key, p, n);
  const uint64_t bits = filter_bits(h);
  if ((filter_[filter_word(h)] & bits) != bits) return kNoRank;
  for (size_t i = h & mask_;; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (slot.rank_plus_one == 0) return kNoRank;
    if (slot.key != key || slot.len != n) continue;
    const uint32_t r = slot.rank_plus_one - 1;
    if (n <= 8) return r;
    // The key holds the first 8 bytes; up to 16, the last 8 hold the rest.
    const char* t = bytes_ + offsets_[r];
    if (n <= 16 ? load64(t + n - 8) == load64(p + n - 8) : std::memcmp(t + 8, p + 8, n - 8) == 0) return r;
  }
}

}  // namespace tolvo::bpe
