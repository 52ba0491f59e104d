/*
 * Hashes a byte stream in 8-byte little-endian words under a 128-bit key. Bytes that do not fill a
 * word wait in the tail between writes, so the way the input is split does not change the result;
 * finishing mixes in the tail and the length.
 */
#include "lib/crypto/siphash.h"

#include <bit>
#include <cstring>

namespace tolvo::crypto {
namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(uint64_t m) {
  v3_ ^= m;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write(std::string_view data) {
  total_ += data.size();
  size_t i = 0;
  // Completes the word an earlier write left open. Afterwards either the tail is empty or the data
  // is used up, so the word loop cannot overtake waiting bytes.
  while (tail_len_ != 0 && i < data.size()) {
    tail_ |= static_cast<uint64_t>(static_cast<unsigned char>(data[i++])) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  // The state in locals: stores through `this` would otherwise alias the
  // data's bytes and be reloaded every word.
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t m;
    std::memcpy(&m, data.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
    v3 ^= m;
    round(v0, v1, v2, v3);
    v0 ^= m;
  }
  v0_ = v0, v1_ = v1, v2_ = v2, v3_ = v3;
  // At most seven bytes are left, so the tail stays short of a full word.
  for (; i < data.size(); ++i) {
    tail_ |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << (8 * tail_len_++);
  }
}

// Works on copies of the state, so writing may go on afterwards.
uint64_t SipHasher13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The tail fills at most the low 56 bits, and the length modulo 256 takes the top byte: "abc"
  // gives 0x0300000000636261.
  const uint64_t b = (total_ << 56) | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data) {
  SipHasher13 h(k0, k1);
  h.write(data);
  return h.finish();
}

}  // namespace tolvo::crypto
