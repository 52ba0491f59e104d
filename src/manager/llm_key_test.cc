#include "src/manager/llm_key.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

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
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_lines(out), 3) << out;
}

}  // namespace
}  // namespace tolvo::llm_key
