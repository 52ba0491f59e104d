// Small cryptographic helpers on OpenSSL: SHA-256, base64, random bytes, UUIDs.
// Pure functions; thread-safe.
#ifndef TOLVO_LIB_CRYPTO_CRYPTO_H_
#define TOLVO_LIB_CRYPTO_CRYPTO_H_

#include <optional>
#include <string>
#include <string_view>

namespace tolvo::crypto {

// Lowercase hexadecimal SHA-256 of `data` (64 characters).
std::string sha256_hex(std::string_view data);

// Standard alphabet with "=" padding (RFC 4648 section 4).
std::string base64_encode(std::string_view data);
// Decodes padded standard base64; nullopt on any malformed input.
std::optional<std::string> base64_decode(std::string_view text);

// `n` bytes from the system's secure generator.
std::string random_bytes(size_t n);

// A random (version 4) UUID in its lowercase 36-character form.
std::string uuid_v4();

}  // namespace tolvo::crypto

#endif  // TOLVO_LIB_CRYPTO_CRYPTO_H_
