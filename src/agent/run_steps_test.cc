/*
 * Checks the step list operations by running them on small lists and comparing type, name and
 * content of the result. The first tests cover joining, the final answer and tool results; the
 * later ones cover what is stored, dropped and cut at the byte limit. The largest test uses the
 * plain push functions as its reference: closing a run's text in the memory-saving way must store
 * exactly what they would. Sizes such as 70000 and 65534 are chosen to lie just past or just
 * before the limit of 65536.
 */
#include "src/agent/run_steps.h"

#include <string>
#include <string_view>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvo::agent::run_steps {
namespace {

// Leaves out the arguments, so a test that cares about them has to check them itself.
struct Row {
  std::string type, name, content;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows(const Steps& steps) {
  std::vector<Row> out;
  for (const Step& s : steps) out.push_back({s.type(), s.name(), s.content()});
  return out;
}

// GoogleTest finds this through the namespace of Row and uses it to print rows when a comparison
// fails.
void PrintTo(const Row& r, std::ostream* os) { *os << r.type << "/" << r.name << "/" << r.content; }

Step tool_step(std::string name, std::string content = "") {
  Step s;
  s.set_type("tool_call");
  s.set_name(std::move(name));
  s.set_arguments("{}");
  s.set_content(std::move(content));
  return s;
}

TEST(RunSteps, TextAndReasoningMergeIntoTheLastStep) {
  Steps steps;
  std::string segment = "  first  ";
  flush_text_segment(steps, segment);
  EXPECT_TRUE(segment.empty());
  segment = "second\n";
  flush_text_segment(steps, segment);
  // Blank text must add neither text nor a line feed, so the message stays "first\nsecond".
  segment = " \n \n";
  flush_text_segment(steps, segment);
  EXPECT_TRUE(segment.empty());
  push_reasoning_step(steps, "think ");
  // Two spaces are kept as reasoning and the empty piece after them adds nothing: "think " becomes
  // "think" and three spaces.
  push_reasoning_step(steps, "  ");
  push_reasoning_step(steps, "");
  steps.push_back(tool_step("read"));
  // The tool call in between closes the earlier message, so this text opens a new step.
  push_message_step(steps, "after the call");
  EXPECT_THAT(rows(steps), testing::ElementsAre(Row{"message", "", "first\nsecond"}, Row{"thought", "", "think   "},
                                                Row{"tool_call", "read", ""}, Row{"message", "", "after the call"}));
}

TEST(RunSteps, FinalMessageOnlyWhenNotAlreadyStreamed) {
  struct Case {
    const char* streamed;  // nullptr: the last step is a tool call
    const char* final_text;
    size_t want_steps;
  } cases[] = {
      {"Done. All good.", "  Done. All good. ", 1},
      {"Done. All good.", "All good.", 1},
      {"Done. All good.", "Something else", 2},
      {"Done.", "   ", 1},
      {nullptr, "Done.", 2},
  };
  for (const Case& c : cases) {
    Steps steps;
    // Without streamed text the list ends in a tool call, so there is no message to compare with
    // and the answer gets its own step.
    if (c.streamed) push_message_step(steps, c.streamed); else steps.push_back(tool_step("bash", "ok"));
    push_final_message_step(steps, c.final_text);
    EXPECT_EQ(steps.size(), c.want_steps) << c.final_text;
  }
}

TEST(RunSteps, ToolResultsFindTheirStep) {
  Steps steps;
  // Both calls start with a content, so the checks show that a result replaces it and is not
  // appended.
  steps.push_back(tool_step("read", "old"));
  push_message_step(steps, "text");
  steps.push_back(tool_step("grep", "had one"));

  set_tool_step_content(steps, std::nullopt, "unpaired");  // not pending: the last tool_call, replaced
  set_tool_step_content(steps, 1, "into a message");       // points at a message: nothing
  set_tool_step_content(steps, 9, "out of range");
  set_tool_step_content(steps, 0, "");                     // an empty result replaces too
  EXPECT_THAT(rows(steps), testing::ElementsAre(Row{"tool_call", "read", ""}, Row{"message", "", "text"},
                                                Row{"tool_call", "grep", "unpaired"}));
}

TEST(RunSteps, FillAndInterruptOnlyTouchOpenCalls) {
  Steps steps{tool_step("a"), tool_step("b", " "), tool_step("c")};
  // Index 7 lies past the end and must be ignored. Step 1 holds a space, which counts as content
  // here, and step 2 is empty but not pending.
  const size_t pending[] = {0, 1, 7};
  mark_interrupted_tools(steps, pending);
  EXPECT_EQ(steps[0].content(), kInterrupted);
  EXPECT_EQ(steps[1].content(), " ");
  EXPECT_EQ(steps[2].content(), "");

  fill_last_empty_tool_content(steps, "  ");
  EXPECT_EQ(steps[2].content(), "");
  // Blankness is judged on the trimmed text, but the result is stored with its spaces.
  fill_last_empty_tool_content(steps, " answer ");
  EXPECT_EQ(steps[2].content(), " answer ");

  // Only the very last step is looked at: an open call with a message after it stays empty.
  Steps ends_with_text{tool_step("a")};
  push_message_step(ends_with_text, "text");
  fill_last_empty_tool_content(ends_with_text, "answer");
  EXPECT_EQ(ends_with_text[0].content(), "");
}

TEST(RunSteps, PersistCutsAtTheLimitOnACharacterBoundary) {
  // Placed after 65534 bytes it covers offsets 65534 to 65537, across the limit. It is left out
  // whole, and with the "b" behind it that makes the 5 removed bytes.
  const std::string four = "\xF0\x9F\x98\x80";  // one 4-byte character
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"at the limit", std::string(65536, 'a'), std::string(65536, 'a')},
      {"70000 bytes", std::string(70000, 'a'), std::string(65536, 'a') + "\n...[truncated 4464 chars]"},
      {"character across the limit", std::string(65534, 'a') + four + "b",
       std::string(65534, 'a') + "\n...[truncated 5 chars]"},
  };
  for (const Case& c : cases) {
    Step s = tool_step("bash", c.in);
    // The same text goes into both fields, as arguments and content are each cut on their own.
    s.set_arguments(c.in);
    const Steps out = steps_for_persist({s}, true);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].content(), c.want) << c.name;
    EXPECT_EQ(out[0].arguments(), c.want) << c.name;
  }
}

// Closing a run's text stores what joining it whole would have stored, and
// holds no more of a long text than that.
TEST(RunSteps, ClosingTheTextStoresTheWholeTextsCutAndHoldsOnlyTheirCuts) {
  const std::string big(70000, 'a');
  const std::string four = "\xF0\x9F\x98\x80";  // one 4-byte character
  const std::string across = std::string(65534, 'a') + four + "b";
  // Each half fits within the limit and only the join does not: 40000 + 1 + 40000 is 80001 bytes,
  // of which 14465 are cut.
  const std::string left(40000, 'b'), right(40000, 'c');
  // The cases vary what the list ends in, whether the join passes the limit, and how the answer
  // relates to the text: equal to it, its end, spread over the join, longer than it, or unrelated.
  struct Case {
    const char* name;
    std::optional<std::string> before;  // a trailing message step; none: a tool call
    std::string segment;
    std::optional<std::string> final_text;
    bool keeps_long_step = false;  // a long step the close does not touch stays whole
    // The final text read in the segment's own bytes, from `at`, `size` long
    // (in place of final_text).
    std::optional<std::pair<size_t, size_t>> final_in_segment = std::nullopt;
  } cases[] = {
      {"short join, answer already streamed", "first", "  second ", "second"},
      {"long text after a tool call", std::nullopt, big, big},
      {"long answer never streamed", std::nullopt, "", big + "x"},
      {"answer other than the long text", std::nullopt, big, "Something else"},
      {"join past the limit", "first", big, std::nullopt},
      {"answer across the join", "Hello", "world", "Hello\nworld"},
      {"long answer across the join", left, right, left + "\n" + right},
      {"answer longer than the joined text", "Hello", "world", "Oh. Hello\nworld"},
      {"character across the limit", std::nullopt, across, across},
      {"blank segment after a whole long step", big, " \n ", "aaaa", true},
      {"failed run", std::nullopt, big + " ", std::nullopt},
      {"answer is the streamed text itself", std::nullopt, " " + big + "z ", std::nullopt, false, {{0, 70003}}},
      {"answer is the streamed text's trimmed middle", "first", " " + big + "z ", std::nullopt, false, {{1, 70001}}},
      {"answer stops short of the streamed text's end", std::nullopt, big + "z", std::nullopt, false, {{0, 70000}}},
      {"answer is a short streamed text's start", "Hello", "world world", std::nullopt, false, {{0, 5}}},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> final_text = c.final_text;
    // The answer becomes a view into the very bytes passed as the segment, which reaches the
    // comparison by address. Answers that begin where the segment begins but end earlier show that
    // the ends are compared, not the starts.
    if (c.final_in_segment) final_text = std::string_view(c.segment).substr(c.final_in_segment->first, c.final_in_segment->second);
    Steps whole;
    if (c.before) push_message_step(whole, *c.before); else whole.push_back(tool_step("bash", "ok"));
    // Copied before any text is added, so both ways start from the same list.
    Steps held = whole;
    push_message_step(whole, c.segment);
    if (final_text) push_final_message_step(whole, *final_text);

    HeldCuts cuts;
    close_message_steps(held, cuts, c.segment, final_text);
    // Both lists go through steps_for_persist, since the held one gets its notes only there.
    EXPECT_THAT(rows(steps_for_persist(held, true, cuts)), testing::ElementsAreArray(rows(steps_for_persist(whole, true))))
        << c.name;
    ASSERT_EQ(held.size(), whole.size()) << c.name;
    // With a blank segment the close does not touch the earlier step, so its 70000 bytes stay and
    // the size check does not apply.
    if (c.keeps_long_step) continue;
    for (const Step& step : held) EXPECT_LE(step.content().size(), kPersistLimit) << c.name;
  }
}

TEST(RunSteps, PersistDropsSkillStepsAndAnOpenCallOfAPartialRecord) {
  Steps steps{tool_step(" load_skill "), tool_step("read", "x"), tool_step("bash", " \n")};
  push_message_step(steps, "text");
  // The positions count the load_skill step at 0, although it is no exchange itself.
  EXPECT_THAT(tool_exchange_indices(steps), testing::ElementsAre(1u, 2u));
  // Without the message the blank bash call is last, the only place where an open call is dropped.
  steps.pop_back();
  EXPECT_THAT(rows(steps_for_persist(steps, false)), testing::ElementsAre(Row{"tool_call", "read", "x"}));
  EXPECT_THAT(rows(steps_for_persist(steps, true)),
              testing::ElementsAre(Row{"tool_call", "read", "x"}, Row{"tool_call", "bash", " \n"}));
}

TEST(RunSteps, SeededFromAStoredRunWithoutSkillStepsAndUncut) {
  std::vector<proto::AgentRunStep> stored(3);
  stored[0].set_type("tool_call");
  stored[0].set_name("load_skill");
  stored[1].set_type("message");
  stored[1].set_content(std::string(70000, 'x'));
  stored[2].set_type("tool_call");
  stored[2].set_name("ask");
  stored[2].set_arguments("{\"q\":1}");
  const Steps steps = steps_from_agent_run(stored);
  ASSERT_EQ(steps.size(), 2u);
  // The limit applies when steps are stored, not when they are read back, so all 70000 bytes come
  // through.
  EXPECT_EQ(steps[0].content().size(), 70000u);
  EXPECT_EQ(steps[1].name(), "ask");
  EXPECT_EQ(steps[1].arguments(), "{\"q\":1}");
}

}  // namespace
}  // namespace tolvo::agent::run_steps
