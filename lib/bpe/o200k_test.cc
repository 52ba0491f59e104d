#include "lib/bpe/o200k.h"

#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/bpe/golden.h"
#include "lib/bpe/ranks.h"

namespace tolvo::bpe {
namespace {

std::string decode(const std::vector<uint32_t>& tokens) {
  const Ranks& ranks = Ranks::o200k_base();
  std::string out;
  for (uint32_t t : tokens) out += ranks.token(t);
  return out;
}

TEST(O200kTest, MatchesReferenceOnCorpus) {
  for (const GoldenCase& c : load_golden_cases()) {
    EXPECT_EQ(count_tokens(c.text), c.count) << c.name;
    EXPECT_EQ(encode_ordinary(c.text), c.tokens) << c.name;
  }
}

TEST(O200kTest, TableHasEveryRank) {
  const Ranks& ranks = Ranks::o200k_base();
  ASSERT_EQ(ranks.size(), 199998u);
  for (uint32_t r = 0; r < ranks.size(); ++r) ASSERT_EQ(ranks.find(ranks.token(r)), r);
  EXPECT_EQ(ranks.find("<|endoftext|>"), kNoRank);
  EXPECT_EQ(ranks.find(""), kNoRank);
}

// The padded lookup reads 8 bytes from its start whatever the length: the
// bytes past the string (here not zero) must not change what it finds.
TEST(O200kTest, PaddedLookupIgnoresTheBytesPastTheString) {
  const Ranks& ranks = Ranks::o200k_base();
  const auto padded = [](std::string_view s) { return std::string(s) + "\x01\x80\xff\x7f" "abcd"; };
  for (uint32_t r = 0; r < ranks.size(); ++r) {
    const std::string t = padded(ranks.token(r));
    ASSERT_EQ(ranks.find_padded(t.data(), ranks.token(r).size()), r);
  }
  // No tokens: each of these a token with one byte more or less.
  for (std::string_view s : {" hellox", " hell", "abcdefg\x01", "\xe4\xb8", "<|endoftext|>"}) {
    if (ranks.find(s) != kNoRank) continue;
    EXPECT_EQ(ranks.find_padded(padded(s).data(), s.size()), kNoRank) << s;
  }
}

// One piece of a mebibyte, of letters or of spaces: a quadratic merge or split
// would not finish.
TEST(O200kTest, MebibyteRunsOfOneCharacter) {
  const size_t n = size_t{1} << 20;
  // Eight letters a token, as the reference gives for shorter runs.
  EXPECT_EQ(count_tokens(std::string(n, 'a')), n / 8);
  EXPECT_EQ(count_tokens(std::string(n, ' ')), encode_ordinary(std::string(n, ' ')).size());
}

// Long pieces go through the heap merge: its tokens must spell the text.
TEST(O200kTest, LongRunsDecodeToTheText) {
  const size_t n = size_t{1} << 16;
  const std::string cases[] = {std::string(n, 'a'), std::string(n, ' '), std::string(n, '\n'),
                               std::string(n, 'x') + " y"};
  for (const std::string& text : cases) {
    const std::vector<uint32_t> tokens = encode_ordinary(text);
    EXPECT_EQ(decode(tokens), text) << text.substr(0, 1);
    EXPECT_EQ(count_tokens(text), tokens.size()) << text.substr(0, 1);
  }
}

// A long count cuts text at word ends and keeps whole stretches between them;
// it must agree with the plain encoding on long texts of random fragments
// that stress the cut: contractions (also with U+017F), letters before bytes
// past 0x7F, upper case, digits, white space runs and invalid bytes, with
// words long and short around the 15 bytes a stretch may hold.
TEST(O200kTest, LongCountAgreesWithEncoding) {
  const std::string_view fragments[] = {
      " the", "word", "'s",  "'S",   "'ll", "'\xc5\xbf", "\xc3\xa9", "\xe4\xb8\xad", " ",   "  ",  "   ",
      "\n",  "\r\n", "\t",  "123",  "4567", ".",        ",",        "/",                "'",   "\"", "\xff",
      "x'",  "ABC",  "aBc", "_",    "-",    "(",        "HTTPServer", "e.g.",           "\xc5\xbf"};
  std::mt19937 rng(20261228);
  for (int round = 0; round < 12; ++round) {
    std::string text;
    while (text.size() < (size_t{20} << 10) + rng() % 4096) {
      if (rng() % 3 == 0) {
        const size_t len = 1 + rng() % 20;
        for (size_t i = 0; i < len; ++i) text += static_cast<char>((rng() % 4 == 0 ? 'A' : 'a') + rng() % 26);
      } else {
        text += fragments[rng() % std::size(fragments)];
      }
    }
    ASSERT_EQ(count_tokens(text), encode_ordinary(text).size()) << "round " << round;
  }
}

TEST(O200kTest, InvalidUtf8CountsAsItsLossyForm) {
  EXPECT_EQ(count_tokens("a\xff" "b"), count_tokens("a\xEF\xBF\xBD" "b"));
  EXPECT_EQ(encode_ordinary("\xe6\x97"), encode_ordinary("\xEF\xBF\xBD"));
}

TEST(O200kTest, SaturatingAdd) {
  EXPECT_EQ(saturating_add(2, 3), 5u);
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 1), UINT64_MAX);
  EXPECT_EQ(saturating_add(UINT64_MAX, UINT64_MAX), UINT64_MAX);
}

// The first use builds the table while other threads wait for it.
TEST(O200kTest, ConcurrentFirstUse) {
  const std::vector<GoldenCase> cases = load_golden_cases();
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (const GoldenCase& c : cases) mismatches[t] += count_tokens(c.text) != c.count;
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace tolvo::bpe
