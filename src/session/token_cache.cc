#include "src/session/token_cache.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lib/crypto/siphash.h"

namespace tolvo::session {

namespace {

uint64_t draw64(std::random_device& rd) { return (uint64_t{rd()} << 32) ^ rd(); }

// Drawn once: a run makes a cache of its own, and drawing costs more than
// the rest of a tiny turn's token counting. From the device only should the
// crypto library's generator fail.
struct Keys {
  uint64_t k0, k1;
  unsigned char aes[16];
};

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

struct FreeCipher {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The GMAC of `text` (AES-128-GCM under `key` with a fixed nonce, the text as
// associated data, nothing encrypted) into out[0..1]; false when the crypto
// library fails. Its GHASH is a polynomial in a secret point: two texts of at
// most n blocks of 16 bytes give the same tag with probability at most
// (n + 1) / 2^128, and tags never leave the process, so reusing the nonce
// reveals nothing.
bool gmac(const unsigned char (&key)[16], std::string_view text, uint64_t out[2]) {
  static constexpr unsigned char kNonce[12] = {};
  const std::unique_ptr<EVP_CIPHER_CTX, FreeCipher> ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key, kNonce) != 1) return false;
  constexpr size_t kMaxUpdate = size_t{1} << 30;  // a length must fit an int
  for (size_t at = 0; at < text.size(); at += kMaxUpdate) {
    const size_t n = std::min(kMaxUpdate, text.size() - at);
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &written, reinterpret_cast<const unsigned char*>(text.data() + at),
                          static_cast<int>(n)) != 1) {
      return false;
    }
  }
  int written = 0;
  unsigned char tag[16];
  if (EVP_EncryptFinal_ex(ctx.get(), tag, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) != 1) {
    return false;
  }
  std::memcpy(out, tag, sizeof tag);
  return true;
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
  } else if (!gmac(aes_, text, key.hash)) {
    return count_(text);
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
