/*
 * Checks the one-call hash against reference values, then the incremental one against the same
 * values for each way of cutting the input in two.
 */
#include "lib/crypto/siphash.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvo::crypto {
namespace {

TEST(SipHash13, KnownValuesUnderTheZeroKeyInEverySplit) {
  // Reference values from an independent implementation (CPython's string
  // hash with its secret set to zero).
  std::string all(64, '\0');
  for (int i = 0; i < 64; ++i) all[i] = static_cast<char>(i);
  const struct {
    std::string data;
    uint64_t want;
  } cases[] = {
      {"a", 4644417185603328019ULL},
      {"abcdefg", 7904145750247929094ULL},
      {"abcdefgh", 4574395652268504554ULL},
      {"hello world, this is 31 bytes!!", 10266639457111430564ULL},
      {"\xff", 3476900567878811119ULL},
      {"[]\xff", 8720338206562488308ULL},
      {all, 8493894268803903686ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash13(0, 0, c.data), c.want) << c.data.size() << " bytes";
    // The cuts at 0 and at the full size make one write empty; those between leave a partial word
    // for the second write to complete.
    for (size_t cut = 0; cut <= c.data.size(); ++cut) {
      SipHasher13 h(0, 0);
      h.write(std::string_view(c.data).substr(0, cut));
      h.write(std::string_view(c.data).substr(cut));
      ASSERT_EQ(h.finish(), c.want) << c.data.size() << " bytes, cut at " << cut;
    }
  }
  // Guards against a key that is ignored.
  EXPECT_NE(siphash13(1, 0, "a"), siphash13(0, 0, "a"));
}

}  // namespace
}  // namespace tolvo::crypto
