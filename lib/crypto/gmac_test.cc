/*
 * Compares gmac with known tags, converting keys, nonces, data and results between hex and bytes.
 */
#include "lib/crypto/gmac.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvo::crypto {
namespace {

std::string bytes_of(const std::string& hex) {
  std::string out;
  // Takes two digits at a time; an odd last digit would be dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex_of(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
  return out;
}

// Published AES-128-GCM vectors with no plaintext: the GCM paper's first test
// case, and one of NIST's GMAC vectors with 16 bytes of associated data.
TEST(Gmac, KnownTags) {
  struct Case {
    const char *key, *nonce, *data, *tag;
  };
  // The empty data of the first case skips the update loop altogether; the second passes through
  // it once.
  for (const Case& c : {
           Case{"00000000000000000000000000000000", "000000000000000000000000", "",
                "58e2fccefa7e3061367f1d57a4e7455a"},
           Case{"77be63708971c4e240d1cb79e8d77feb", "e0e00f19fed7ba0136a797f3", "7a43ec1d9c0a5a78a0b16533a6213cab",
                "209fcc8d3675ed938e9c7166709dd946"},
       }) {
    unsigned char key[16], nonce[12], tag[16];
    // copy() writes at most the array's size and adds no terminator, so each hex string must spell
    // the full length to fill it.
    bytes_of(c.key).copy(reinterpret_cast<char*>(key), sizeof key);
    bytes_of(c.nonce).copy(reinterpret_cast<char*>(nonce), sizeof nonce);
    ASSERT_TRUE(gmac(key, nonce, bytes_of(c.data), tag)) << c.tag;
    EXPECT_EQ(hex_of(tag, sizeof tag), c.tag);
  }
}

}  // namespace
}  // namespace tolvo::crypto
