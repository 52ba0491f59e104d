#include "src/session/token_cache.h"

#include <cstring>
#include <random>

#include <openssl/rand.h>

#include "lib/crypto/gmac.h"
#include "lib/crypto/siphash.h"

namespace tolvo::session {
namespace {

uint64_t draw64(std::random_device& rd) { return (uint64_t{rd()} << 32) ^ rd(); }

struct Keys {
  uint64_t k0, k1;
  unsigned char aes[16];
};

// Drawn once: a run makes a cache of its own, and drawing costs more than
// the rest of a tiny turn's token counting. From the device only should the
// crypto library's generator fail.
const Keys& process_keys() {
  static const Keys keys = [] {
    uint64_t k[4];
    if (RAND_bytes(reinterpret_cast<unsigned char*>(k), sizeof k) != 1) {
      std::random_device rd;
      for (uint64_t& w : k) w = draw64(rd);
    }
    Keys keys{k[0], k[1], {}};
    std::memcpy(keys.aes, k + 2, sizeof keys.aes);
    return keys;
  }();
  return keys;
}

}  // namespace

TokenCache::TokenCache(Count count) : count_(count), k0_(process_keys().k0), k1_(process_keys().k1) {
  std::memcpy(aes_, process_keys().aes, sizeof aes_);
}

uint64_t TokenCache::tokens(std::string_view text) {
  if (text.size() < kMinCachedBytes) return count_(text);
  // The length tells which hash made a key.
  Key key{{0, 0}, text.size()};
  if (text.size() < kGmacFrom) {
    key.hash[0] = crypto::siphash13(k0_, k1_, text);
  } else {
    // Tags never leave the process: one nonce serves them all.
    static constexpr unsigned char kNonce[12] = {};
    unsigned char tag[16];
    if (!crypto::gmac(aes_, kNonce, text, tag)) return count_(text);
    std::memcpy(key.hash, tag, sizeof tag);
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = counts_.find(key); it != counts_.end()) return it->second;
  }
  const uint64_t n = count_(text);
  std::lock_guard lock(mu_);
  if (counts_.size() >= kMaxEntries) counts_.clear();
  counts_.emplace(key, n);
  return n;
}

size_t TokenCache::size() const {
  std::lock_guard lock(mu_);
  return counts_.size();
}

}  // namespace tolvo::session
