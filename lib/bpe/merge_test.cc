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

// Starting sealed characters whole must not change a single token: pieces of
// common CJK characters, box drawing and punctuation (mostly sealed), random
// three-byte characters (mostly not), and the bytes that tokens share with them.
TEST(MergeTest, SealedScanAgreesWithScan) {
  const Ranks& ranks = Ranks::o200k_base();
  const std::string common =
      "\xe7\x9a\x84\xe4\xb8\x80\xe6\x9c\x89\xe4\xba\xba\xe5\xad\x90\xe7\x94\xa8\xe6\x96\x87"
      "\xe2\x94\x80\xe2\x94\x82\xe2\x80\x9c\xe2\x80\x9d\xe3\x80\x82\xef\xbc\x8c";
  std::mt19937 rng(20261222);
  for (int round = 0; round < 3000; ++round) {
    const size_t chars = 1 + rng() % 40;
    std::string piece;
    for (size_t i = 0; i < chars; ++i) {
      switch (rng() % 8) {
        case 0: piece += " "; break;
        case 1: piece += static_cast<char>('a' + rng() % 26); break;
        case 2: piece += static_cast<char>(0x80 | rng() % 64); break;
        case 3: {
          const uint32_t c = 0x800 + rng() % 0xF800;
          piece += static_cast<char>(0xE0 | c >> 12);
          piece += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
          piece += static_cast<char>(0x80 | (c & 0x3F));
          break;
        }
        default: piece += common.substr(3 * (rng() % (common.size() / 3)), 3);
      }
    }
    std::vector<uint32_t> by_scan, sealed;
    merge_by_scan(ranks, piece, &by_scan);
    merge_by_sealed_scan(ranks, piece, &sealed);
    ASSERT_EQ(sealed, by_scan) << "piece of " << piece.size() << " bytes, round " << round;
    ASSERT_EQ(count_piece(ranks, piece), by_scan.size());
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
