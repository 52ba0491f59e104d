// Test helper: the committed reference counts of testdata/expected.tsv, made by
// testdata/make_expected.mjs with the npm `tiktoken` package.
#ifndef TOLVO_LIB_BPE_GOLDEN_H_
#define TOLVO_LIB_BPE_GOLDEN_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tolvo::bpe {

struct GoldenCase {
  std::string name;
  std::string text;  // raw bytes, possibly invalid UTF-8
  uint64_t count = 0;
  std::vector<uint32_t> tokens;
};

// Every case of the checkout's file (TOLVO_SOURCE_DIR); fails the calling test and
// returns nothing when the file cannot be read.
std::vector<GoldenCase> load_golden_cases();

}  // namespace tolvo::bpe

#endif  // TOLVO_LIB_BPE_GOLDEN_H_
