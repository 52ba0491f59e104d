#include "src/session/token_cache.h"

#include <random>

#include "lib/crypto/siphash.h"

namespace tolvo::session {
namespace {

uint64_t draw64(std::random_device& rd) { return (uint64_t{rd()} << 32) ^ rd(); }

}  // namespace

TokenCache::TokenCache(Count count) : count_(count) {
  std::random_device rd;
  k0_ = draw64(rd);
  k1_ = draw64(rd);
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
