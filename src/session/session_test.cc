/*
 * Exercises a session's history and the helpers beneath it: token counts, ids, time stamps and
 * role texts. Most session tests build a small Session, change it through one method, and check
 * both the entries and total_estimated_tokens, because the two are stored separately and must be
 * kept in step by the methods. Several use token counts that are plainly invented, so that a count
 * taken as given can be told from one that was computed. The copy tests also check that the
 * original is left unchanged.
 */
#include "src/session/session.h"

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tolvo::session {
namespace {

SessionMessage message(std::string id, uint64_t tokens) {
  SessionMessage m;
  m.id = std::move(id);
  m.tokens = tokens;
  return m;
}

// Two messages of 10 and 5 tokens and a loaded summary of 7.
Session session_of_22_tokens() {
  Session s;
  s.messages = {message("m1", 10), message("m2", 5)};
  // Assigning messages directly does not touch the total, so 10 + 5 is set by hand; the summary
  // call then adds its own 7.
  s.total_estimated_tokens = 15;
  s.set_loaded_summary("  one two three four five six seven \n");
  return s;
}

TEST(SessionTest, AddMessageCountsAndStamps) {
  Session s;
  s.last_active_at = "earlier";
  s.add_message(MessageRole::User, "Hello world", "u1");
  s.add_message(MessageRole::Assistant, "", "");
  ASSERT_EQ(s.messages.size(), 2u);
  // Taken only after both messages are in, since a further push_back could move the entries and
  // leave the reference dangling.
  const SessionMessage& hello = s.messages[0];
  EXPECT_EQ(hello.tokens, 2u);
  EXPECT_EQ(hello.user_id, "u1");
  EXPECT_EQ(hello.sent_at, "");
  // The fixed 4 is the version digit, and [89ab] is what the two variant bits allow.
  EXPECT_TRUE(std::regex_match(hello.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << hello.id;
  EXPECT_TRUE(std::regex_match(hello.created_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}\+00:00)")))
      << hello.created_at;
  const SessionMessage& empty = s.messages[1];
  EXPECT_EQ(empty.tokens, 0u);
  EXPECT_EQ(empty.role, MessageRole::Assistant);
  EXPECT_NE(empty.id, hello.id);
  // Holds exactly, because add_message uses one reading of the clock for both.
  EXPECT_EQ(s.last_active_at, empty.created_at);
  EXPECT_EQ(s.total_estimated_tokens, 2u);
}

// Ids are drawn from a block of random bytes at a time: across many blocks
// each id is a fresh version 4 id.
TEST(SessionTest, MessageIdsAreDistinctVersion4Ids) {
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  // 1000 ids of 16 bytes use 16,000 bytes, so the 512-byte block is refilled many times within the
  // loop.
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, v4)) << id;
    ASSERT_TRUE(seen.insert(id).second) << "repeated " << id << " at " << i;
  }
}

TEST(SessionTest, AKnownCountIsTakenForTheSameBytesOnly) {
  // The 22-byte phrase repeats 91 times, giving 2002 bytes. That and the 1000-byte prefix below
  // are over kMinCachedBytes, so their real counts go through the cache.
  std::string answer;
  while (answer.size() < 2000) answer += "All work and no play. ";
  const std::string copy = answer;
  std::string changed = answer;
  // The length stays the same, so only comparing the bytes can tell this text from the known one.
  changed.back() = '!';
  const CountedText known{answer, 7};  // not the real count, so that a taken count shows
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<CountedText> known;
    uint64_t want;
  } cases[] = {
      {"the known text itself", answer, known, 7},
      {"the same bytes elsewhere", copy, known, 7},
      {"one byte changed", changed, known, count_tokens(changed)},
      {"a prefix", std::string_view(answer).substr(0, 1000), known, count_tokens(answer.substr(0, 1000))},
      {"nothing known", answer, std::nullopt, count_tokens(answer)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_tokens(c.text, c.known), c.want) << c.name;
    // std::string makes a fresh copy at another address, so even the first row is matched here by
    // its bytes and not by its pointer.
    EXPECT_EQ(counted_message("id", MessageRole::Assistant, std::string(c.text), "", "", "", c.known).tokens, c.want)
        << c.name;
  }
  // If the real count were 7, the rows that expect a taken count would prove nothing.
  ASSERT_NE(count_tokens(answer), 7u);

  Session s;
  // The explicit 7 goes into both the entry and the total without counting.
  s.add_message(MessageRole::Assistant, answer, "", 7);
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0].tokens, 7u);
  EXPECT_EQ(s.total_estimated_tokens, 7u);
}

TEST(SessionTest, TotalsSaturate) {
  Session s;
  s.total_estimated_tokens = UINT64_MAX - 1;
  // The text has 2 tokens and the total has room for 1; plain addition would wrap to 0.
  s.add_message(MessageRole::User, "Hello world", "");
  EXPECT_EQ(s.total_estimated_tokens, UINT64_MAX);
  s.set_loaded_summary("more");
  EXPECT_EQ(s.total_estimated_tokens, UINT64_MAX);
}

TEST(SessionTest, LoadedSummary) {
  Session s;
  s.last_active_at = "earlier";
  // Trims to nothing, so no summary is added and the total stays 0.
  s.set_loaded_summary(" \t\n ");
  EXPECT_TRUE(s.summaries.empty());
  EXPECT_EQ(s.total_estimated_tokens, 0u);

  s.set_loaded_summary("  Hello world\n");
  ASSERT_EQ(s.summaries.size(), 1u);
  EXPECT_EQ(s.summaries[0].text, "Hello world");
  EXPECT_EQ(s.summaries[0].count, 0u);
  EXPECT_FALSE(s.summaries[0].created_at.empty());
  EXPECT_EQ(s.total_estimated_tokens, 2u);
  EXPECT_EQ(s.last_active_at, "earlier");
}

TEST(SessionTest, ForModelHistory) {
  const Session s = session_of_22_tokens();
  ASSERT_EQ(s.total_estimated_tokens, 22u);

  const Session without_m2 = s.for_model_history("m2");
  ASSERT_EQ(without_m2.messages.size(), 1u);
  EXPECT_EQ(without_m2.messages[0].id, "m1");
  EXPECT_EQ(without_m2.total_estimated_tokens, 10u);  // summaries are not counted again
  EXPECT_EQ(without_m2.summaries.size(), 1u);

  // The empty id returns before any search, the unknown one after removing nothing. Both keep 22;
  // a total rebuilt from the messages would be 15, without the summary's 7.
  for (const char* id : {"", "nothing"}) {
    const Session copy = s.for_model_history(id);
    EXPECT_EQ(copy.messages.size(), 2u) << id;
    EXPECT_EQ(copy.total_estimated_tokens, 22u) << id;
  }
  EXPECT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.total_estimated_tokens, 22u);
}

TEST(SessionTest, ForModelHistoryRemovesEveryMatch) {
  Session s;
  // The session's total is left at 0 here, so the 4 expected below can only come from summing the
  // remaining messages, 1 + 3.
  s.messages = {message("a", 1), message("dup", 2), message("b", 3), message("dup", 4)};
  const Session copy = s.for_model_history("dup");
  ASSERT_EQ(copy.messages.size(), 2u);
  EXPECT_EQ(copy.messages[0].id, "a");
  EXPECT_EQ(copy.messages[1].id, "b");
  EXPECT_EQ(copy.total_estimated_tokens, 4u);
}

TEST(SessionTest, ModelTranscript) {
  Session s;
  s.add_message(MessageRole::User, "hi", "u");
  s.add_message(MessageRole::Assistant, "hello", "");
  s.set_model_transcript({llm::Message::user("q"), llm::Message::assistant("a")});
  ASSERT_TRUE(s.model_transcript.has_value());
  EXPECT_EQ(s.model_transcript->messages.size(), 2u);
  EXPECT_EQ(s.model_transcript->last_message_id, s.messages.back().id);
  EXPECT_EQ(s.model_transcript->message_count, 2u);

  // Clearing the messages leaves the old transcript in place; it is the next call that drops it,
  // although that call is given a non-empty list.
  s.messages.clear();
  s.set_model_transcript({llm::Message::user("q")});
  EXPECT_FALSE(s.model_transcript.has_value());
}

TEST(SessionTest, CloneSharesOnlyTheGuardedCollections) {
  Session s = session_of_22_tokens();
  s.person_placeholders["u1"] = "<PERSON_1>";
  Session copy = s.clone();
  {
    // Each change is made through the copy and looked for in the original. The guarded values are
    // written under their own mutex; the reads below need none, as the test has one thread.
    std::lock_guard lock(copy.cleared_tool_results->mu);
    copy.cleared_tool_results->value.insert("call_1");
  }
  {
    std::lock_guard lock(copy.prompt_fingerprints->mu);
    copy.prompt_fingerprints->value.push_back(42);
  }
  // From here the changes are to plain fields, which the original must not see: it keeps 2
  // messages, 22 tokens and its own placeholder.
  copy.add_message(MessageRole::ToolResult, "ok", "");
  copy.person_placeholders["u1"] = "changed";
  copy.context_window = 128000;
  EXPECT_EQ(s.cleared_tool_results->value.count("call_1"), 1u);
  EXPECT_EQ(s.prompt_fingerprints->value.size(), 1u);
  EXPECT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.total_estimated_tokens, 22u);
  EXPECT_EQ(s.person_placeholders["u1"], "<PERSON_1>");
  EXPECT_EQ(s.context_window, 0u);
  // Compares pointers: the history copy refers to the same collection, not to an equal one.
  EXPECT_EQ(s.for_model_history("m1").cleared_tool_results, s.cleared_tool_results);
}

TEST(SessionTest, RoleTexts) {
  // The list is written out by hand, so a new role must be added here to be covered.
  for (MessageRole role : {MessageRole::User, MessageRole::Assistant, MessageRole::System,
                           MessageRole::Skill, MessageRole::ToolCall, MessageRole::ToolResult}) {
    EXPECT_EQ(role_from_text(role_text(role)), role) << role_text(role);
  }
  EXPECT_EQ(role_text(MessageRole::ToolCall), "tool_call");
  // Only an exact, case-sensitive match counts: "tool" is merely the start of two role texts.
  EXPECT_EQ(role_from_text("tool"), std::nullopt);
  EXPECT_EQ(role_from_text("User"), std::nullopt);
}

TEST(SessionTest, Rfc3339UsesOnlyTheFractionDigitsNeeded) {
  using namespace std::chrono;
  const sys_seconds second = sys_days{2026y / 1 / 2} + 3h + 4min + 5s;
  // Digits come in groups of three, so 120 ms prints as .120 and not .12, and 10 ns keeps its
  // leading zeros.
  struct Case {
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {0ns, "2026-01-02T03:04:05+00:00"},
      {120ms, "2026-01-02T03:04:05.120+00:00"},
      {1us, "2026-01-02T03:04:05.000001+00:00"},
      {123456789ns, "2026-01-02T03:04:05.123456789+00:00"},
      {10ns, "2026-01-02T03:04:05.000000010+00:00"},
  };
  for (const Case& c : cases) {
    // The sum is in nanoseconds, and a time point does not convert implicitly to a coarser clock
    // tick, hence the cast. The last two rows need a system clock that ticks in nanoseconds.
    EXPECT_EQ(format_rfc3339(time_point_cast<system_clock::duration>(second + c.fraction)), c.text);
  }
}

TEST(SessionTest, CountedMessage) {
  // No known text is passed, so the content is counted. sent_at is kept as given, whereas
  // add_message leaves it empty.
  const SessionMessage m = counted_message("id1", MessageRole::Skill, "Hello world", "", "", "t");
  EXPECT_EQ(m.tokens, 2u);
  EXPECT_EQ(m.sent_at, "t");
  EXPECT_EQ(count_tokens(""), 0u);
}

}  // namespace
}  // namespace tolvo::session
