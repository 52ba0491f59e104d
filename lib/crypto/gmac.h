// GMAC: the 128-bit tag of AES-128-GCM over `data` as associated data, with
// nothing encrypted. Under a secret key it is a universal hash: two texts of
// at most n blocks of 16 bytes share a tag with probability at most
// (n + 1) / 2^128, for a nonce used with either. A tag that never leaves the
// process may reuse its nonce. Pure function; thread-safe.
#ifndef TOLVO_LIB_CRYPTO_GMAC_H_
#define TOLVO_LIB_CRYPTO_GMAC_H_

#include <string_view>

namespace tolvo::crypto {

// The tag of `data` under `key` and the 96-bit `nonce` into `tag`; false when
// the crypto library fails.
bool gmac(const unsigned char (&key)[16], const unsigned char (&nonce)[12], std::string_view data,
          unsigned char (&tag)[16]);

}  // namespace tolvo::crypto

#endif  // TOLVO_LIB_CRYPTO_GMAC_H_
