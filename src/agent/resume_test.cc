/*
 * Tests the path from a paused tool call to the resumed run. Sessions are built in memory from
 * rows whose contents come from the same history writers the code's readers are meant for. The id
 * tests cover the text scan, the backwards walk with its limits, the checkpoint's precedence and
 * the rewriting of a placeholder. The last test takes one session through a fresh turn, a resume
 * with a prompt and a resume without one, in that order.
 */
#include "src/agent/resume.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/agent/checkpoint.h"
#include "src/agent/history/clear_testing.h"
#include "src/agent/history/persisted.h"
#include "src/error_public/markers.h"
#include "src/telemetry/capture.h"

namespace tolvo::agent::resume {
namespace {

using session::MessageRole;

session::SessionMessage row(std::string id, MessageRole role, std::string content) {
  return session::counted_message(std::move(id), role, std::move(content), "", "", "");
}
// The output is empty, as nothing has been answered yet; another `status` makes a result the
// look-up must not report.
std::string placeholder(std::string id, std::string status = "paused") {
  return history::write_tool_result({std::move(id), std::move(status), ""});
}
std::string call(std::string id, std::string name) {
  return history::write_tool_call({std::move(id), std::move(name), nlohmann::json::object()});
}

TEST(PausedIds, FromResultTexts) {
  // The cases build on the constant itself, so they hold whatever its text is. The third has a
  // marker followed by a space, which gives an empty id and sends the search on to the second
  // marker. The fourth reaches the bare marker and ends at a single quote.
  const std::string m(PAUSED_MARKER);
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{\"error\":\"" + m + "tc_1\"}", "tc_1"},
      {m + "tc_1,{x}", "tc_1,{x}"},
      {m + " then " + m + "tc_2 rest", "tc_2"},
      {"waiting paused:tc_3'", "tc_3"},
      {"nothing here", ""},
      {m, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_paused_tool_call_id(c.text), c.want) << c.text;
}

TEST(PausedIds, PlaceholderAtTheEndOfTheHistory) {
  // Each case puts one kind of row after the placeholder: an assistant row and an unreadable
  // result are passed over, while a completed result and a user row end the search.
  struct Case {
    const char* name;
    std::vector<session::SessionMessage> rows;
    std::optional<std::string> want;
  } cases[] = {
      {"paused at the end", {row("1", MessageRole::ToolCall, call("p", "ask")), row("2", MessageRole::ToolResult, placeholder("p")),
                             row("3", MessageRole::Assistant, "waiting")}, "p"},
      {"newer result completed", {row("1", MessageRole::ToolResult, placeholder("p")),
                                  row("2", MessageRole::ToolResult, placeholder("q", "completed"))}, std::nullopt},
      {"user after it", {row("1", MessageRole::ToolResult, placeholder("p")), row("2", MessageRole::User, "hi")},
       std::nullopt},
      {"unreadable rows passed over", {row("1", MessageRole::ToolResult, placeholder("p")),
                                       row("2", MessageRole::ToolResult, "{bad")}, "p"},
  };
  for (const Case& c : cases) {
    session::Session s;
    s.messages = c.rows;
    EXPECT_EQ(paused_tool_call_id(s), c.want) << c.name;
  }
  session::Session far;
  far.messages = {row("0", MessageRole::ToolResult, placeholder("p"))};
  // Eight rows after the placeholder make nine in all, so it lies one entry beyond the look-back
  // and is not found.
  for (int i = 0; i < 8; ++i) far.messages.push_back(row("a", MessageRole::Assistant, "x"));
  EXPECT_EQ(paused_tool_call_id(far), std::nullopt);
}

TEST(PausedIds, ToolNameFromTheCheckpointFirst) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::filesystem::path root = std::filesystem::path(testing::TempDir()) / ("resume-" + std::to_string(::getpid()));
  session::Session s;
  s.session_key = "sess-1";
  s.messages = {row("1", MessageRole::ToolCall, call("p", "run_tool"))};
  // No checkpoint has been written yet, so the name can only come from the tool_call row.
  EXPECT_EQ(paused_tool_name(s, "p", root), "run_tool");
  EXPECT_EQ(paused_tool_name(s, "other", root), std::nullopt);

  checkpoint::PauseCheckpoint cp;
  // The checkpoint is looked up by the session's `session_key`, so the two values have to agree.
  cp.session_id = "sess-1";
  cp.tool_call_id = "p";
  // The kind differs from the row's "run_tool", which shows which of the two sources answered.
  cp.kind = "ask";
  ASSERT_TRUE(checkpoint::write_checkpoint_at(root, cp));
  EXPECT_EQ(paused_tool_name(s, "p", root), "ask");
  std::filesystem::remove_all(root);
}

TEST(PausedIds, CompletingTheOlderPlaceholder) {
  // Static: the pipeline stays installed after the test.
  telemetry::LogCapture lines;
  session::Session s;
  // Two placeholders share one id, to show that only the older is completed and the newer keeps
  // its paused text.
  s.messages = {row("1", MessageRole::ToolResult, placeholder("p")), row("2", MessageRole::ToolResult, placeholder("p"))};
  complete_paused_tool_result(s, "p", "the answer");
  EXPECT_EQ(s.messages[0].content, R"({"tool_call_id":"p","status":"completed","output":"the answer"})");
  EXPECT_EQ(s.messages[0].tokens, session::count_tokens(s.messages[0].content));
  EXPECT_EQ(s.messages[1].content, placeholder("p"));

  const auto before = s.messages;
  complete_paused_tool_result(s, "missing", "x");
  EXPECT_EQ(s.messages[1].content, before[1].content);
  // One line in all: the call that found its row logs nothing, and the one for "missing" logs the
  // warning.
  EXPECT_EQ(lines.grep("no matching tool_result row").size(), 1u);
}

TEST(RunHistoryAndPrompt, FreshTurnAndResume) {
  session::Session s;
  s.person_placeholders = {{"u1", "<P1>"}};
  s.messages = {row("m1", MessageRole::User, "earlier"), row("m2", MessageRole::Assistant, "ok"),
                row("m3", MessageRole::User, "now")};
  // A transcript is set beforehand so that the check after the first run can see it dropped.
  s.set_model_transcript({llm::Message::user("stale")});
  Turn turn{&s, "sess", "m3", "u1", "t", "now <<file:a.png>>"};

  auto fresh = run_history_and_prompt(turn, {}, {}, std::nullopt, std::nullopt, {}, true, history::test_clearable);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(s.model_transcript.has_value());
  ASSERT_EQ(fresh->history.size(), 2u);  // m3 is the prompt, not history
  // The prompt carries the sender's id, placeholder and time before the content, and the file
  // reference stays in the text.
  EXPECT_EQ(llm::joined_text(fresh->prompt), "@u1 (<P1>) [t]: now <<file:a.png>>");

  ResumeDecision resume{true, "approved", "ask"};
  auto resumed = run_history_and_prompt(turn, resume, {}, std::nullopt, std::filesystem::path("/nonexistent"), {}, true,
                                        history::test_clearable);
  ASSERT_TRUE(resumed);
  // The same three rows now all count, m3 included, because a resume excludes nothing.
  EXPECT_EQ(resumed->history.size(), 3u);
  // The turn's content names an image and `vision` is on, yet the prompt is the single text part
  // of the continuation.
  ASSERT_EQ(resumed->prompt.parts.size(), 1u);
  EXPECT_EQ(llm::joined_text(resumed->prompt), "approved");

  resume.continuation_prompt.reset();
  EXPECT_FALSE(run_history_and_prompt(turn, resume, {}, std::nullopt, std::nullopt, {}, false, history::test_clearable));
}

}  // namespace
}  // namespace tolvo::agent::resume
