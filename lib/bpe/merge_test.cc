#include "lib/bpe/merge.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tolvo::bpe {
namespace {

// The buckets must merge in exactly the reference's order, ties included, on pieces
// long enough to hold many equal-ranked pairs at once.
TEST(MergeTest, HeapAgreesWithScan) {
  const Ranks& ranks = Ranks::o200k_base();
  const std::string alphabets[] = {"a", "ab", " ", "01", "aab ", "\xe4\xb8\xad\xe6\x96\x87",
                                   "the quick brown fox", "\xf0\x9f\x98\x80\xe2\x80\x8d"};
  std::mt19937 rng(20261221);
  for (const std::string& alphabet : alphabets) {
    for (int round = 0; round < 40; ++round) {
      const size_t len = 1 + rng() % 700;
      std::string piece;
      if (alphabet.size() > 8) {
        // Whole words, so that long tokens form.
        while (piece.size() < len) piece += alphabet.substr(rng() % alphabet.size(), 1 + rng() % 6);
      } else {
        for (size_t i = 0; i < len; ++i) piece += alphabet[rng() % alphabet.size()];
      }
      std::vector<uint32_t> by_scan, by_buckets;
      merge_by_scan(ranks, piece, &by_scan);
      merge_by_buckets(ranks, piece, &by_buckets);
      ASSERT_EQ(by_buckets, by_scan) << "piece of " << piece.size() << " bytes from \"" << alphabet << "\"";
      std::vector<uint32_t> merged;
      merge_piece(ranks, piece, &merged);
      ASSERT_EQ(count_piece(ranks, piece), merged.size());
    }
  }
}

TEST(MergeTest, WholeTokenIsOneRank) {
  const Ranks& ranks = Ranks::o200k_base();
  std::vector<uint32_t> out;
  merge_piece(ranks, " hello", &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(ranks.token(out[0]), " hello");
  EXPECT_EQ(count_piece(ranks, "\xff"), 1u);
}

}  // namespace
}  // namespace tolvo::bpe
