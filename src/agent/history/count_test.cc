/*
 * Checks that the caching counters return the tokenizer's counts while calling it only when
 * needed. Each case reads `tokenizer_calls` before and after one lookup, so the tests depend on
 * nothing else in the process counting texts at the same time.
 */
#include "src/agent/history/count.h"

#include <gtest/gtest.h>


namespace tolvo::agent::history {
namespace {

// The last repetition may be cut, so the text has exactly `n` bytes whatever the word's length.
std::string words(size_t n, std::string_view word) {
  std::string out;
  while (out.size() < n) out += word;
  out.resize(n);
  return out;
}

TEST(TokenCache, CountsLikeTheTokenizerAndRecountsChangedTexts) {
  TokenCache cache;
  const std::string prose = words(4000, "hello ");
  const std::string digits = words(4000, "7 ");  // same length, other count
  ASSERT_NE(text_tokens(prose), text_tokens(digits));
  struct Case {
    std::string_view text;
    bool counted;  // handed to the tokenizer
  };
  // Order matters, as all cases share one cache: `prose` is still held after `digits` of equal
  // length, while "short" is tokenized twice because texts that small aren't kept.
  const Case cases[] = {
      {prose, true},       {prose, false},  {digits, true}, {digits, false},
      {prose, false},      {"short", true}, {"short", true}, {"", false},
      {std::string_view(prose).substr(1), true},
  };
  for (const Case& c : cases) {
    const uint64_t before = tokenizer_calls();
    const uint64_t n = cache.tokens(c.text);
    // Must come before the next check, whose own `text_tokens` call raises the counter for
    // non-empty texts.
    EXPECT_EQ(tokenizer_calls() - before, c.counted ? 1u : 0u) << c.text.size();
    EXPECT_EQ(n, text_tokens(c.text)) << c.text.size();
  }
}

TEST(KnownText, AnswersTheKnownBytesAndCountsTheRest) {
  const std::string answer = words(4000, "hello ");
  const std::string copy = answer;
  std::string changed = answer;
  changed.back() = '!';
  TokenCache cache;
  KnownText known(session::CountedText{answer, 7}, &cache);  // not the real count, so that a taken count shows
  struct Case {
    const char* name;
    std::string_view text;
    uint64_t want;
    bool counted;  // handed to the tokenizer
  } cases[] = {
      {"the known text", answer, 7, false},
      {"the same bytes elsewhere", copy, 7, false},
      {"one byte changed", changed, text_tokens(changed), true},
      {"a prefix", std::string_view(answer).substr(0, 3000), text_tokens(answer.substr(0, 3000)), true},
  };
  // The wanted counts were computed while building `cases`, before `before` is read, so they don't
  // disturb the difference.
  for (const Case& c : cases) {
    const uint64_t before = tokenizer_calls();
    EXPECT_EQ(counted_tokens(&known, c.text), c.want) << c.name;
    EXPECT_EQ(tokenizer_calls() - before, c.counted ? 1u : 0u) << c.name;
  }
  // Two entries, the changed text and the prefix; the two lookups answered with 7 never reached
  // the cache.
  EXPECT_EQ(cache.size(), 2u);  // the others went through the cache below
}

TEST(TokenCache, StaysBounded) {
  TokenCache cache;
  // Runs once more than the cache has room for, and the leading number makes each text distinct,
  // so the last insertion has to hold the bound.
  for (size_t i = 0; i <= TokenCache::kMaxEntries; ++i) {
    const std::string text = std::to_string(i) + words(TokenCache::kMinCachedBytes, " x");
    ASSERT_EQ(cache.tokens(text), text_tokens(text));
    ASSERT_LE(cache.size(), TokenCache::kMaxEntries);
  }
  EXPECT_GE(cache.size(), 1u);
}

}  // namespace
}  // namespace tolvo::agent::history
