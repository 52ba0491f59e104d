/*
 * Checks that a TokenCache gives the same counts as the tokenizer and calls it only when it has no
 * remembered answer. The cache is built on a wrapper that bumps a global counter, so the change in
 * that counter over one lookup tells a hit (0) from a miss (1).
 */
#include "src/session/token_cache.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "lib/bpe/o200k.h"
#include "src/session/session.h"

namespace tolvo::session {
namespace {

std::atomic<int> g_counted{0};

uint64_t counting(std::string_view text) {
  g_counted.fetch_add(1);
  return bpe::count_tokens(text);
}

TEST(SessionTokenCache, CountsEachLongTextOnceAndAgreesWithTheTokenizer) {
  TokenCache cache(counting);
  const std::string prose(4000, 'a');
  std::string other = prose;
  other[100] = ' ';  // same length, other bytes
  // Long texts take the other hash: a change in the first block, or in the
  // last, partial one.
  const std::string long_text = std::string(TokenCache::kGmacFrom + 5, 'b');
  std::string long_head = long_text;
  long_head[3] = ' ';
  std::string long_tail = long_text;
  long_tail.back() = ' ';
  struct Case {
    std::string_view text;
    int counted;
  };
  // All rows run against one cache, so their order matters. "short" is counted both times, and
  // long_text returns last to show that its two variants did not displace it.
  const Case cases[] = {{prose, 1},     {prose, 0},     {other, 1},     {other, 0},     {"short", 1},
                        {"short", 1},   {long_text, 1}, {long_text, 0}, {long_head, 1}, {long_tail, 1},
                        {long_head, 0}, {long_tail, 0}, {long_text, 0}};
  for (const Case& c : cases) {
    const int before = g_counted.load();
    // The direct tokenizer call bypasses the wrapper, so it does not disturb the difference
    // checked next.
    EXPECT_EQ(cache.tokens(c.text), bpe::count_tokens(c.text)) << c.text.size();
    EXPECT_EQ(g_counted.load() - before, c.counted) << c.text.size();
  }
}

TEST(SessionTokenCache, ProcessCountIsTheTokenizersForLongAndShortTexts) {
  const std::string long_text = std::string(3 * TokenCache::kMinCachedBytes, 'x') + " and some words";
  // The long text comes twice so that a remembered answer is compared too.
  for (std::string_view text : {std::string_view(long_text), std::string_view(long_text), std::string_view("hi there")}) {
    EXPECT_EQ(count_tokens(text), bpe::count_tokens(text));
  }
  EXPECT_EQ(count_tokens(""), 0u);
}

}  // namespace
}  // namespace tolvo::session
