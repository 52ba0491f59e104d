#include "src/tls/tls.h"

#include <mutex>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

namespace tolvo::tls {

void ensure_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Failure here only means OpenSSL initialises lazily on first use instead.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_LOAD_CONFIG,
                     nullptr);
  });
}

bool prepare_random() {
  unsigned char byte = 0;
  return RAND_bytes(&byte, 1) == 1;
}

}  // namespace tolvo::tls
