#include "lib/bpe/ranks.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolvo::bpe {

// The converted table, embedded by the generated ranks_blob.cc.
extern "C" const char tolvo_bpe_o200k_blob[];
extern "C" const char tolvo_bpe_o200k_blob_end[];

namespace {

constexpr char kMagic[8] = {'o', '2', '0', '0', 'k', 'b', 'p', 'e'};
constexpr char kBadTable[] = "bpe: the embedded o200k_base table is malformed\n";

uint64_t hash_bytes(const char* p, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xFF51AFD7ED558CCDull);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0x94D049BB133111EBull;
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h;
}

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
  slots_.assign(capacity, 0);
  mask_ = capacity - 1;
  for (uint32_t b = 0; b < 256; ++b) byte_ranks_[b] = kNoRank;
  for (uint32_t r = 0; r < count_; ++r) {
    if (offsets_[r + 1] <= offsets_[r]) die_malformed();
    const std::string_view t = token(r);
    const uint64_t h = hash_bytes(t.data(), t.size());
    size_t i = h & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = (h & 0xFFFFFFFF00000000ull) | (uint64_t{r} + 1);
    if (t.size() == 1) byte_ranks_[static_cast<unsigned char>(t[0])] = r;
  }
  for (uint32_t b = 0; b < 256; ++b) {
    if (byte_ranks_[b] == kNoRank) die_malformed();
  }
}

uint32_t Ranks::find(std::string_view bytes) const {
  const uint64_t h = hash_bytes(bytes.data(), bytes.size());
  const uint64_t tag = h & 0xFFFFFFFF00000000ull;
  for (size_t i = h & mask_;; i = (i + 1) & mask_) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return kNoRank;
    if ((slot & 0xFFFFFFFF00000000ull) != tag) continue;
    const uint32_t r = static_cast<uint32_t>(slot) - 1;
    if (token(r) == bytes) return r;
  }
}

}  // namespace tolvo::bpe
