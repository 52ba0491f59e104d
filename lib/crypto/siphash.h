// SipHash-1-3 (one compression round, three finalisation rounds): a fast
// keyed 64-bit hash for fingerprints that must be stable across processes.
// Pure function; thread-safe.
#ifndef TOLVO_LIB_CRYPTO_SIPHASH_H_
#define TOLVO_LIB_CRYPTO_SIPHASH_H_

#include <cstdint>
#include <string_view>

namespace tolvo::crypto {

// SipHash-1-3 of `data` under the 128-bit key (k0, k1).
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);

// Incremental SipHash-1-3: the same value as siphash13 over everything
// written, in any split. One object per hash; not shareable while in use.
class SipHasher13 {
 public:
  SipHasher13(uint64_t k0, uint64_t k1);
  void write(std::string_view data);
  uint64_t finish() const;

 private:
  void compress(uint64_t m);

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;     // bytes not yet compressed, little-endian
  unsigned tail_len_ = 0;
  uint64_t total_ = 0;    // bytes written
};

}  // namespace tolvo::crypto

#endif  // TOLVO_LIB_CRYPTO_SIPHASH_H_
