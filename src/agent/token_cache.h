// Token counts of texts already counted, so a session whose every request
// repeats its earlier messages tokenizes each long text once. Keyed by the
// text's length and its SipHash under a key drawn per cache, so a changed
// text of the same length is counted again. Short texts skip the cache:
// counting them costs no more than looking them up.
//
// Bounded: at kMaxEntries the cache starts over empty. Counts are exactly
// text_tokens' (estimate.h). Thread-safe.
#ifndef TOLVO_SRC_AGENT_TOKEN_CACHE_H_
#define TOLVO_SRC_AGENT_TOKEN_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace tolvo::agent::history {

class TokenCache {
 public:
  static constexpr size_t kMinCachedBytes = 512;
  static constexpr size_t kMaxEntries = 8192;

  TokenCache();
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // text_tokens(text), from the cache when this text was counted before.
  uint64_t tokens(std::string_view text);

  // Texts held now.
  size_t size() const;

 private:
  struct Key {
    uint64_t hash;
    uint64_t length;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return static_cast<size_t>(k.hash); }
  };

  uint64_t k0_, k1_;
  mutable std::mutex mu_;
  std::unordered_map<Key, uint64_t, KeyHash> counts_;
};

// cache->tokens(text), or text_tokens(text) without a cache.
uint64_t counted_tokens(TokenCache* cache, std::string_view text);

}  // namespace tolvo::agent::history

#endif  // TOLVO_SRC_AGENT_TOKEN_CACHE_H_
