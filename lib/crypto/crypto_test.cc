/*
 * Checks the hashing, base64 and UUID helpers against fixed values and against each other.
 * Incremental hashing is compared with the one-call form, and decoding with encoding. The refusal
 * cases pin which malformed texts the strict, unpadded and checked decoders turn down, and the
 * offset and reason the checked one reports.
 */
#include "lib/crypto/crypto.h"

#include <set>

#include <gtest/gtest.h>

namespace tolvo::crypto {
namespace {

TEST(Crypto, Sha256) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, Sha256InPiecesMatchesWholeAndRestarts) {
  const std::string data(200'000, 'x');
  Sha256 h;
  // 200,000 bytes make three full pieces and a last one of 3,392, which substr cuts to what is
  // left.
  for (size_t at = 0; at < data.size(); at += 65'536) h.update(std::string_view(data).substr(at, 65'536));
  EXPECT_EQ(h.hex_digest(), sha256_hex(data));
  // No new object: this passes only if hex_digest left the context freshly started.
  h.update("abc");
  EXPECT_EQ(h.hex_digest(), sha256_hex("abc"));
}

TEST(Crypto, Base64RoundTripAndRejects) {
  struct {
    const char* raw;
    const char* encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"x-access-token:abc", "eC2wE8Gxl7YihJ4iPL22JWDp"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), c.raw);
  }
  // The explicit length keeps the leading NUL byte, at which a plain C string would end.
  EXPECT_EQ(base64_decode("AP8="), std::string("\0\xFF", 2));
  // These cover a wrong length ("Zg", "Zm9v!") and a "=" in the middle, too early or in front.
  for (const char* bad : {"Zg", "Zg=a", "Z===", "Zm9v!", "=Zm9"}) EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  // Padding leaves bits over; only zero bits are canonical.
  EXPECT_EQ(base64_decode("QQ=="), "A");
  EXPECT_EQ(base64_decode("QUE="), "AA");
  // Each differs from a canonical text only in leftover bits: "R" is 17, whose low four bits are
  // 1.
  for (const char* loose : {"QR==", "QX==", "QUF=", "QUH="}) EXPECT_EQ(base64_decode(loose), std::nullopt) << loose;
}

TEST(Crypto, Base64WithoutPadding) {
  struct {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},       {"Zg", "f"},           {"Zm8", "fo"},        {"Zm9v", "foo"},
      {"Zg==", {}},   {"Zm8=", {}},          {"Z", {}},            {"Zm9vY", {}},
      {"QR", {}},     {"QUF", {}},           {"Zm9v!", {}},        {"Zg=a", {}},
      {"AP8", std::string("\0\xFF", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode_unpadded(c.text), c.want) << c.text;
}

// Every length and every byte value round-trips; a byte outside the
// alphabet anywhere, or padding before the last group, is refused.
TEST(Crypto, Base64EveryPositionAndByte) {
  // Lengths 0 to 39 take in all three remainders modulo 3, so both paddings and none occur.
  for (size_t n = 0; n < 40; ++n) {
    std::string raw(n, '\0');
    for (size_t i = 0; i < n; ++i) raw[i] = static_cast<char>(i * 97 + n * 31);
    const std::string enc = base64_encode(raw);
    ASSERT_EQ(base64_decode(enc), raw) << n;
    for (size_t i = 0; i < enc.size(); ++i) {
      // "-" and "_" belong to the URL-safe alphabet, not this one; 0xC3 is negative where char is
      // signed, so it also tests the table index.
      for (char bad : {'!', '-', '_', '\n', '\0', '\xC3'}) {
        std::string broken = enc;
        broken[i] = bad;
        EXPECT_EQ(base64_decode(broken), std::nullopt) << n << " at " << i;
      }
      // The condition keeps `i` before the last group, where no "=" may stand.
      if (i + 4 < enc.size()) {
        std::string early = enc;
        early[i] = '=';
        EXPECT_EQ(base64_decode(early), std::nullopt) << n << " at " << i;
      }
    }
  }
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Crypto, Base64RefusalsNameOffsetAndReason) {
  // The first two texts also have a wrong length, yet the bad byte must be the reason given.
  struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"QQ==\n", "invalid byte 0x0A at offset 4"},
      {"Zm 9v", "invalid byte 0x20 at offset 2"},
      {"Zg", "invalid length at offset 2"},
      {"Zg=a", "invalid padding at offset 2"},
      {"Z===", "invalid padding at offset 1"},
      {"QR==", "invalid last symbol 'R' at offset 1"},
      {"QUF=", "invalid last symbol 'F' at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode_checked(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(base64_decode_checked("Zm9v").value(), "foo");
}

TEST(Crypto, UuidV4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    // Character 19 opens the fourth group and carries the variant bits 10, which leaves 8, 9, a or
    // b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tolvo::crypto
