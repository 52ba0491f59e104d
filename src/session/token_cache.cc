#include "src/session/token_cache.h"

#include <random>

#include <openssl/rand.h>

#include "lib/crypto/siphash.h"

namespace tolvo::session {
namespace {

uint64_t draw64(std::random_device& rd) { return (uint64_t{rd()} << 32) ^ rd(); }

}  // namespace

// A cache is made per run: its keys come from the crypto library's generator
// (a std::random_device costs more to open than the rest of a tiny turn's
// token counting), and from the device only should that generator fail.
TokenCache::TokenCache(Count count) : count_(count) {
  uint64_t keys[2];
  if (RAND_bytes(reinterpret_cast<unsigned char*>(keys), sizeof keys) != 1) {
    std::random_device rd;
    keys[0] = draw64(rd);
    keys[1] = draw64(rd);
  }
  k0_ = keys[0];
  k1_ = keys[1];
}

uint64_t TokenCache::tokens(std::string_view text) {
  if (text.size() < kMinCachedBytes) return count_(text);
  const Key key{crypto::siphash13(k0_, k1_, text), text.size()};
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
