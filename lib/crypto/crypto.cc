/*
 * Wraps OpenSSL hashing, base64 and random generation in calls that return strings. One table of
 * symbol values serves both the strict base64 decoder and the diagnosis of a refusal. The unpadded
 * form completes its input with "=" and hands it to the strict decoder; the checked form calls
 * that decoder first and scans the text again only after a refusal. Malformed text comes back as
 * an empty optional or an error, while a failed hash setup or random generator aborts the process.
 */
#include "lib/crypto/crypto.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace tolvo::crypto {
namespace {

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    // High nibble first: the byte 0xAF becomes "af".
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

// The value of each base64 alphabet byte; 0xFF for every other byte.
constexpr std::array<unsigned char, 256> kBase64Values = [] {
  std::array<unsigned char, 256> t{};
  // Real values end at 63, so bit 7 is set just for bytes outside the alphabet; the decoder's test
  // of `bad` rests on that.
  t.fill(0xFF);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  return t;
}();

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(digest, sizeof digest);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    std::abort();  // out of memory: nothing sensible to hash with
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::hex_digest() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int n = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  // Finalising closes the context to further updates; the init after it is what makes the object
  // usable for the next digest.
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  return hex(digest, n);
}

std::string base64_encode(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Four bytes need 4 * (6 / 3) + 1 = 9; the call returns 8 and the resize
  // drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Whole groups of four keep the reads of in[0] to in[3] below inside the text.
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  const size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  const size_t groups = text.size() / 4;
  // A padded last group is left out of the loop, where its "=" would count as a bad byte.
  const size_t full = pad == 0 ? groups : groups - 1;
  std::string out(groups * 3 - pad, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  // One pass: a byte outside the alphabet (a "=" too) looks up 0xFF, whose
  // high bit survives the OR of all values.
  unsigned bad = 0;
  for (size_t g = 0; g < full; ++g, in += 4, o += 3) {
    const unsigned a = kBase64Values[in[0]], b = kBase64Values[in[1]], c = kBase64Values[in[2]],
                   d = kBase64Values[in[3]];
    bad |= a | b | c | d;
    // Four 6-bit values make 24 bits: "Zm9v" is 25, 38, 61, 47, which gives 0x666F6F, "foo". After
    // a bad byte the result is garbage, but the output is then discarded.
    const unsigned v = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  if (pad != 0) {
    const unsigned a = kBase64Values[in[0]], b = kBase64Values[in[1]];
    const unsigned c = pad == 1 ? kBase64Values[in[2]] : 0;
    bad |= a | b | c;
    // Canonical padding: the bits that the padding leaves over must be zero,
    // so that one byte string has one encoding ("QR==" is not "QQ==").
    if ((bad & 0x80) == 0 && (pad == 2 ? (b & 0x0F) : (c & 0x03)) != 0) return std::nullopt;
    // "QQ==" has a = b = 16, so the byte is 16 << 2 | 16 >> 4 = 65, "A".
    o[0] = static_cast<char>(a << 2 | b >> 4);
    if (pad == 1) o[1] = static_cast<char>((b & 0x0F) << 4 | c >> 2);
  }
  if ((bad & 0x80) != 0) return std::nullopt;
  return out;
}

std::string Base64Error::message() const { return reason + " at offset " + std::to_string(offset); }

namespace {

// Why base64_decode refused `text`: the first fault in reading order.
Base64Error diagnose_base64(std::string_view text) {
  // The byte scan comes before the length test, so "QQ==\n" is reported for its 0x0A at offset 4
  // and not for its length of 5. A "=" passes here because its place is judged below.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (text[i] == '=' || kBase64Values[b] != 0xFF) continue;
    static const char* digits = "0123456789ABCDEF";
    return {i, std::string("invalid byte 0x") + digits[b >> 4] + digits[b & 15]};
  }
  if (text.size() % 4 != 0) return {text.size(), "invalid length"};
  const size_t eq = text.find('=');
  // The first "=" must be one of the last two bytes with nothing but "=" after it: "Z===" fails
  // the first test (1 + 2 < 4), "Zg=a" the second.
  if (eq != std::string_view::npos && (eq + 2 < text.size() || text.find_first_not_of('=', eq) != std::string_view::npos)) {
    return {eq, "invalid padding"};
  }
  const size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // Only nonzero leftover bits remain as the cause, and they sit in the symbol before the padding:
  // for "QUF=" that is 4 - 1 - 1 = 2, the "F".
  const size_t last = text.size() - pad - 1;
  return {last, std::string("invalid last symbol '") + text[last] + "'"};
}

}  // namespace

std::optional<std::string> base64_decode_unpadded(std::string_view text) {
  // A lone symbol past full groups holds 6 bits, less than a byte. "=" must be refused here, or
  // "Zg=" would be completed to "Zg==" and accepted.
  if (text.size() % 4 == 1 || text.find('=') != std::string_view::npos) return std::nullopt;
  std::string padded(text);
  // The outer % 4 turns the 4 of an already full length into 0.
  padded.append((4 - text.size() % 4) % 4, '=');
  return base64_decode(padded);
}

std::expected<std::string, Base64Error> base64_decode_checked(std::string_view text) {
  if (std::optional<std::string> decoded = base64_decode(text)) return std::move(*decoded);
  return std::unexpected(diagnose_base64(text));
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // The system generator failing is not recoverable: nothing random can be trusted.
    std::fputs("fatal: secure random generator failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  // The high nibble of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, 10, so its first hex digit is 8, 9, a or b.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  const std::string h = hex(reinterpret_cast<const unsigned char*>(b.data()), 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace tolvo::crypto
