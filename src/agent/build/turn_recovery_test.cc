/*
 * Drives the hooks in two ways. The fixture tests start a real agent run against a scripted proxy,
 * push the model's replies in the order they are to be served, and then check the run's items and
 * the requests the proxy received. The plain tests call a hook method or is_blank_reply directly
 * with hand-made input. Replies must be queued before run(), which blocks until the run has ended.
 */
#include "src/agent/build/turn_recovery.h"

#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lib/http/client.h"
#include "lib/llm/agent.h"
#include "src/agent/build/build_limits.h"
#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"
#include "tests/support/run_awaitable.h"

namespace tolvo::agent::build::turn_recovery {
namespace {

namespace asio = boost::asio;
namespace fake = fake_llm;
using nlohmann::json;

// Answers "ok" to every call and keeps the arguments. The loop runs on several threads, so calls
// is written under a lock; tests read it only after run() has joined those threads.
class RecordingTool : public llm::Tool {
 public:
  explicit RecordingTool(std::string name) : name_(std::move(name)) {}
  llm::ToolDefinition definition() const override { return {name_, "test tool", json{{"type", "object"}}}; }
  asio::awaitable<llm::ToolOutput> call(const llm::ToolContext&, std::string arguments) override {
    std::lock_guard lock(mu_);
    calls.push_back(arguments);
    co_return llm::ToolOutput::text("ok");
  }
  std::vector<std::string> calls;

 private:
  std::mutex mu_;
  std::string name_;
};

// A reply that streams only reasoning.
fake::ScriptedResponse reasoning_only() {
  // One delta with reasoning_content, an empty one with the stop reason, then the end marker: no
  // text, so is_blank_reply sees a blank reply.
  fake::ScriptedResponse r;
  r.writes.push_back(fake::sse(fake::chunk({{"role", "assistant"}, {"reasoning_content", "hmm"}})));
  r.writes.push_back(fake::sse(fake::chunk(json::object(), "stop")));
  r.writes.push_back(fake::sse_done());
  return r;
}

// A fresh proxy, client and agent per test. Tests may change agent up to run(), which takes a copy
// of it.
class TurnHooksOnTheLoop : public ::testing::Test {
 protected:
  TurnHooksOnTheLoop() {
    http_ = *http::Client::create(io_.get_executor(), {});
    agent.client = std::make_shared<llm::Client>(http_, proxy.base_url(), "k");
    agent.model = "m";
    agent.preamble = "sys";
    agent.tools = {read, todo};
  }

  // The hooks as an agent build pushes them, for a turn limit of `n`.
  void use_limit(uint64_t n) {
    build::TurnLimits limits = build::turn_limits(n);
    agent.max_turns = limits.max_turns;
    agent.hooks = {std::make_shared<TurnRecoveryHook>(), std::make_shared<FinalTurnHook>(limits.final_turn)};
  }

  std::vector<llm::RunItem> run() {
    auto shared = std::make_shared<const llm::Agent>(agent);
    // task must stay alive until the coroutine ends, because its captures live in the lambda
    // object; the joins below see to that.
    auto task = [&, shared]() -> asio::awaitable<std::vector<llm::RunItem>> {
      auto r = llm::AgentRun::start(io_.get_executor(), shared, llm::Message::user("go"), {});
      std::vector<llm::RunItem> items;
      while (auto item = co_await r->next()) items.push_back(std::move(*item));
      co_return items;
    };
    // io_ stops once it runs out of work, and a second run() in one test would do nothing without
    // this.
    io_.restart();
    // Queued before the threads start; a thread calling io_.run() on an idle context would return
    // at once.
    auto f = asio::co_spawn(io_, task(), asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io_.run(); });
    for (auto& t : threads) t.join();
    return f.get();
  }

  json sent(size_t i) const { return proxy.requests().at(i).json(); }

 private:
  // First, so it goes last: the agent's client cancels its timers on it.
  asio::io_context io_;

 protected:
  fake::FakeLlmProxy proxy;
  llm::Agent agent;
  std::shared_ptr<RecordingTool> read = std::make_shared<RecordingTool>("read");
  std::shared_ptr<RecordingTool> todo = std::make_shared<RecordingTool>("todo");

 private:
  std::shared_ptr<http::Client> http_;
};

// Only the last item counts: a run that ended in an error gives nullptr.
const llm::FinalResponse* final_of(const std::vector<llm::RunItem>& items) {
  return items.empty() ? nullptr : std::get_if<llm::FinalResponse>(&items.back());
}

// Each string becomes a part of its own, and one visible character in any of them is enough. The
// row of 100000 spaces puts that character at the very end.
TEST(BlankReply, OnlyWhiteSpaceTextIsBlank) {
  const struct {
    std::vector<std::string> texts;
    bool blank;
  } cases[] = {
      {{}, true},
      {{"", " \t\r\n"}, true},
      {{"\u3000\u0085\u00a0\u2028"}, true},  // Unicode white space
      {{" ", "\u200b"}, false},                // a format character is not white space
      {{std::string(100000, ' ') + "x"}, false},
      {{"  \xff"}, false},                      // ill-formed bytes
      {{" \xe3\x80"}, false},                  // a character cut short
      {{"\xef\xbf\xbd"}, false},              // U+FFFD itself
  };
  for (const auto& c : cases) {
    llm::Message reply;
    for (const std::string& t : c.texts) reply.parts.push_back(llm::TextPart{t});
    EXPECT_EQ(is_blank_reply(reply), c.blank) << (c.texts.empty() ? "" : c.texts.back().substr(0, 20));
  }
}

// The count goes to 1 for " \n", 2 for reasoning alone, 3 for the empty stream and 4 for "\t",
// which stands. With the tool turn that makes five requests and three rejections.
TEST_F(TurnHooksOnTheLoop, ThreeBlankRepliesOfARunAreRetriedTheFourthIsAccepted) {
  use_limit(100);
  proxy.push(fake::text_stream({" \n"}));
  proxy.push(fake::tool_call_stream({{"c1", "read", "{}"}}));  // a good turn does not reset the count
  proxy.push(reasoning_only());
  proxy.push(fake::text_stream({}));
  proxy.push(fake::text_stream({"\t"}));
  auto items = run();
  ASSERT_NE(final_of(items), nullptr);
  EXPECT_EQ(final_of(items)->output(), "\t");
  EXPECT_EQ(proxy.requests().size(), 5u);
  size_t rejected = 0;
  for (const auto& i : items) rejected += std::holds_alternative<llm::TurnRejected>(i);
  EXPECT_EQ(rejected, 3u);
}

// The checklist has two pending steps, so "all done" is sent back with both named and trimmed, and
// "really done" passes although the checklist was never updated.
TEST_F(TurnHooksOnTheLoop, UnstartedChecklistSendsTheAnswerBackOnce) {
  use_limit(100);
  const std::string checklist =
      R"({"todos":[{"content":" write tests ","status":"pending"},{"content":"ship","status":"pending"},)"
      R"({"content":"read","status":"completed"}]})";
  proxy.push(fake::tool_call_stream({{"c1", "todo", checklist}}));
  proxy.push(fake::text_stream({"all done"}));
  proxy.push(fake::text_stream({"really done"}));
  auto items = run();
  ASSERT_NE(final_of(items), nullptr);
  EXPECT_EQ(final_of(items)->output(), "really done");
  ASSERT_EQ(proxy.requests().size(), 3u);
  EXPECT_EQ(todo->calls, std::vector<std::string>{checklist});
  json third = sent(2)["messages"];
  // The answer held back from the user stays in the model's history, just before the send-back
  // message.
  EXPECT_EQ(third[third.size() - 2], json({{"role", "assistant"}, {"content", "all done"}}));
  EXPECT_EQ(third.back(), json({{"role", "user"}, {"content", checklist_send_back_text({"write tests", "ship"})}}));
  EXPECT_NE(third.back()["content"].get<std::string>().find("not started: write tests; ship. If the task"),
            std::string::npos);
}

// A step in progress is not an unstarted one, so two requests are enough.
TEST_F(TurnHooksOnTheLoop, ChecklistWithNothingPendingIsAccepted) {
  use_limit(100);
  proxy.push(fake::tool_call_stream(
      {{"c1", "todo", R"({"todos":[{"content":"a","status":"in_progress"}]})"}}));
  proxy.push(fake::text_stream({"done"}));
  auto items = run();
  ASSERT_NE(final_of(items), nullptr);
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST_F(TurnHooksOnTheLoop, MisspelledToolIsRepairedAndAnUnknownOneAnswered) {
  use_limit(100);
  agent.tools = {read, std::make_shared<RecordingTool>("write")};
  proxy.push(fake::tool_call_stream({{"c1", "Read", R"({"p":1})"}, {"c2", "grep", "{}"}}));
  proxy.push(fake::text_stream({"done"}));
  auto items = run();
  ASSERT_NE(final_of(items), nullptr);
  EXPECT_EQ(read->calls, std::vector<std::string>{R"({"p":1})"});
  json second = sent(1)["messages"];
  EXPECT_EQ(second.back()["content"], "There is no tool named `grep` in this run. Available tools: read, write.");
}

// N = 2: four requests at most, the third already the status report. The
// retried blank first reply counts as a turn.
TEST_F(TurnHooksOnTheLoop, FinalTurnsAreStatusReportsAndTheRetryCounts) {
  use_limit(2);
  proxy.push(fake::text_stream({""}));
  // Every later reply calls a tool, even the ones to a status request, so the run can end only by
  // running out of turns.
  proxy.set_default(fake::tool_call_stream({{"c", "read", "{}"}}));
  auto items = run();
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(std::holds_alternative<llm::RunError>(items.back()));
  ASSERT_EQ(proxy.requests().size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    json req = sent(i);
    bool report = i >= 2;
    EXPECT_EQ(req["tool_choice"] == "none", report) << i;
    EXPECT_EQ(req["messages"].back() == json({{"role", "user"}, {"content", kStepLimitMessage}}), report) << i;
  }
  EXPECT_FALSE(sent(3)["tools"].empty());  // only the choice changes
}

// Limits 0 and 1 allow 2 and 3 requests, and none of them may carry the tool choice "none".
TEST_F(TurnHooksOnTheLoop, BelowTwoTheStatusReportNeverComes) {
  for (uint64_t n : {0u, 1u}) {
    proxy.set_default(fake::tool_call_stream({{"c", "read", "{}"}}));
    use_limit(n);
    // The proxy keeps the requests of the first pass, so the second counts from here.
    size_t before = proxy.requests().size();
    auto items = run();
    ASSERT_EQ(proxy.requests().size() - before, n + 2);
    for (size_t i = before; i < proxy.requests().size(); ++i) EXPECT_NE(sent(i)["tool_choice"], "none") << n;
  }
}

struct InvalidCase {
  const char* name;
  llm::InvalidReason reason;
  const char* outcome;  // "repair:X", "answer:TEXT" or "none"
};

TEST(TurnRecoveryHook, InvalidToolCallAnswers) {
  const std::vector<std::string> available = {"read", "write", "Read_Me"};
  // The two-part literals keep the d from being read as part of the hex escape. That name is five
  // bytes long against four in "read", so it gets an answer, as does the mere prefix "rea".
  const InvalidCase cases[] = {
      {"READ", llm::InvalidReason::kNoSuchTool, "repair:read"},
      {"read_me", llm::InvalidReason::kNotAllowed, "repair:Read_Me"},
      {"re\xc3\xa4" "d", llm::InvalidReason::kNoSuchTool,
       "answer:There is no tool named `re\xc3\xa4" "d` in this run. Available tools: read, write, Read_Me."},
      {"rea", llm::InvalidReason::kNoSuchTool,
       "answer:There is no tool named `rea` in this run. Available tools: read, write, Read_Me."},
      {"Read", llm::InvalidReason::kMalformedArguments, "none"},
  };
  TurnRecoveryHook hook;
  llm::ScratchStore scratch;
  llm::RunContext ctx{1, &scratch};
  for (const InvalidCase& c : cases) {
    llm::InvalidToolCall call{c.name, c.reason, "", &available};
    llm::InvalidAnswer got = test_support::run_awaitable(hook.on_invalid_tool_call(ctx, call));
    std::string seen = "none";
    if (auto* r = std::get_if<llm::RepairTo>(&got)) seen = "repair:" + r->name;
    if (auto* a = std::get_if<llm::AnswerWith>(&got)) seen = "answer:" + a->text;
    EXPECT_EQ(seen, c.outcome) << c.name;
  }
}

// A call that cannot be parsed, or whose name differs in case, leaves "a" in place. Valid JSON of
// the wrong shape does count and replaces it with an empty list.
TEST(TurnRecoveryHook, ChecklistRecordingKeepsTheLastParsableCall) {
  TurnRecoveryHook hook;
  llm::ScratchStore scratch;
  llm::RunContext ctx{1, &scratch};
  auto dispatch = [&](const char* name, const char* args) {
    llm::Effect effect = llm::ToolCallEffect{"c", name, args};
    test_support::run_awaitable(hook.on_dispatch(ctx, effect, 1));
  };
  dispatch("todo", R"({"todos":[{"content":"a","status":"pending"}]})");
  dispatch("todo", "{not json");
  dispatch("Todo", R"({"todos":[]})");
  ASSERT_TRUE(scratch.get<PendingTodos>().has_value());
  EXPECT_EQ(scratch.get<PendingTodos>()->items, std::vector<std::string>{"a"});
  dispatch("todo", R"({"items":"wrong shape"})");
  EXPECT_TRUE(scratch.get<PendingTodos>()->items.empty());
}

}  // namespace
}  // namespace tolvo::agent::build::turn_recovery
