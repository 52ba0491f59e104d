/*
 * Checks how the older part of a run's messages is cut, summarized and replaced. The transcript,
 * checklist and replacement tests call pure functions on literal messages. The summarize tests
 * queue an answer on a fake LLM proxy, drive the coroutine to its end on an io_context, then look
 * at the returned summary and at the prompt the proxy recorded. Message positions count from zero
 * and include a leading system message, and `covered` follows the same count.
 */
#include "src/agent/mid_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"

namespace tolvo::agent::mid_run {
namespace {

namespace asio = boost::asio;
namespace fake = fake_llm;
using llm::Message;
using llm::Role;

Message call(std::string id, std::string name, std::string args) {
  return {Role::kAssistant, {llm::ToolCall{std::move(id), std::move(name), std::move(args)}}};
}
// A tool result travels in a message of the user role, so the search for a cut has to go by the
// part type: the role alone does not tell a result from the user's own words.
Message result(std::string id, std::string text) {
  return {Role::kUser, {llm::ToolResultPart{std::move(id), {llm::TextPart{std::move(text)}}, "read"}}};
}
std::string first_text(const Message& m) { return std::get<llm::TextPart>(m.parts.at(0)).text; }

TEST(MidRunApply, ReplacesTheCoveredMessages) {
  const std::vector<Message> with_system{Message::system("sys"), Message::user("a"), Message::assistant("b"),
                                         Message::user("c")};
  // `covered` counts the system message too: 2 spans positions 0 and 1, but the system message
  // stays, so only "a" gives way to the summary and the size remains 4.
  const auto out = apply(with_system, {"S", 2, false});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].role, Role::kSystem);
  EXPECT_EQ(first_text(out[1]), std::string(kSummaryHead) + "S");
  EXPECT_EQ(first_text(out[2]), "b");
  EXPECT_EQ(first_text(out[3]), "c");

  // The size tells a refusal from a replacement: covered 1 would add a summary that replaces
  // nothing (5 messages), covered 3 with the empty text would leave 3, and covered 5 reaches past
  // the 4 messages.
  for (const MidRunSummary& unfit : {MidRunSummary{"S", 1, false}, MidRunSummary{"", 3, false},
                                     MidRunSummary{"S", 5, false}}) {
    EXPECT_EQ(apply(with_system, unfit).size(), 4u) << unfit.covered;
  }
  EXPECT_EQ(apply({Message::user("a"), Message::user("b")}, {"S", 1, false}).size(), 2u);
}

TEST(MidRunTranscript, LinesAndCuts) {
  // The wrapper around the x's adds 8 characters to the 4992, which gives the 5000 that the
  // truncation marker reports.
  const std::string args = "{\"q\":\"" + std::string(4992, 'x') + "\"}";
  ASSERT_EQ(args.size(), 5000u);
  const std::vector<Message> messages{
      Message::system("hidden"),
      {Role::kUser, {llm::TextPart{"hi"}, llm::ImagePart{"image/png", "AAAA"}}},
      {Role::kAssistant, {llm::ReasoningPart{"think", 0, {}}, llm::TextPart{"ok"}}},
      call("c1", "grep", args),
      {Role::kUser, {llm::ToolResultPart{"c1", {llm::TextPart{"found"}, llm::ImagePart{}}, "grep"}}},
  };
  // The system message and the reasoning part leave no line. An image reads [attachment] in a user
  // message but [image] inside a tool result.
  EXPECT_EQ(transcript(messages),
            "user: hi\nuser: [attachment]\nassistant: ok\ntool_call: grep(" + args.substr(0, 2000) +
                "\n…[tool result truncated 5000 → 2000 chars; re-run the tool for the rest])\n"
                "tool_result: found\n[image]\n");
}

TEST(MidRunChecklist, OnlyTheNewestTodoBeforeTheCut) {
  const std::string open = R"({"todos":[{"content":"a","status":"pending"}]})";
  const std::string done = R"({"todos":[{"content":"a","status":"completed"}]})";
  const std::vector<Message> messages{Message::user("go"), call("t1", "todo", open), result("t1", "ok"),
                                      call("t2", "todo", done), result("t2", "ok")};
  EXPECT_EQ(open_checklist_before(messages, 5), std::nullopt);  // the newest left nothing open
  EXPECT_EQ(open_checklist_before(messages, 3), std::nullopt);  // the newest lies after the cut
  EXPECT_EQ(open_checklist_before(std::span(messages).first(3), 3), "- [ ] a");
}

class MidRunSummarize : public testing::Test {
 protected:
  // The client needs the executor of io_, so io_ must stay declared before http_.
  MidRunSummarize() : http_(*http::Client::create(io_.get_executor(), {})) {}

  Result<std::optional<MidRunSummary>> run(const std::vector<Message>& messages, uint64_t window,
                                           std::optional<MidRunSummary> existing = std::nullopt) {
    agent::compaction::SummaryModel model{llm::Client(http_, proxy_.base_url(), "sk"), "m"};
    // The coroutine gets a view of `messages` and a reference to `model`; both stay valid because
    // io_.run() drives it to its end before this function returns.
    auto f = asio::co_spawn(io_, summarize(messages, existing, model, window), asio::use_future);
    io_.run();
    // run() leaves the io_context stopped when its work runs out. Without restart() a second call
    // in one test would return at once and f.get() would block.
    io_.restart();
    return f.get();
  }
  void answer(const std::string& text) {
    proxy_.push(fake::json_response(
        200, {{"choices", {{{"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", text}}}}}}}));
  }
  std::string prompt(size_t i) const {
    return proxy_.requests().at(i).json()["messages"][0]["content"].get<std::string>();
  }

  fake::FakeLlmProxy proxy_;
  asio::io_context io_;
  std::shared_ptr<http::Client> http_;
};

TEST_F(MidRunSummarize, CutKeepsAboutAFifthAndNeverStartsOnAResultOrSystem) {
  const std::string big(4000, 'w');
  const std::string open = R"({"todos":[{"content":"ship","status":"in_progress"}]})";
  const std::vector<Message> messages{
      Message::system("sys"), Message::user("task"), call("t1", "todo", open), result("t1", "ok"),
      Message::assistant("step one"), call("c2", "read", "{}"), result("c2", "x " + big),
      Message::system("late note"), result("c2", "again"),
  };
  // Window 100: a fifth is 20 tokens, so the newest candidate (the call at 5) is the cut.
  answer(" Summary text ");
  auto got = run(messages, 100);
  ASSERT_TRUE(got) << got.error().chain();
  ASSERT_TRUE(got->has_value());
  // From the end, 8 and 6 are results and 7 is a system message, so 5 is the first place a cut may
  // fall.
  EXPECT_EQ((*got)->covered, 5u);
  EXPECT_FALSE((*got)->stopped);
  EXPECT_EQ((*got)->text, "Summary text\n\nChecklist when this summary was written ([x] done, [~] in progress, "
                          "[ ] not started):\n- [~] ship");
  EXPECT_THAT(prompt(0), testing::HasSubstr("Additional instructions: " + std::string(kInstructions)));
  EXPECT_THAT(prompt(0), testing::HasSubstr("---\nuser: task\ntool_call: todo("));
  EXPECT_THAT(prompt(0), testing::HasSubstr("assistant: step one\n---"));
  EXPECT_THAT(prompt(0), testing::HasSubstr("(for iterative context):\n(none)\n"));

  // A large window keeps walking back to the oldest candidate after the start.
  answer("wide");
  auto wide = run(messages, 1000000);
  ASSERT_TRUE(wide && wide->has_value());
  // The kept part never reaches a fifth of the window, so the walk goes on to 2. Position 1 is the
  // start, and a cut there would leave nothing to summarize.
  EXPECT_EQ((*wide)->covered, 2u);
  EXPECT_EQ((*wide)->text, "wide");  // the todo call at the cut adds no checklist
}

TEST_F(MidRunSummarize, NothingToCutAndFailures) {
  const std::vector<Message> only_results{Message::system("sys"), Message::user("task"), result("c", "r"),
                                          Message::system("s2")};
  // After the start at 1 come only a result and a system message, so there is no cut and the model
  // is not asked.
  auto none = run(only_results, 100);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(proxy_.requests().empty());

  answer("  ");
  const std::vector<Message> messages{Message::user("a"), Message::assistant("b"), Message::user("c")};
  // An answer that is blank once trimmed is an error, not a summary. The existing summary still
  // went into the prompt as context.
  auto failed = run(messages, 100, MidRunSummary{"older", 1, false});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "LLM returned an empty summary");
  EXPECT_THAT(prompt(0), testing::HasSubstr("(for iterative context):\nolder\n"));
}

}  // namespace
}  // namespace tolvo::agent::mid_run
