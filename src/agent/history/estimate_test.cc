/*
 * Pins the token arithmetic by building messages and expected sums from the same text_tokens
 * counts, so that the cases hold whatever the tokenizer makes of a text. Byte shortcuts are
 * checked through the tokenizer_calls counter, read before and after a request is judged. The
 * overhead cases subtract message estimates from a large prompt count, and the base overhead is
 * followed from an empty session to a measured one.
 */
#include "src/agent/history/estimate.h"

#include <gtest/gtest.h>

#include "lib/llm/serialize.h"
#include "src/agent/history/clear.h"
#include "src/agent/history/clear_testing.h"

namespace tolvo::agent::history {
namespace {

// Each message costs 4 tokens on top of its parts, and an image a flat 1500, with data or without:
// 4 + 1500 = 1504. A call adds its name and its arguments as compact JSON, so the spaces in the
// case below cost nothing.
TEST(Estimate, MessageTokens) {
  const uint64_t text = text_tokens("I'll look at it.");
  const uint64_t name = text_tokens("read");
  const uint64_t args = text_tokens("{\"path\":\"a.txt\"}");
  struct Case {
    const char* name;
    llm::Message message;
    uint64_t want;
  } cases[] = {
      {"empty system", llm::Message::system(""), 4},
      {"image", {llm::Role::kUser, {llm::ImagePart{"image/png", "AAAA"}}}, 1504},
      {"no parts", {llm::Role::kAssistant, {}}, 4},
      {"text and call, arguments compacted",
       {llm::Role::kAssistant,
        {llm::TextPart{"I'll look at it."}, llm::ToolCall{"c1", "read", "{ \"path\" : \"a.txt\" }"}}},
       4 + text + name + args},
      {"tool result text and image",
       {llm::Role::kUser, {llm::ToolResultPart{"c1", {llm::TextPart{"I'll look at it."}, llm::ImagePart{}}, "read"}}},
       4 + text + 1500},
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_message_tokens(c.message), c.want) << c.name;
}

TEST(Estimate, RequestExceedsIsSettledByBytesFirst) {
  const std::vector<llm::Message> messages{llm::Message::user(std::string(3000, 'z'))};
  const uint64_t bytes = 2 + llm::messages_json_len(messages);  // "[]" of tools too
  const uint64_t before = tokenizer_calls();
  EXPECT_FALSE(request_exceeds(messages, "[]", bytes));
  // A request of exactly `limit` bytes is within it, and the unchanged counter shows that no text
  // was tokenized.
  EXPECT_EQ(tokenizer_calls(), before);
  // One byte less: the tokens decide, and 3,000 repeated letters are far fewer tokens.
  EXPECT_FALSE(request_exceeds(messages, "[]", bytes - 1));
  EXPECT_GT(tokenizer_calls(), before);
  EXPECT_TRUE(request_exceeds(messages, "[]", 10));
  EXPECT_EQ(llm::messages_json_len({}), 2u);
}

TEST(Estimate, ClearTriggerByBytes) {
  const std::vector<llm::Message> messages{llm::Message::user("hi")};
  const uint64_t bytes = llm::messages_json_len(messages);
  // The + 1 puts 60 percent of the window at or above the byte length and the - 2 puts it below,
  // which absorbs the rounding of the integer division.
  EXPECT_FALSE(may_reach_clear_trigger(messages, "", bytes * 100 / 60 + 1));
  EXPECT_TRUE(may_reach_clear_trigger(messages, "", bytes * 100 / 60 - 2));
  // UINT64_MAX * 60 would wrap, so quotient and remainder are scaled apart: the remainder 15 gives
  // 15 * 60 / 100 = 9.
  EXPECT_EQ(percent_of(UINT64_MAX, 60), UINT64_MAX / 100 * 60 + UINT64_MAX % 100 * 60 / 100);
}

TEST(Estimate, MeasuredOverheadAndBaseOverhead) {
  const std::vector<llm::Message> messages{llm::Message::user("hello there"), llm::Message::assistant("last")};
  const uint64_t first = estimate_message_tokens(messages[0]);
  EXPECT_EQ(measured_overhead_tokens(0, messages, {}, test_clearable), std::nullopt);
  // An estimate above the reported count stops at 0 instead of wrapping.
  EXPECT_EQ(measured_overhead_tokens(1, messages, {}, test_clearable), 0u);
  EXPECT_EQ(measured_overhead_tokens(first + 100, messages, {}, test_clearable), 100u);

  // The last message is the reply to the measured request: never counted;
  // a result cleared before counts as its placeholder.
  const std::string args = "{\"path\":\"a.txt\"}";
  const llm::Message call{llm::Role::kAssistant, {llm::ToolCall{"c1", "read", args}}};
  auto result = [](std::string text) {
    return llm::Message{llm::Role::kUser, {llm::ToolResultPart{"c1", {llm::TextPart{std::move(text)}}, "read"}}};
  };
  const llm::Message read = result(std::string(4000, 'z') + " end");
  const llm::Message placeholder = result(cleared_placeholder("read", args));
  const uint64_t prompt = 1000000;
  struct Case {
    const char* name;
    std::vector<llm::Message> messages;
    std::set<std::string> cleared;
    uint64_t want;
  } cases[] = {
      {"texts", {llm::Message::user("hello there"), llm::Message::assistant(std::string(5000, 'y'))}, {},
       prompt - first},
      {"a result kept", {call, read, llm::Message::assistant("last")}, {},
       prompt - estimate_message_tokens(call) - estimate_message_tokens(read)},
      {"a result cleared", {call, read, llm::Message::assistant("last")}, {"c1"},
       prompt - estimate_message_tokens(call) - estimate_message_tokens(placeholder)},
      {"the last message a result", {llm::Message::user("hello there"), call, read}, {"c1"},
       prompt - first - estimate_message_tokens(call)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(measured_overhead_tokens(prompt, c.messages, c.cleared, test_clearable), c.want) << c.name;
  }

  session::Session s;
  EXPECT_EQ(base_overhead(s), 0u);
  s.set_loaded_summary("a short summary");
  EXPECT_EQ(base_overhead(s), text_tokens("a short summary"));
  // A measured overhead replaces the summary's count; it is not added to it.
  s.overhead_tokens = 7;
  EXPECT_EQ(base_overhead(s), 7u);
}

}  // namespace
}  // namespace tolvo::agent::history
