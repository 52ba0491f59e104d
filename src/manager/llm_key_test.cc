#include "src/manager/llm_key.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "src/telemetry/stdout.h"

namespace tolvo::llm_key {
namespace {

int count_lines(const std::string& out) {
  int n = 0;
  for (size_t p = out.find("{\"type\":\"llm_key_expired\"}\n"); p != std::string::npos;
       p = out.find("{\"type\":\"llm_key_expired\"}\n", p + 1)) {
    ++n;
  }
  return n;
}

TEST(LlmKey, KeyFromEnvironment) {
  unsetenv("LITELLM_API_KEY");
  unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(key_from_environment(), kPlaceholderKey);
  EXPECT_EQ(kPlaceholderKey.size(), 13u);
  setenv("OPENAI_API_KEY", " sk-openai ", 1);
  EXPECT_EQ(key_from_environment(), " sk-openai ");
  setenv("LITELLM_API_KEY", "", 1);
  EXPECT_EQ(key_from_environment(), "");
  setenv("LITELLM_API_KEY", "\xff", 1);
  EXPECT_EQ(key_from_environment(), " sk-openai ");
}

TEST(LlmKey, SetTrimsAndCounts) {
  Result<uint64_t> first = set("  sk-one  ");
  ASSERT_TRUE(first);
  EXPECT_EQ(current(), "sk-one");
  EXPECT_EQ(set("sk-two\n"), *first + 1);
  Result<uint64_t> empty = set(" \t\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), kEmptyKeyError);
  EXPECT_EQ(current(), "sk-two");
}

TEST(LlmKey, RefusesKeysThatCannotBeAHeaderValue) {
  ASSERT_TRUE(set("sk-kept"));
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
  tolvo::telemetry::flush_stdout();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_lines(out), 3) << out;
}

}  // namespace
}  // namespace tolvo::llm_key
