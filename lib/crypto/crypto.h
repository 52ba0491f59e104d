// Small cryptographic helpers on OpenSSL: SHA-256, base64, random bytes, UUIDs.
// Pure functions; thread-safe.
#ifndef TOLVO_LIB_CRYPTO_CRYPTO_H_
#define TOLVO_LIB_CRYPTO_CRYPTO_H_

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::crypto {

// Lowercase hexadecimal SHA-256 of `data` (64 characters).
std::string sha256_hex(std::string_view data);

// SHA-256 over data given in pieces (a file read in chunks). One object per
// digest; not shareable between threads while in use.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything given so far, as sha256_hex writes it; the
  // object then starts a new digest.
  std::string hex_digest();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Standard alphabet with "=" padding (RFC 4648 section 4).
std::string base64_encode(std::string_view data);
// Decodes padded standard base64 with canonical padding (the bits left over
// by the padding are zero); nullopt on any malformed input.
std::optional<std::string> base64_decode(std::string_view text);

// Decodes standard base64 written without padding (RFC 4648 section 3.2):
// no "=" anywhere, a length that padding would complete, and zero bits left
// over in the last symbol; nullopt otherwise.
std::optional<std::string> base64_decode_unpadded(std::string_view text);

// Why a text is not canonical padded base64: the first offending byte
// offset and a short reason ("invalid byte 0x0A", "invalid length",
// "invalid padding", "invalid last symbol 'R'").
struct Base64Error {
  size_t offset = 0;
  std::string reason;
  // "{reason} at offset {offset}".
  std::string message() const;
};
// base64_decode with the reason of a refusal.
std::expected<std::string, Base64Error> base64_decode_checked(std::string_view text);

// `n` bytes from the system's secure generator.
std::string random_bytes(size_t n);

// A random (version 4) UUID in its lowercase 36-character form.
std::string uuid_v4();

}  // namespace tolvo::crypto

#endif  // TOLVO_LIB_CRYPTO_CRYPTO_H_
