// The o200k_base rank table: the byte string of every token and a hash lookup
// from byte strings to ranks.
//
// The table is compiled into the binary (converted at build time from the ranks
// that scripts/setup fetches); the lookup is built on first use. After that a
// Ranks is read-only, and any thread may call its methods at any time.
#ifndef TOLVO_LIB_BPE_RANKS_H_
#define TOLVO_LIB_BPE_RANKS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tolvo::bpe {

// The rank of a byte string that is no token.
inline constexpr uint32_t kNoRank = UINT32_MAX;

class Ranks {
 public:
  // The o200k_base table, built once by the first caller while others wait.
  static const Ranks& o200k_base();

  // The rank of the token whose bytes are `bytes`, or kNoRank.
  uint32_t find(std::string_view bytes) const {
    if (bytes.empty()) return kNoRank;
    uint32_t rank;
    return find_direct(bytes.data(), bytes.size(), &rank) ? rank : find_hashed(bytes);
  }

  // The seal of the three-byte UTF-8 character whose 16 payload bits are `index`
  // (see merge.cc): the highest rank that merging its bytes alone uses, when
  // they merge to one token and no token that holds it or its last two bytes
  // or first two bytes with more bytes is ranked below that; else kNoRank.
  uint32_t char3_seal(uint32_t index) const { return char3_seals_[index]; }

  // find() of the `n` bytes at `p` when 8 bytes from `p` are readable, which
  // spares the branches that assemble a short key.
  uint32_t find_padded(const char* p, size_t n) const {
    uint32_t rank;
    return find_direct(p, n, &rank) ? rank : find_hashed_padded(p, n);
  }

  // The lowest rank of a token that ends in the bytes `prev` and `lead` (a
  // three-byte lead, 0xE0-0xEF), or kNoRank.
  uint32_t lead_after(unsigned char prev, unsigned char lead) const {
    return lead_after_[prev << 4 | (lead & 0x0F)];
  }

  // The lowest rank of a token that starts with the bytes `cont` (a
  // continuation byte) and `next`, or kNoRank.
  uint32_t cont_before(unsigned char cont, unsigned char next) const {
    return cont_before_[(cont & 0x3F) << 8 | next];
  }

  // The rank of the one-byte token `b`.
  uint32_t byte_rank(unsigned char b) const { return byte_ranks_[b]; }

  // The bytes of the token of rank `rank` (< size()).
  std::string_view token(uint32_t rank) const {
    return {bytes_ + offsets_[rank], offsets_[rank + 1] - offsets_[rank]};
  }

  // Number of tokens.
  uint32_t size() const { return count_; }

 private:
  // Strings of up to three bytes, the most asked for while merging, come from
  // direct tables without a call: sets *rank from them and returns true, or
  // false when the hashed table decides (longer strings, and three bytes that
  // are not one character).
  bool find_direct(const char* p, size_t n, uint32_t* rank) const {
    const auto b = [p](size_t i) { return static_cast<unsigned char>(p[i]); };
    switch (n) {
      case 1:
        *rank = byte_ranks_[b(0)];
        return true;
      case 2:
        *rank = pair_ranks_[b(0) << 8 | b(1)];
        return true;
      case 3:
        if ((b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
          *rank = char3_ranks_[(b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)];
          return true;
        }
        return false;
      default:
        return false;
    }
  }

  Ranks(const char* blob, size_t blob_size);

  // find() through the hash table, of any bytes or of padded ones.
  uint32_t find_hashed(std::string_view bytes) const;
  uint32_t find_hashed_padded(const char* p, size_t n) const;
  uint32_t find_keyed(uint64_t key, const char* p, size_t n) const;

  const char* bytes_ = nullptr;       // every token's bytes, in rank order
  const uint32_t* offsets_ = nullptr; // count_ + 1 offsets into bytes_
  uint32_t count_ = 0;
  uint32_t byte_ranks_[256] = {};
  // Open addressing, linear probing. A slot holds a key made of the token's
  // bytes (all of them up to 8 bytes, else the first 8), its length and rank + 1
  // (0 when empty), so that short tokens are found without touching bytes_.
  struct Slot {
    uint64_t key;
    uint32_t len;
    uint32_t rank_plus_one;
  };
  Slot* slots_ = nullptr;  // never freed: the table lives as long as the process
  uint64_t mask_ = 0;
  // A blocked Bloom filter over the tokens of 3 bytes and more: most lookups
  // while merging are for strings that are no token, and this small filter
  // answers them from cache where the slots would miss it.
  std::vector<uint64_t> filter_;
  // Ranks of two-byte strings, indexed by first byte << 8 | second byte.
  std::vector<uint32_t> pair_ranks_;
  // Ranks of three-byte strings shaped like a UTF-8 character of the Basic
  // Multilingual Plane (lead 0xE0-0xEF, two continuation bytes), indexed by
  // their 16 payload bits: CJK text asks for these all the time.
  std::vector<uint32_t> char3_ranks_;
  // See char3_seal(), lead_after() and cont_before().
  std::vector<uint32_t> char3_seals_;
  std::vector<uint32_t> lead_after_;
  std::vector<uint32_t> cont_before_;

  void build_seals();
};

}  // namespace tolvo::bpe

#endif  // TOLVO_LIB_BPE_RANKS_H_
