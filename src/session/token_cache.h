// Token counts of texts already counted, so a text that every request and
// every estimate repeats (a long answer, a file the model read) is tokenized
// once. Keyed by the text's length and a keyed hash under keys drawn once per
// process, so a changed text of the same length is counted again: SipHash-1-3,
// or from kGmacFrom bytes on the 128-bit GMAC of AES-128-GCM, which the crypto
// library computes about twice as fast. Short texts skip the cache: counting
// them costs no more than looking them up.
//
// count_tokens (session.h) counts through one process-wide cache; a run may
// keep its own over a counting function of its choice.
//
// Bounded: at kMaxEntries the cache starts over empty. Thread-safe.
#ifndef TOLVO_SRC_SESSION_TOKEN_CACHE_H_
#define TOLVO_SRC_SESSION_TOKEN_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace tolvo::session {

class TokenCache {
 public:
  using Count = uint64_t (*)(std::string_view text);

  static constexpr size_t kMinCachedBytes = 512;
  static constexpr size_t kMaxEntries = 8192;
  static constexpr size_t kGmacFrom = 64 << 10;

  // A cache over `count`, which must give the same number for the same bytes.
  explicit TokenCache(Count count);
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // count(text), from the cache when this text was counted before.
  uint64_t tokens(std::string_view text);

  // Texts held now.
  size_t size() const;

 private:
  struct Key {
    uint64_t hash[2];  // SipHash and 0, or the GMAC
    uint64_t length;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return static_cast<size_t>(k.hash[0]); }
  };

  Count count_;
  uint64_t k0_, k1_;          // SipHash
  unsigned char aes_[16];     // GMAC
  mutable std::mutex mu_;
  std::unordered_map<Key, uint64_t, KeyHash> counts_;
};

}  // namespace tolvo::session

#endif  // TOLVO_SRC_SESSION_TOKEN_CACHE_H_
