/*
 * Tests the cut position, the prompt text and the checklist note as plain function calls, then the
 * model call against a fake proxy. In the Summary fixture a test first queues a scripted answer
 * with push, then run drives generate_summary to its end on the fixture's io_context. After that
 * the test checks the returned text or error, and where needed the request the proxy recorded or
 * the disconnect it saw.
 */
#include "src/agent/compaction.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "src/agent/history/persisted.h"
#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"

namespace tolvo::agent::compaction {
namespace {

namespace asio = boost::asio;
namespace fake = fake_llm;
using session::MessageRole;
using session::SessionMessage;

SessionMessage entry(MessageRole role, std::string content, uint64_t tokens = 0) {
  SessionMessage m;
  m.role = role;
  m.content = std::move(content);
  m.tokens = tokens;
  return m;
}

// `statuses` is the complete arguments object as JSON text, not a bare list of states; text that
// is not JSON throws here. Writing it with write_tool_call gives the stored form that
// open_checklist_note reads back.
std::string todo_call(const std::string& statuses) {
  return agent::history::write_tool_call({"t", "todo", nlohmann::json::parse(statuses)});
}

TEST(PickBoundary, LastTurnAgainstTheBudget) {
  const std::vector<SessionMessage> none;
  EXPECT_EQ(pick_boundary(none, 100000), std::nullopt);
  struct Case {
    const char* name;
    std::vector<SessionMessage> history;
    uint64_t budget;
    // The index expected from pick_boundary. In the 19,999 case the last turn is 19,000 + 999,
    // just below 20 % of 100,000, so the cut falls before index 1 and gives 0. The 5 tokens of the
    // first entry lie before that turn and do not count. One token more gives the last index, 2.
    size_t want;
  } cases[] = {
      {"no user entry", {entry(MessageRole::Assistant, "a", 1), entry(MessageRole::System, "s", 1)}, 100000, 1},
      {"only user entry first", {entry(MessageRole::User, "u", 1), entry(MessageRole::Assistant, "a", 1)}, 100000, 1},
      {"turn of 19,999", {entry(MessageRole::User, "u", 5), entry(MessageRole::User, "u", 19000),
                          entry(MessageRole::Assistant, "a", 999)}, 100000, 0},
      {"turn of 20,000", {entry(MessageRole::User, "u", 5), entry(MessageRole::User, "u", 19000),
                          entry(MessageRole::Assistant, "a", 1000)}, 100000, 2},
      {"budget 0", {entry(MessageRole::User, "u", 5), entry(MessageRole::User, "u", 0)}, 0, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_boundary(c.history, c.budget), c.want) << c.name;
}

TEST(CompactionPrompt, MatchesTheGoldenFile) {
  // The system entry, the skill entry and the unreadable tool call must leave no line in the
  // prompt. The 5000 characters exceed kToolTextLimit, so the golden text holds the shortened
  // form, and the blanks after "Done." exercise the trimming at the end.
  const std::vector<SessionMessage> entries{
      entry(MessageRole::System, "hidden"),
      entry(MessageRole::User, "Fix the build"),
      entry(MessageRole::Skill, "deploy"),
      entry(MessageRole::ToolCall, agent::history::write_tool_call({"c1", "read", {{"path", "CMakeLists.txt"}}})),
      entry(MessageRole::ToolResult, agent::history::write_tool_result({"c1", "completed", std::string(5000, 'x')})),
      entry(MessageRole::ToolCall, "not json"),
      entry(MessageRole::Assistant, "Done.  \n\n"),
  };
  // Binary mode keeps the bytes as stored, without newline translation. If the file cannot be
  // opened, `golden` stays empty and the comparison fails.
  std::ifstream in(std::string(TOLVO_SOURCE_DIR) + "/src/runner/testdata/compaction_prompt.txt", std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(build_compaction_prompt("", "", entries), golden.str());
}

TEST(CompactionPrompt, BlankTranscriptAndGivenTexts) {
  // Both roles are skipped, so there are entries but the transcript is blank and reads "(no
  // messages)".
  const std::vector<SessionMessage> entries{entry(MessageRole::System, "s"), entry(MessageRole::Skill, "k")};
  const std::string prompt = build_compaction_prompt("old summary", "be short", entries);
  EXPECT_THAT(prompt, testing::HasSubstr("Previous summary (for iterative context):\nold summary\n"));
  EXPECT_THAT(prompt, testing::HasSubstr("Additional instructions: be short\n"));
  EXPECT_THAT(prompt, testing::HasSubstr("---\n(no messages)\n---"));
}

TEST(OpenChecklistNote, OnlyTheLastTodoCallCounts) {
  const std::string open = R"({"todos":[{"content":"a","status":"completed"},{"content":"b","status":"pending"}]})";
  const std::string done = R"({"todos":[{"content":"a","status":"completed"}]})";
  // Searching from the end, the broken call is passed over and the open list is found before the
  // finished one.
  const std::vector<SessionMessage> last_open{entry(MessageRole::ToolCall, todo_call(done)),
                                              entry(MessageRole::ToolCall, todo_call(open)),
                                              entry(MessageRole::ToolCall, "{broken")};
  EXPECT_EQ(open_checklist_note(last_open),
            "\n\nChecklist when this summary was written ([x] done, [~] in progress, [ ] not started):\n"
            "- [x] a\n- [ ] b");
  // The same two lists in the other order: the newest has nothing open, so there is no note
  // although "b" is pending in the older one.
  const std::vector<SessionMessage> last_done{entry(MessageRole::ToolCall, todo_call(open)),
                                              entry(MessageRole::ToolCall, todo_call(done))};
  EXPECT_EQ(open_checklist_note(last_done), std::nullopt);
}

class Summary : public testing::Test {
 protected:
  // http_ is built from the executor of io_, so io_ must stay declared before it.
  Summary() : http_(*http::Client::create(io_.get_executor(), {})) {}

  Result<std::string> run(std::vector<SessionMessage> entries, std::chrono::milliseconds limit = kSummaryTimeLimit) {
    // `model` and `entries` live in this frame; the coroutine refers to both, and they outlast it
    // because io_.run returns only when the work is done.
    SummaryModel model{llm::Client(http_, proxy_.base_url(), "sk"), "summary-model"};
    auto f = asio::co_spawn(io_, generate_summary(model, "prev", entries, limit), asio::use_future);
    io_.run();
    // A context that has run out of work stays stopped, and the next run in the same test would
    // return at once without this.
    io_.restart();
    return f.get();
  }
  static fake::ScriptedResponse answer(const std::string& text) {
    // The extra pair of braces after "choices" makes it an array holding one object.
    return fake::json_response(200, {{"choices", {{{"finish_reason", "stop"},
                                                   {"message", {{"role", "assistant"}, {"content", text}}}}}}});
  }

  fake::FakeLlmProxy proxy_;
  asio::io_context io_;
  std::shared_ptr<http::Client> http_;
};

TEST_F(Summary, OneCallWithTheLimitAndTheChecklistNote) {
  // The blanks around the answer must go, so that the note's own two newlines follow "ship."
  // directly.
  proxy_.push(answer("  Goal: ship.\n"));
  const std::string open = R"({"todos":[{"content":"ship","status":"in_progress"}]})";
  auto got = run({entry(MessageRole::User, "go"), entry(MessageRole::ToolCall, todo_call(open))});
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(*got, "Goal: ship.\n\nChecklist when this summary was written ([x] done, [~] in progress, [ ] not "
                  "started):\n- [~] ship");
  const auto body = proxy_.requests().at(0).json();
  // The limit set by kSummaryMaxTokens, as it appears on the wire.
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["model"], "summary-model");
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_THAT(body["messages"][0]["content"].get<std::string>(), testing::HasSubstr("prev\n"));
}

TEST_F(Summary, Failures) {
  proxy_.push(answer(" \n\t"));
  // Without entries a prompt is still sent; the answer is pure whitespace, which counts as empty
  // after trimming.
  EXPECT_EQ(run({}).error().message(), "LLM returned an empty summary");

  proxy_.push(fake::json_response(500, {{"error", {{"message", "boom"}}}}));
  EXPECT_THAT(run({}).error().message(), testing::StartsWith("compaction completion call failed: "));

  fake::ScriptedResponse stall = answer("late");
  // The response stalls from the start, so the 100 ms limit ends the call, and 100 ms reads "0.1"
  // in the message.
  stall.stall_after = 0;
  proxy_.push(stall);
  EXPECT_EQ(run({}, std::chrono::milliseconds(100)).error().message(),
            "compaction completion call timed out after 0.1s");
  // The time-out must also drop the connection; otherwise the request would go on after the caller
  // has its error.
  EXPECT_TRUE(proxy_.wait_stalled_disconnects(1, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tolvo::agent::compaction
