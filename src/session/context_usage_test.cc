/*
 * Checks the JSON form of a token-usage pair in both directions, the lenient read of stored bytes,
 * and the saturating add. The two parsing tests are tables: accepted rows compare the whole value,
 * refused rows look for a fragment of the error message. The tests share no state.
 */
#include "src/session/context_usage.h"

#include <gtest/gtest.h>

namespace tolvo::session {
namespace {

TEST(ContextUsageTest, WritesCompactJsonInKeyOrder) {
  EXPECT_EQ(to_json({3, 4}), R"({"input_tokens":3,"output_tokens":4})");
  EXPECT_EQ(to_json({UINT64_MAX, 0}), R"({"input_tokens":18446744073709551615,"output_tokens":0})");
}

TEST(ContextUsageTest, Reads) {
  // Only top-level keys count, so the nested input_tokens of -1 is ignored, and the unknown key
  // "extra" may even appear twice.
  const struct {
    const char* json;
    ContextUsage want;
  } cases[] = {
      {R"({"input_tokens":1,"output_tokens":2})", {1, 2}},
      {R"( { "output_tokens" : 2 , "input_tokens" : 1 } )", {1, 2}},
      {R"({"input_tokens":1,"extra":[1,{"input_tokens":-1}],"output_tokens":2,"extra":null})", {1, 2}},
      {R"({"input_tokens":18446744073709551615,"output_tokens":0})", {UINT64_MAX, 0}},
  };
  for (const auto& c : cases) {
    const Result<ContextUsage> got = parse_context_usage(c.json);
    // Ends the test at the first refused row, because *got below needs a value.
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(ContextUsageTest, RefusesMalformed) {
  // 18446744073709551616 is 2^64, one more than a counter can hold.
  const struct {
    const char* json;
    const char* error;  // a part of the message, or "" when any message will do
  } cases[] = {
      {R"({"input_tokens":1})", "missing field `output_tokens`"},
      {R"({"output_tokens":1})", "missing field `input_tokens`"},
      {R"({"input_tokens":1,"output_tokens":2,"input_tokens":3})", "duplicate field `input_tokens`"},
      {R"({"input_tokens":-1,"output_tokens":2})", "`input_tokens`"},
      {R"({"input_tokens":1.5,"output_tokens":2})", "`input_tokens`"},
      {R"({"input_tokens":1,"output_tokens":"2"})", "`output_tokens`"},
      {R"({"input_tokens":1,"output_tokens":null})", "`output_tokens`"},
      {R"({"input_tokens":1,"output_tokens":{}})", "`output_tokens`"},
      {R"({"input_tokens":18446744073709551616,"output_tokens":0})", "`input_tokens`"},
      {"[]", "not a JSON object"},
      {"5", "not a JSON object"},
      {"", ""},
      {R"({"input_tokens":1,"output_tokens":2)", ""},
      {R"({"input_tokens":1,"output_tokens":2} {})", ""},
  };
  for (const auto& c : cases) {
    const Result<ContextUsage> got = parse_context_usage(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    // Searching for "" finds it at position 0, so those rows accept any message.
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.json << ": " << got.error().message();
  }
}

TEST(ContextUsageTest, UnreadableStartsAtZero) {
  EXPECT_EQ(stored_context_usage(""), std::nullopt);
  // A half-readable form gives none, not {7, 0}.
  EXPECT_EQ(stored_context_usage(R"({"input_tokens":7})"), std::nullopt);
  // Stored zeros are a value, distinct from none.
  EXPECT_EQ(stored_context_usage(R"({"input_tokens":0,"output_tokens":0})"), ContextUsage{});
  EXPECT_EQ(stored_context_usage(R"({"input_tokens":7,"output_tokens":8,"x":1})"), (ContextUsage{7, 8}));
}

TEST(ContextUsageTest, AddSaturates) {
  // The first counter has room for 1, so adding 10 stops at the maximum; the second is
  // independent, 5 + 6 = 11.
  ContextUsage u{UINT64_MAX - 1, 5};
  u.add(10, 6);
  EXPECT_EQ(u, (ContextUsage{UINT64_MAX, 11}));
}

}  // namespace
}  // namespace tolvo::session
