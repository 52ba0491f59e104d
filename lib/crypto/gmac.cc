/*
 * Computes an AES-128-GCM tag over associated data alone, taking one OpenSSL context through init,
 * updates, final and tag read in that order; the context is freed on every return.
 */
#include "lib/crypto/gmac.h"

#include <algorithm>
#include <cstddef>
#include <memory>

#include <openssl/evp.h>

namespace tolvo::crypto {
namespace {

struct FreeCipher {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

bool gmac(const unsigned char (&key)[16], const unsigned char (&nonce)[12], std::string_view data,
          unsigned char (&tag)[16]) {
  const std::unique_ptr<EVP_CIPHER_CTX, FreeCipher> ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key, nonce) != 1) return false;
  constexpr size_t kMaxUpdate = size_t{1} << 30;  // a length must fit an int
  for (size_t at = 0; at < data.size(); at += kMaxUpdate) {
    const size_t n = std::min(kMaxUpdate, data.size() - at);
    int written = 0;
    // The null output pointer makes OpenSSL take the bytes as associated data.
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &written, reinterpret_cast<const unsigned char*>(data.data() + at),
                          static_cast<int>(n)) != 1) {
      return false;
    }
  }
  int written = 0;
  // The tag can be read only after the final step, which itself writes no bytes here, as there is
  // no plaintext.
  return EVP_EncryptFinal_ex(ctx.get(), tag, &written) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1;
}

}  // namespace tolvo::crypto
