/*
 * Checks how the key is chosen at start, replaced, refused and reported once rejected. The key,
 * its generation and the last reported generation belong to the process, so they carry over from
 * one test to the next. For that reason the tests compare generations with what an earlier set()
 * returned instead of fixed numbers, and set a known key before checking that a refusal keeps it.
 */
#include "src/manager/llm_key.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "src/telemetry/stdout.h"

namespace tolvo::llm_key {
namespace {

// Counts only whole lines, as the searched text includes the closing newline.
int count_lines(const std::string& out) {
  int n = 0;
  for (size_t p = out.find("{\"type\":\"llm_key_expired\"}\n"); p != std::string::npos;
       p = out.find("{\"type\":\"llm_key_expired\"}\n", p + 1)) {
    ++n;
  }
  return n;
}

// LITELLM_API_KEY wins over OPENAI_API_KEY even when it is empty, but a value that is not valid
// UTF-8 is passed over. Surrounding spaces survive, unlike in set().
TEST(LlmKey, KeyFromEnvironment) {
  const struct {
    config::Environment::Vars vars;
    std::string_view want;
  } cases[] = {
      {{}, kPlaceholderKey},
      {{{"OPENAI_API_KEY", " sk-openai "}}, " sk-openai "},
      {{{"OPENAI_API_KEY", " sk-openai "}, {"LITELLM_API_KEY", ""}}, ""},
      {{{"OPENAI_API_KEY", " sk-openai "}, {"LITELLM_API_KEY", "\xff"}}, " sk-openai "},
      {{{"OPENAI_API_KEY", "sk-o"}, {"LITELLM_API_KEY", "sk-l"}}, "sk-l"},
  };
  EXPECT_EQ(kPlaceholderKey.size(), 13u);
  for (const auto& c : cases) {
    const config::Settings settings = config::Settings::load(std::make_shared<const config::Environment>(c.vars));
    EXPECT_EQ(initial_key(settings), c.want);
  }
}

// init gives the key the process starts with and keeps the generation, so
// the first rejection of that key is still reported.
TEST(LlmKey, InitStartsFromTheSettings) {
  config::Settings settings;
  settings.llm_api_key = " sk-start ";
  const Result<uint64_t> before = set("sk-before");
  ASSERT_TRUE(before);
  init(settings);
  EXPECT_EQ(current(), " sk-start ");
  const Result<uint64_t> after = set("sk-after");
  ASSERT_TRUE(after);
  // A difference of exactly one shows that the init() between the two calls did not advance the
  // generation.
  EXPECT_EQ(*after, *before + 1);
  init(config::Settings{});
  EXPECT_EQ(current(), kPlaceholderKey);
}

TEST(LlmKey, SetTrimsAndCounts) {
  Result<uint64_t> first = set("  sk-one  ");
  ASSERT_TRUE(first);
  EXPECT_EQ(current(), "sk-one");
  // The newline is trimmed away before validation, so this key is accepted and takes the next
  // generation.
  EXPECT_EQ(set("sk-two\n"), *first + 1);
  Result<uint64_t> empty = set(" \t\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), kEmptyKeyError);
  EXPECT_EQ(current(), "sk-two");
}

TEST(LlmKey, RefusesKeysThatCannotBeAHeaderValue) {
  ASSERT_TRUE(set("sk-kept"));
  // The NUL case passes an explicit length of 6, since a string built from the bare literal would
  // end at "sk-a" and be accepted.
  struct Case {
    std::string key;
    bool accepted;
  } cases[] = {
      {"sk-a\r\nX-Injected: 1", false},
      {"sk-a\nb", false},
      {"sk-a\rb", false},
      {std::string("sk-a\0b", 6), false},
      {"sk-a\x7f", false},
      {"sk-a\x01", false},
      {"sk-a\tb", true},  // tab is allowed inside a header value
      {"sk-\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    const std::string before = current();
    Result<uint64_t> r = set(c.key);
    EXPECT_EQ(r.has_value(), c.accepted) << c.key;
    if (c.accepted) {
      EXPECT_EQ(current(), c.key);
    } else {
      EXPECT_EQ(r.error().message(), kInvalidKeyError);
      EXPECT_EQ(current(), before) << "a refused key must leave the previous one";
    }
  }
}

TEST(LlmKey, RejectionTexts) {
  // "status 401" holds none of the phrases and so exercises the status check alone, with "4011"
  // and "x401" as its near misses. "AuthenticationError" by itself matches nothing; the
  // underscored form after it does.
  struct Case {
    const char* text;
    bool rejection;
  } cases[] = {
      {"HTTP 401 Unauthorized", true},
      {"status 401", true},
      {"error code 4011", false},
      {"x401", false},
      {"INVALID API KEY supplied", true},
      {"AuthenticationError: Authentication_Error", true},
      {"ExpiredKeyError", true},
      {"rate limited (429)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_rejection(c.text), c.rejection) << c.text;
}

// Expects three lines: one for the generation in force at the start, one after "sk-new" and one
// after "sk-newer". The first needs that generation to be unreported, which holds while no earlier
// test calls report_rejection().
TEST(LlmKey, OneLinePerKeyGeneration) {
  tolvo::telemetry::flush_stdout();  // earlier lines stay out of the capture
  testing::internal::CaptureStdout();
  report_rejection("401 Unauthorized");
  report_rejection("invalid api key");
  report_rejection("error code 4011");
  ASSERT_TRUE(set("sk-new"));
  report_rejection("expired key");
  // Concurrent rejections under one key: one line.
  ASSERT_TRUE(set("sk-newer"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { report_rejection("unauthorized"); });
  for (std::thread& t : threads) t.join();
  // Flushed before the capture ends so that lines still buffered are counted.
  tolvo::telemetry::flush_stdout();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_lines(out), 3) << out;
}

}  // namespace
}  // namespace tolvo::llm_key
