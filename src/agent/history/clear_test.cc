#include "src/agent/history/clear.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/agent/history/clear_testing.h"
#include "src/agent/history/count.h"

namespace tolvo::agent::history {
namespace {

constexpr uint64_t kWindow = 100000;

// A text of exactly `n` o200k tokens.
std::string tokens(size_t n) {
  std::string text = "hello";
  for (size_t i = 1; i < n; ++i) text += " hello";
  return text;
}

// Calls of `tool` with one result each, of `sizes[i]` tokens, oldest first.
std::vector<llm::Message> conversation(const std::vector<size_t>& sizes, const std::string& tool = "read") {
  std::vector<llm::Message> out{llm::Message::system("sys")};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string id = "c" + std::to_string(i);
    out.push_back({llm::Role::kAssistant, {llm::ToolCall{id, tool, "{\"path\": \"f" + std::to_string(i) + "\"}"}}});
    out.push_back({llm::Role::kUser, {llm::ToolResultPart{id, {llm::TextPart{tokens(sizes[i])}}, tool}}});
  }
  return out;
}

uint64_t sum(const std::vector<llm::Message>& messages) {
  uint64_t total = 0;
  for (const auto& m : messages) total += estimate_message_tokens(m);
  return total;
}

// The overhead that makes the whole estimate `target`.
ClearContext context_for(const std::vector<llm::Message>& messages, uint64_t target) {
  const uint64_t s = sum(messages);
  EXPECT_LE(s, target);
  return {kWindow, target - s};
}

std::vector<std::string> cleared_calls(const std::vector<llm::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    for (const auto& p : m.parts) {
      const auto* r = std::get_if<llm::ToolResultPart>(&p);
      if (r == nullptr) continue;
      const auto& t = std::get<llm::TextPart>(r->content.at(0));
      if (t.text.starts_with(kClearedPrefix)) out.push_back(r->call_id);
    }
  }
  return out;
}

TEST(ClearPass, TokensHelperIsExact) { EXPECT_EQ(text_tokens(tokens(2000)), 2000u); }

TEST(ClearPass, ClearsOldestDownToTheTarget) {
  // Three old results of 20,000 tokens and 8 protected small ones; the
  // estimate is 70,000: before the third the remainder is about 30,000.
  std::vector<size_t> sizes{20000, 20000, 20000};
  sizes.resize(11, 10);
  auto messages = conversation(sizes);
  std::set<std::string> ids;
  clear_pass(messages, ids, test_clearable, context_for(messages, 70000));
  EXPECT_THAT(cleared_calls(messages), testing::ElementsAre("c0", "c1"));
  EXPECT_THAT(ids, testing::ElementsAre("c0", "c1"));
}

TEST(ClearPass, Thresholds) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    uint64_t estimate;
    size_t want_cleared;
  } cases[] = {
      {"at the trigger", {30000, 10, 10, 10, 10, 10, 10, 10, 10}, 60000, 0},
      {"one over the trigger", {30000, 10, 10, 10, 10, 10, 10, 10, 10}, 60001, 1},
      {"only the 8 newest", {30000, 9000, 9000, 9000, 9000, 9000, 9000, 9000}, 99000, 0},
      {"gain under 10 %", {3000, 3000, 3000, 10, 10, 10, 10, 10, 10, 10, 10}, 70000, 0},
  };
  for (const Case& c : cases) {
    auto messages = conversation(c.sizes);
    std::set<std::string> ids;
    clear_pass(messages, ids, test_clearable, context_for(messages, c.estimate));
    EXPECT_EQ(cleared_calls(messages).size(), c.want_cleared) << c.name;
    EXPECT_EQ(ids.size(), c.want_cleared) << c.name;
  }
}

TEST(ClearPass, ClearedIdsAreClearedAgainEverywhere) {
  // Among the 8 newest and far below the trigger: cleared because it is in the set.
  auto messages = conversation({10, 10, 10});
  std::set<std::string> ids{"c2"};
  clear_pass(messages, ids, test_clearable, ClearContext{kWindow, 0});
  EXPECT_THAT(cleared_calls(messages), testing::ElementsAre("c2"));

  // Without a context only earlier clears apply.
  auto again = conversation({10, 10, 10});
  clear_pass(again, ids, test_clearable, std::nullopt);
  EXPECT_THAT(cleared_calls(again), testing::ElementsAre("c2"));
  std::set<std::string> none;
  clear_pass(again, none, test_clearable, std::nullopt);
  EXPECT_THAT(cleared_calls(again), testing::ElementsAre("c2"));
}

TEST(ClearPass, NeverTouchesOtherToolsOrClearedResults) {
  std::vector<size_t> sizes{30000};
  sizes.resize(9, 10);
  for (const char* tool : {"write", "edit"}) {
    auto messages = conversation(sizes, tool);
    std::set<std::string> ids{"c1"};
    clear_pass(messages, ids, test_clearable, context_for(messages, 90000));
    EXPECT_TRUE(cleared_calls(messages).empty()) << tool;
  }

  // A result already starting with the prefix is no candidate: its text stays as is.
  auto messages = conversation(sizes);
  auto& first = std::get<llm::ToolResultPart>(messages[2].parts[0]);
  const std::string old = std::string(kClearedPrefix) + " by hand] " + tokens(30000);
  first.content = {llm::TextPart{old}};
  std::set<std::string> ids{"c0"};
  clear_pass(messages, ids, test_clearable, context_for(messages, 90000));
  EXPECT_EQ(std::get<llm::TextPart>(first.content[0]).text, old);
}

TEST(ClearPass, Placeholder) {
  EXPECT_EQ(cleared_placeholder("read", "{\"path\": \"a.txt\"}"),
            "[tool result cleared to save context — read {\"path\":\"a.txt\"}. If you still need it and the call "
            "only reads data, call it again.]");
  // 250 bytes of compact JSON: the first 200 bytes and an ellipsis.
  const std::string args = "{\"q\":\"" + std::string(242, 'x') + "\"}";
  ASSERT_EQ(args.size(), 250u);
  EXPECT_EQ(cleared_placeholder("grep", args),
            std::string(kClearedPrefix) + " — grep " + args.substr(0, 200) +
                "…. If you still need it and the call only reads data, call it again.]");
  EXPECT_EQ(kClearedPrefix.size(), 36u);
}

// A text as long as `text` of far more tokens.
std::string denser(const std::string& text) {
  std::string out;
  while (out.size() < text.size()) out += "7 ";
  out.resize(text.size());
  return out;
}

TEST(ClearPass, CachedCountsDecideTheSame) {
  // One cache across requests of one session, as the request hook keeps it:
  // every pass must match the pass without a cache, also after an old result
  // changes to a text of the same length and another count.
  const auto base = conversation({4500, 4500, 4500, 4500, 4500, 4500, 4500, 4500, 4500, 4500, 4500, 4500});
  auto changed = base;
  auto& first = std::get<llm::TextPart>(std::get<llm::ToolResultPart>(changed[2].parts[0]).content[0]).text;
  first = denser(first);
  ASSERT_GT(text_tokens(first), 2 * 4500u);

  struct Case {
    const char* name;
    const std::vector<llm::Message>* messages;
    std::set<std::string> ids;
    std::vector<std::string> cleared;
  };
  const std::vector<Case> cases = {
      {"under the trigger", &base, {}, {}},
      {"same length, more tokens", &changed, {}, {"c0", "c1", "c2", "c3"}},
      {"back to the first text", &base, {}, {}},
      {"earlier clear re-applied", &base, {"c5"}, {"c5"}},
      {"changed with an earlier clear", &changed, {"c5"}, {"c0", "c1", "c2", "c5"}},
  };
  TokenCache cache;
  for (const Case& c : cases) {
    auto plain = *c.messages;
    auto cached = *c.messages;
    std::set<std::string> plain_ids = c.ids;
    std::set<std::string> cached_ids = c.ids;
    clear_pass(plain, plain_ids, test_clearable, ClearContext{kWindow, 0});
    clear_pass(cached, cached_ids, test_clearable, ClearContext{kWindow, 0}, &cache);
    EXPECT_EQ(cleared_calls(plain), c.cleared) << c.name;
    EXPECT_EQ(cleared_calls(cached), cleared_calls(plain)) << c.name;
    EXPECT_EQ(cached_ids, plain_ids) << c.name;
    EXPECT_EQ(sum(cached), sum(plain)) << c.name;
  }
  EXPECT_GT(cache.size(), 0u);
}

TEST(ClearRequest, SettledByBytesWithoutTokenizing) {
  auto messages = conversation({2000, 2000});
  std::set<std::string> ids;
  const uint64_t before = tokenizer_calls();
  clear_request_tool_results(messages, "[]", kWindow, test_clearable, ids);
  EXPECT_EQ(tokenizer_calls(), before);
  EXPECT_TRUE(cleared_calls(messages).empty());
}

// Without a tool result there is nothing to clear: a long answer over the
// trigger is not counted for it.
TEST(ClearPass, MessagesWithoutResultsAreNotCounted) {
  std::vector<llm::Message> messages{llm::Message::system("sys"), llm::Message::user("go"),
                                     llm::Message::assistant(tokens(90000))};
  std::set<std::string> ids{"c0"};
  const uint64_t calls = tokenizer_calls();
  clear_pass(messages, ids, test_clearable, ClearContext{kWindow, 0});
  EXPECT_EQ(tokenizer_calls(), calls);
  EXPECT_EQ(ids, std::set<std::string>{"c0"});
}

}  // namespace
}  // namespace tolvo::agent::history
