/*
 * Drives AgentRun end to end against a scripted fake proxy. A test queues the proxy's replies,
 * puts tools and hooks into the fixture's agent, drains items from next() until it comes back
 * empty, then compares the items, the requests the proxy received and the shared hook log. The
 * replies must be queued before the run starts, since the io_context is run until it has no work
 * left. Most runs use several io threads, so what tools and hooks write during a run is atomic or
 * under a mutex, and the tests read it plainly once those threads are joined.
 */
#include "lib/llm/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"

namespace tolvo::llm {
namespace {

namespace asio = boost::asio;
namespace fake = fake_llm;
using nlohmann::json;

// More than one thread lets tool calls of a round overlap for real, which MeetTool depends on and
// which exposes unguarded state in tools and hooks.
constexpr int kThreads = 4;

// A tool that records its calls and answers with a fixed text or a function of the arguments.
class RecordingTool : public Tool {
 public:
  RecordingTool(std::string name, std::function<ToolOutput(const std::string&)> body)
      : name_(std::move(name)), body_(std::move(body)) {}
  ToolDefinition definition() const override { return {name_, "test tool", json{{"type", "object"}}}; }
  // The call is recorded before the body runs, so a body that throws still leaves its arguments in
  // `calls`. The lock ends with the inner block and is not held while the body runs.
  asio::awaitable<ToolOutput> call(const ToolContext&, std::string arguments) override {
    {
      std::lock_guard lock(mu);
      calls.push_back(arguments);
    }
    co_return body_(arguments);
  }
  // Public so that a test can take it, though the tests here read `calls` without it because
  // run_io() has joined the threads by then.
  std::mutex mu;
  std::vector<std::string> calls;

 private:
  std::string name_;
  std::function<ToolOutput(const std::string&)> body_;
};

// The text is captured by value, since the returned function is called long after the argument of
// answer() is gone.
std::function<ToolOutput(const std::string&)> answer(std::string text) {
  return [text](const std::string&) { return ToolOutput::text(text); };
}

// Each call waits until a second call has started: calls finish only when two run at once.
class MeetTool : public Tool {
 public:
  ToolDefinition definition() const override { return {"meet", "test tool", json{{"type", "object"}}}; }
  asio::awaitable<ToolOutput> call(const ToolContext&, std::string arguments) override {
    // Counted before the first suspension, so a call that has started is visible to the other one
    // at once.
    arrived.fetch_add(1);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The wait is bounded at 2000 sleeps of 1 ms, so calls run one after the other fail instead of
    // hanging. In that case the first call gives up with `arrived` at 1 and reports "ran alone",
    // while the second finds 2 and succeeds; the test therefore has to check both results.
    for (int i = 0; i < 2000 && arrived.load() < 2; ++i) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Testing for exactly 2 also turns a third call into an error, so a call run twice does not go
    // unnoticed.
    if (arrived.load() != 2) co_return ToolOutput::error("ran alone");
    co_return ToolOutput::text("met " + arguments);
  }
  std::atomic<int> arrived = 0;
};

// A hook that writes what it sees into a shared log and answers from its callbacks.
class ScriptedHook : public Hook {
 public:
  // `kinds` is a bit mask of the k...Kind values and becomes the answer of observes(). The log and
  // its mutex are borrowed and have to outlive the calls to the hook; the fixture owns both.
  ScriptedHook(std::string name, uint32_t kinds, std::vector<std::string>* log, std::mutex* mu)
      : name_(std::move(name)), kinds_(kinds), log_(log), mu_(mu) {}
  uint32_t observes() const override { return kinds_; }
  asio::awaitable<void> on_run_start(const RunContext&) override {
    note("run start");
    co_return;
  }
  asio::awaitable<void> on_run_settled(const RunContext&) override {
    note("run settled");
    co_return;
  }
  // Logs the effect as this hook receives it, after the changes of the hooks before it, and then
  // asks the test's callback. Without a callback the answer is Continue, so a hook can be a pure
  // observer. An effect that is not a model request has to be a tool call, or std::get throws.
  asio::awaitable<DispatchAnswer> on_dispatch(const RunContext& ctx, const Effect& e, EffectId id) override {
    if (const auto* m = std::get_if<ModelRequestEffect>(&e)) {
      // joined_text() gives nothing for a message of tool results, which is why the log of a
      // second turn can end in a bare "last=".
      note("dispatch model turn " + std::to_string(ctx.turn) + " last=" +
           joined_text(m->request.messages.back()));
      // Kept so that on_outcome() can check that the outcome carries the id of the dispatch it
      // belongs to. One slot is enough while a run has one model request at a time.
      last_model_effect = id;
      if (on_model) co_return on_model(m->request);
    } else {
      const auto& t = std::get<ToolCallEffect>(e);
      note("dispatch tool " + t.name + " " + t.arguments);
      if (on_tool) co_return on_tool(t);
    }
    co_return Continue{};
  }
  asio::awaitable<OutcomeAnswer> on_outcome(const RunContext&, const Effect& e, EffectId id,
                                            const Outcome& o) override {
    if (std::holds_alternative<ModelRequestEffect>(e)) {
      EXPECT_EQ(id, last_model_effect);
      // A model outcome is logged just when it failed, so successful turns add no line here and
      // the expected logs can leave them out.
      if (const auto* f = std::get_if<FailedOutcome>(&o)) note("model failed " + f->text);
      co_return Continue{};
    }
    const auto& out = std::get<ToolOutcome>(o);
    note("outcome tool " + std::get<TextPart>(out.output->content.at(0)).text);
    // The line above logs the output before this hook replaces it; the next hook in the list is
    // shown the replacement.
    if (replace_output) co_return ReplaceOutput{*replace_output};
    co_return Continue{};
  }
  asio::awaitable<InvalidAnswer> on_invalid_tool_call(const RunContext&, const InvalidToolCall& call) override {
    note("invalid " + call.name + " " + std::string(to_string(call.reason)));
    if (on_invalid) co_return on_invalid(call);
    // NoOpinion leaves the call to the run itself, which then answers malformed arguments with its
    // own parse error, as InvalidToolCalls checks.
    co_return NoOpinion{};
  }
  asio::awaitable<TurnAnswer> on_turn_finished(const RunContext& ctx, const Message& reply) override {
    note("turn finished " + std::to_string(ctx.turn) + " " + joined_text(reply));
    if (on_turn) co_return on_turn(ctx.turn);
    co_return Accept{};
  }
  void on_text_delta(const RunContext&, std::string_view text) override { note("text " + std::string(text)); }

  // The callbacks and replace_output are read without a lock, so a test sets them before the run
  // starts. An empty one selects the default answer of its method.
  std::function<DispatchAnswer(const Request&)> on_model;
  std::function<DispatchAnswer(const ToolCallEffect&)> on_tool;
  std::function<InvalidAnswer(const InvalidToolCall&)> on_invalid;
  std::function<TurnAnswer(uint64_t)> on_turn;
  std::optional<std::string> replace_output;

 private:
  // Hooks of one run share the log and may be called from different io threads, hence the lock
  // around each append.
  void note(std::string s) {
    std::lock_guard lock(*mu_);
    log_->push_back(name_ + ": " + s);
  }
  std::string name_;
  uint32_t kinds_;
  std::vector<std::string>* log_;
  std::mutex* mu_;
  EffectId last_model_effect = 0;
};

// Members are destroyed in reverse order: the agent and http_ let go of the client before `io`,
// whose executor it was given, and the proxy goes last.
class AgentTest : public ::testing::Test {
 protected:
  AgentTest() {
    http_ = *http::Client::create(io.get_executor(), {});
    agent.client = std::make_shared<Client>(http_, proxy.base_url(), "k");
    agent.model = "m";
    // The preamble is sent as the system message, so in the requests the tests inspect, index 0 is
    // the system message and the prompt follows at index 1.
    agent.preamble = "You are a test.";
  }

  // Runs the agent over `prompt` on several threads and returns every item.
  std::vector<RunItem> run(std::string prompt = "go") {
    // The run gets a frozen copy, so a test can change `agent` between runs without touching one
    // that has started.
    auto shared = std::make_shared<const Agent>(agent);
    // The closure needs a name because a coroutine lambda reaches its captures through the closure
    // object. A temporary would be gone by the time run_io() resumes the coroutine.
    auto task = [&, shared]() -> asio::awaitable<std::vector<RunItem>> {
      auto r = AgentRun::start(io.get_executor(), shared, Message::user(prompt), {});
      std::vector<RunItem> items;
      while (auto item = co_await r->next()) items.push_back(std::move(*item));
      co_return items;
    };
    auto f = asio::co_spawn(io, task(), asio::use_future);
    // Returns when the io_context is out of work, so the future is ready below, and get() rethrows
    // whatever escaped the coroutine.
    run_io();
    return f.get();
  }

  void run_io() {
    // An io_context that ran out of work stays stopped, and run() would return at once. The
    // restart lets one test run the agent several times, as the pausing test does.
    io.restart();
    std::vector<std::thread> threads;
    // Work has to be spawned before this point, or the threads find nothing to do and leave. In
    // turn, a task that never ends keeps them here, so a leak shows up as a hanging test.
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
  }

  // Copies the items of one type in the order in which the run delivered them.
  template <class T>
  static std::vector<T> all(const std::vector<RunItem>& items) {
    std::vector<T> out;
    for (const RunItem& i : items) {
      if (const T* t = std::get_if<T>(&i)) out.push_back(*t);
    }
    return out;
  }

  std::shared_ptr<ScriptedHook> hook(std::string name, uint32_t kinds) {
    return std::make_shared<ScriptedHook>(std::move(name), kinds, &log, &log_mu);
  }

  fake::FakeLlmProxy proxy;
  asio::io_context io;
  std::shared_ptr<http::Client> http_;
  Agent agent;
  std::mutex log_mu;
  std::vector<std::string> log;
};

// The messages the proxy received in request `i`.
json sent_messages(const fake::FakeLlmProxy& proxy, size_t i) { return proxy.requests().at(i).json()["messages"]; }

// Both calls of one round must be in flight together, because MeetTool gives an error to a call
// that runs alone.
TEST_F(AgentTest, TwoToolCallsRunConcurrentlyAndBothResultsGoBack) {
  auto tool = std::make_shared<MeetTool>();
  agent.tools = {tool};
  proxy.push(fake::tool_call_stream({{"call_a", "meet", R"({"who":"a"})"}, {"call_b", "meet", R"({"who":"b"})"}}));
  proxy.push(fake::text_stream({"Both", " met."}, 50, 7));

  auto items = run();
  auto final = all<FinalResponse>(items);
  // When the final response is missing, the failure message shows the error chain of the run, if
  // it has one.
  ASSERT_EQ(final.size(), 1u) << (all<RunError>(items).empty() ? "" : all<RunError>(items)[0].error.chain());
  EXPECT_EQ(final[0].output(), "Both met.");
  EXPECT_EQ(final[0].usage.input_tokens, 70u);  // 20 + 50 over two model calls
  ASSERT_EQ(final[0].messages.size(), 4u);      // prompt, calls, results, answer
  EXPECT_EQ(all<ToolCallItem>(items).size(), 2u);
  auto results = all<ToolResultItem>(items);
  ASSERT_EQ(results.size(), 2u);
  // This loop does not depend on the order in which the results arrived; the order sent to the
  // model is checked on the second request below.
  for (const auto& r : results) EXPECT_FALSE(r.is_error) << r.call_id;

  json second = sent_messages(proxy, 1);
  ASSERT_EQ(second.size(), 5u);  // system, user, assistant with calls, two tool results
  EXPECT_EQ(second[0]["role"], "system");
  EXPECT_EQ(second[2]["tool_calls"].size(), 2u);
  // The results go back in the order of the model's calls, a before b, whichever finished first.
  EXPECT_EQ(second[3], json({{"role", "tool"}, {"tool_call_id", "call_a"}, {"content", R"(met {"who":"a"})"}}));
  EXPECT_EQ(second[4], json({{"role", "tool"}, {"tool_call_id", "call_b"}, {"content", R"(met {"who":"b"})"}}));
  EXPECT_EQ(all<ModelCallCompleted>(items).size(), 2u);
  EXPECT_EQ(http_->active_transfers(), 0u);
}

// A tool whose description numbers the reads of its definition.
class CountingDefinitionTool : public Tool {
 public:
  // Counts up before the text is built, so the first read says "read 1". The method is const,
  // hence the mutable counter.
  ToolDefinition definition() const override {
    return {"count", "read " + std::to_string(++reads), json{{"type", "object"}}};
  }
  asio::awaitable<ToolOutput> call(const ToolContext&, std::string) override { co_return ToolOutput::text("ok"); }
  mutable std::atomic<int> reads = 0;
};

TEST_F(AgentTest, EveryRequestOfARunSendsTheDefinitionsReadAtItsStart) {
  auto tool = std::make_shared<CountingDefinitionTool>();
  agent.tools = {tool};
  proxy.push(fake::tool_call_stream({{"call_a", "count", "{}"}}));
  proxy.push(fake::tool_call_stream({{"call_b", "count", "{}"}}));
  proxy.push(fake::text_stream({"Done."}));

  auto items = run();
  ASSERT_EQ(all<FinalResponse>(items).size(), 1u);
  ASSERT_EQ(proxy.requests().size(), 3u);
  // If the run read the definition again for each round, the second request would say "read 2" and
  // the third "read 3".
  for (size_t i = 0; i < 3; ++i) {
    json tools = proxy.requests().at(i).json()["tools"];
    ASSERT_EQ(tools.size(), 1u) << i;
    EXPECT_EQ(tools[0]["function"]["description"], "read 1") << i;
  }
  EXPECT_EQ(tool->reads.load(), 1);
}

// Hooks form a chain in the order of agent.hooks: what A returns is what B is shown. C observes no
// kinds and still gets the start and the end of the run.
TEST_F(AgentTest, HooksSeeAndRewriteInPushOrder) {
  auto tool = std::make_shared<RecordingTool>("read", answer("file body"));
  agent.tools = {tool};
  auto a = hook("A", kModelRequestKind | kToolCallKind);
  auto b = hook("B", kModelRequestKind | kToolCallKind | kTextDeltaKind);
  auto silent = hook("C", 0);
  a->on_model = [](const Request& r) -> DispatchAnswer {
    Request copy = r;
    copy.messages.push_back(Message::user("from A"));
    return ReplaceRequest{copy};
  };
  b->on_model = [](const Request& r) -> DispatchAnswer {
    Request copy = r;
    copy.messages.push_back(Message::user("from B"));
    // A default ToolChoice appears as "auto" in the request, which proves below that a field other
    // than the messages survives the rewrite too.
    copy.tool_choice = ToolChoice{};
    return ReplaceRequest{copy};
  };
  a->on_tool = [](const ToolCallEffect&) -> DispatchAnswer { return RewriteArguments{R"({"path":"rewritten"})"}; };
  a->replace_output = "A's output";
  agent.hooks = {a, b, silent};
  proxy.push(fake::tool_call_stream({{"c1", "read", R"({"path":"x"})"}}));
  proxy.push(fake::text_stream({"ok"}));

  auto items = run();
  ASSERT_EQ(all<FinalResponse>(items).size(), 1u);
  EXPECT_EQ(tool->calls, std::vector<std::string>{R"({"path":"rewritten"})"});
  // Both hooks append to the end, so the last two messages show the order: A's at size - 2, B's at
  // size - 1.
  json first = sent_messages(proxy, 0);
  EXPECT_EQ(first[first.size() - 2]["content"], "from A");
  EXPECT_EQ(first[first.size() - 1]["content"], "from B");
  EXPECT_EQ(proxy.requests()[0].json()["tool_choice"], "auto");
  json second = sent_messages(proxy, 1);
  EXPECT_EQ(second.back()["content"], "from B");
  EXPECT_EQ(second[second.size() - 3]["content"], "A's output");  // the tool result, before A's and B's additions

  // With a single tool call nothing runs side by side, so the whole log has one fixed order and
  // can be compared exactly. Turn 2 opens with an empty "last=" because the request ends in the
  // tool result again and not in the messages that were added to turn 1's request.
  const std::vector<std::string> want = {
      "A: run start",
      "B: run start",
      "C: run start",
      "A: dispatch model turn 1 last=go",
      "B: dispatch model turn 1 last=from A",
      "A: dispatch tool read {\"path\":\"x\"}",
      "B: dispatch tool read {\"path\":\"rewritten\"}",
      "A: outcome tool file body",
      "B: outcome tool A's output",
      "A: dispatch model turn 2 last=",
      "B: dispatch model turn 2 last=from A",
      "B: text ok",
      "A: run settled",
      "B: run settled",
      "C: run settled",
  };
  EXPECT_EQ(log, want);
}

// AnswerCall from the first hook settles the call: the tool does not run, the later hook is asked
// neither about the dispatch nor the outcome, and the text goes to the model as the tool's result.
TEST_F(AgentTest, DispatchHookAnswersWithoutRunning) {
  auto tool = std::make_shared<RecordingTool>("bash", answer("ran"));
  agent.tools = {tool};
  auto gate = hook("gate", kToolCallKind);
  gate->on_tool = [](const ToolCallEffect&) -> DispatchAnswer { return AnswerCall{"Not run: denied"}; };
  auto later = hook("later", kToolCallKind);
  agent.hooks = {gate, later};
  proxy.push(fake::tool_call_stream({{"c1", "bash", R"({"cmd":"rm -rf /"})"}}));
  proxy.push(fake::text_stream({"fine"}));

  auto items = run();
  EXPECT_TRUE(tool->calls.empty());
  auto results = all<ToolResultItem>(items);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(std::get<TextPart>(results[0].content[0]).text, "Not run: denied");
  EXPECT_EQ(sent_messages(proxy, 1).back()["content"], "Not run: denied");
  // rfind() with position 0 matches at the start of the line or not at all, so npos means that the
  // line lacks this prefix.
  for (const auto& line : log) EXPECT_EQ(line.rfind("later: dispatch", 0), std::string::npos) << line;
  for (const auto& line : log) EXPECT_EQ(line.rfind("later: outcome", 0), std::string::npos) << line;
}

// One round covers three outcomes: c1 has a wrong name and is repaired, c2 names an unknown tool
// and is answered by the hook, and c3 has broken JSON and gets the run's own error.
TEST_F(AgentTest, InvalidToolCalls) {
  auto tool = std::make_shared<RecordingTool>("read", answer("body"));
  agent.tools = {tool};
  auto fixer = hook("fixer", kInvalidToolCallKind);
  fixer->on_invalid = [](const InvalidToolCall& c) -> InvalidAnswer {
    // Has to come before the name checks: c3 names the existing tool `read` and would otherwise be
    // told that there is no such tool.
    if (c.reason == InvalidReason::kMalformedArguments) return NoOpinion{};
    if (c.name == "Read") return RepairTo{"read"};
    return AnswerWith{"There is no tool named `" + c.name + "`."};
  };
  agent.hooks = {fixer};
  proxy.push(fake::tool_call_stream({{"c1", "Read", R"({"a":1})"}, {"c2", "nope", "{}"}, {"c3", "read", "{oops"}}));
  proxy.push(fake::text_stream({"done"}));

  auto items = run();
  ASSERT_EQ(all<FinalResponse>(items).size(), 1u);
  EXPECT_EQ(tool->calls, std::vector<std::string>{R"({"a":1})"});
  json second = sent_messages(proxy, 1);
  // Indexes 0 to 2 hold the system message, the prompt and the assistant's calls, so the results
  // of c1, c2 and c3 sit at 3, 4 and 5.
  EXPECT_EQ(second[3]["content"], "body");
  EXPECT_EQ(second[4]["content"], "There is no tool named `nope`.");
  // Just the prefix is compared, since the rest is the wording of the JSON parser.
  EXPECT_EQ(second[5]["content"].get<std::string>().rfind("failed to parse tool arguments: ", 0), 0u);
  auto errors = all<ToolResultItem>(items);
  ASSERT_EQ(errors.size(), 3u);
}

// The two kinds of retry differ in what stays in the history: RetryTurn drops the rejected reply,
// while RetryWithUser keeps it and adds a user message. Each retry counts as a new turn, so the
// callback sees 1, 2 and 3.
TEST_F(AgentTest, ModelTurnFinishedRetries) {
  auto judge = hook("judge", kTurnFinishedKind);
  judge->on_turn = [](uint64_t turn) -> TurnAnswer {
    if (turn == 1) return RetryTurn{};
    if (turn == 2) return RetryWithUser{"Give your reply again."};
    return Accept{};
  };
  agent.hooks = {judge};
  proxy.push(fake::text_stream({"one"}));
  proxy.push(fake::text_stream({"two"}));
  proxy.push(fake::text_stream({"three"}));

  auto items = run();
  auto rejected = all<TurnRejected>(items);
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0].turn, 1u);
  EXPECT_EQ(rejected[0].text, "one");
  EXPECT_EQ(rejected[1].turn, 2u);
  EXPECT_EQ(rejected[1].text, "two");
  auto final = all<FinalResponse>(items);
  ASSERT_EQ(final.size(), 1u);
  EXPECT_EQ(final[0].output(), "three");
  json third = sent_messages(proxy, 2);
  ASSERT_EQ(third.size(), 4u);  // system, prompt, "two" kept, the added user message; "one" dropped
  EXPECT_EQ(third[2], json({{"role", "assistant"}, {"content", "two"}}));
  EXPECT_EQ(third[3], json({{"role", "user"}, {"content", "Give your reply again."}}));
  // The prompt, "two", the added user message and "three"; the system message is not part of the
  // result's messages.
  ASSERT_EQ(final[0].messages.size(), 4u);
}

TEST_F(AgentTest, TurnLimitEndsTheRunWithAnError) {
  agent.tools = {std::make_shared<RecordingTool>("read", answer("x"))};
  agent.max_turns = 2;
  // A default reply answers each request with another tool call, so the model never gives a final
  // answer and the limit has to end the run.
  proxy.set_default(fake::tool_call_stream({{"c", "read", "{}"}}));
  auto items = run();
  auto errors = all<RunError>(items);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error.message(), "reached the limit of 2 model turns without a final response");
  // The limit is checked before sending: with max_turns at 2, a third request never reaches the
  // proxy.
  EXPECT_EQ(proxy.requests().size(), 2u);
  EXPECT_TRUE(std::holds_alternative<RunError>(items.back()));
}

// A tool whose descriptor may say it can pause, answering with a result that may pause the run.
class PausingTool : public Tool {
 public:
  // The two flags are separate so that a tool can contradict itself: `can_pause` goes into the
  // descriptor, `pauses` into each result.
  PausingTool(bool can_pause, bool pauses) : can_pause_(can_pause), pauses_(pauses) {}
  ToolDefinition definition() const override { return {"ask", "test tool", json{{"type", "object"}}}; }
  ToolDescriptor descriptor() const override { return {definition(), can_pause_}; }
  asio::awaitable<ToolOutput> call(const ToolContext&, std::string) override {
    ToolOutput out = ToolOutput::error("waiting for the user");
    out.pauses_run = pauses_;
    co_return out;
  }

 private:
  bool can_pause_;
  bool pauses_;
};

TEST_F(AgentTest, PausingResultEndsTheRunWithoutAnotherModelRequest) {
  struct Case {
    const char* name;
    bool can_pause;
    bool pauses;
    bool ends_paused;
  };
  // The run pauses just when both flags are set. The last case shows that the descriptor decides
  // whether the result's flag counts.
  const Case cases[] = {
      {"tool that can pause, pausing result", true, true, true},
      {"tool that can pause, ordinary result", true, false, false},
      {"tool that never pauses says its result pauses", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy keeps the requests of the earlier cases, so each case counts from here.
    const size_t before = proxy.requests().size();
    agent.tools = {std::make_shared<PausingTool>(c.can_pause, c.pauses),
                   std::make_shared<RecordingTool>("read", answer("body"))};
    // One round with both calls; any later request gets a plain answer.
    proxy.push(fake::tool_call_stream({{"call_ask", "ask", "{}"}, {"call_read", "read", "{}"}}));
    // Set as the default and not pushed, because a run that pauses never asks for it; a pushed
    // reply would stay queued and answer the first request of the next case.
    proxy.set_default(fake::text_stream({"done"}));

    auto items = run();
    EXPECT_EQ(all<ToolResultItem>(items).size(), 2u);  // every call of the round reports its result
    if (c.ends_paused) {
      EXPECT_EQ(proxy.requests().size() - before, 1u);
      EXPECT_TRUE(std::holds_alternative<RunPaused>(items.back()));
      EXPECT_TRUE(all<FinalResponse>(items).empty());
    } else {
      EXPECT_EQ(proxy.requests().size() - before, 2u);
      EXPECT_TRUE(std::holds_alternative<FinalResponse>(items.back()));
    }
    EXPECT_EQ(http_->active_transfers(), 0u);
  }
}

// A failed model request yields the error as the sole item, and a hook that observes model
// requests is told of it through on_outcome().
TEST_F(AgentTest, ModelErrorEndsTheRunAndReachesOutcomeHooks) {
  auto watcher = hook("w", kModelRequestKind);
  agent.hooks = {watcher};
  proxy.push(fake::json_response(401, {{"error", {{"message", "Invalid API key"}}}}));
  auto items = run();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<RunError>(items[0]).error.message(), "model request failed with status 401: Invalid API key");
  // Entries 0 and 1 are the run start and the dispatch of turn 1.
  EXPECT_EQ(log[2], "w: model failed model request failed with status 401: Invalid API key");
}

TEST_F(AgentTest, CancellationMidStreamStopsTheTransfer) {
  fake::ScriptedResponse stalled = fake::text_stream({"partial", "never"});
  stalled.stall_after = 2;  // the role chunk and "partial"
  proxy.push(stalled);
  auto shared = std::make_shared<const Agent>(agent);
  asio::cancellation_signal signal;
  bool got_text = false;  // the io thread's
  std::promise<void> text_seen;
  std::atomic<bool> aborted = false;
  // co_spawn() is given the lambda itself and keeps it alive, so unlike in run() the closure needs
  // no name.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = AgentRun::start(io.get_executor(), shared, Message::user("go"), {});
        while (auto item = co_await r->next()) {
          // std::exchange() lets the first text alone fulfil the promise, as a second set_value()
          // would throw.
          if (std::holds_alternative<TextDelta>(*item) && !std::exchange(got_text, true)) text_seen.set_value();
        }
        // Cancellation has to leave the loop as an exception; an empty item here would mean that
        // the run ended normally.
        ADD_FAILURE() << "the run ended by itself";
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        try {
          if (e) std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
          aborted = err.code() == asio::error::operation_aborted;
        }
      }));
  // A single thread runs the io_context, so got_text needs no lock and the posted emit cannot
  // overlap the consumer.
  std::thread io_thread([&] { io.run(); });
  ASSERT_EQ(text_seen.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The signal belongs to the consumer's executor: emit it there.
  std::promise<void> emitted;
  asio::post(io, [&] {
    signal.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().wait();
  // The proxy's view of it: the connection was really closed and not just abandoned by the reader.
  EXPECT_TRUE(proxy.wait_stalled_disconnects(1, std::chrono::seconds(5)));
  io_thread.join();  // nothing is left running once the run has stopped
  EXPECT_TRUE(aborted);
  EXPECT_EQ(http_->active_transfers(), 0u);
}

// Closing the runtime's tasks ends the run quietly: the consumer gets the text it already has and
// then the end, with no exception and no RunError.
TEST_F(AgentTest, RuntimeShutdownReachesTheLoop) {
  fake::ScriptedResponse stalled = fake::text_stream({"partial", "never"});
  stalled.stall_after = 2;
  proxy.push(stalled);
  auto shared = std::make_shared<const Agent>(agent);
  auto consume = [&]() -> asio::awaitable<std::vector<RunItem>> {
    auto r = AgentRun::start(io.get_executor(), shared, Message::user("go"), {});
    std::vector<RunItem> items;
    while (auto item = co_await r->next()) {
      if (std::holds_alternative<TextDelta>(*item)) {
        // What the runtime does at shutdown: abort every task it knows.
        EXPECT_EQ(runtime::detail::live_tasks(io), 1u);
        // The single live task counted above is the run's loop. This consumer was started with
        // plain co_spawn() and is not counted, so it keeps going and sees next() come back empty.
        runtime::detail::close_tasks(io);
      }
      items.push_back(std::move(*item));
    }
    co_return items;
  };
  auto f = asio::co_spawn(io, consume(), asio::use_future);
  run_io();
  auto items = f.get();
  ASSERT_EQ(items.size(), 1u);  // the text, then the end: no error item for an abort
  EXPECT_EQ(std::get<TextDelta>(items[0]).text, "partial");
  EXPECT_TRUE(proxy.wait_stalled_disconnects(1, std::chrono::seconds(5)));
  EXPECT_EQ(http_->active_transfers(), 0u);
}

// Waits for a long time unless the run is aborted.
class SlowTool : public Tool {
 public:
  ToolDefinition definition() const override { return {"slow", "test tool", json{{"type", "object"}}}; }
  asio::awaitable<ToolOutput> call(const ToolContext&, std::string) override {
    started = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      aborted = true;
      // Rethrown so that the abort still reaches the caller; swallowing it would let the tool
      // answer "late" for a run that is gone.
      throw;
    }
    co_return ToolOutput::text("late");
  }
  std::atomic<bool> started = false;
  std::atomic<bool> aborted = false;
};

TEST_F(AgentTest, DestroyingTheRunAbortsItsToolCalls) {
  auto tool = std::make_shared<SlowTool>();
  agent.tools = {tool};
  proxy.push(fake::tool_call_stream({{"c1", "slow", "{}"}, {"c2", "slow", "{}"}}));
  auto shared = std::make_shared<const Agent>(agent);
  auto start = std::chrono::steady_clock::now();
  auto consume = [&]() -> asio::awaitable<size_t> {
        auto r = AgentRun::start(io.get_executor(), shared, Message::user("go"), {});
        size_t calls = 0;
        while (auto item = co_await r->next()) {
          // Leaves the loop with the run unfinished: both calls have been announced, and neither
          // can have a result for 30 seconds.
          if (std::holds_alternative<ToolCallItem>(*item) && ++calls == 2) break;
        }
        asio::steady_timer settle(co_await asio::this_coro::executor);
        // An announced call may not have started yet. Waiting for `started`, for at most 5000
        // sleeps of 1 ms, ensures that there is a running tool to abort.
        for (int i = 0; i < 5000 && !tool->started; ++i) {
          settle.expires_after(std::chrono::milliseconds(1));
          co_await settle.async_wait(asio::use_awaitable);
        }
        co_return calls;  // `r` goes here: the run is aborted
      };
  auto f = asio::co_spawn(io, consume(), asio::use_future);  // `consume` outlives the coroutine
  run_io();  // returns once nothing is left running: the tools' timers were cancelled
  EXPECT_EQ(f.get(), 2u);
  EXPECT_TRUE(tool->started);
  EXPECT_TRUE(tool->aborted);
  // The limit lies well below the tools' 30 second timer, so waiting the timers out cannot pass
  // for an abort.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A run that fails while its reader is behind must still hand out every item
// before the failure, and the failure itself.
TEST_F(AgentTest, FailureBehindAFullBufferKeepsItemsAndTheError) {
  // With the turn's end and the call, 61 deltas leave the buffer of 64 room
  // for the error alone, 62 fill it. Text and reasoning take turns, so no
  // delta joins the one before it when several arrive in one read.
  for (int deltas : {10, 61, 62}) {
    // Set by the tool on one io thread and polled by the reader, possibly on another.
    std::atomic<bool> thrown = false;
    agent.tools = {std::make_shared<RecordingTool>("boom", [&](const std::string&) -> ToolOutput {
      thrown = true;
      throw std::runtime_error("tool exploded");
    })};
    fake::ScriptedResponse reply;
    // Each delta is its own write. For 61 deltas the even indexes give 31 texts and the odd ones
    // 30 reasoning pieces.
    for (int i = 0; i < deltas; ++i) {
      reply.writes.push_back(fake::sse(fake::chunk({{i % 2 == 0 ? "content" : "reasoning_content", "x"}})));
    }
    json call = {{"index", 0}, {"id", "c1"}, {"type", "function"}, {"function", {{"name", "boom"}, {"arguments", "{}"}}}};
    reply.writes.push_back(fake::sse(fake::chunk({{"tool_calls", json::array({call})}})));
    reply.writes.push_back(fake::sse(fake::chunk(json::object(), "tool_calls")));
    reply.writes.push_back(fake::sse_done());
    proxy.push(reply);
    auto shared = std::make_shared<const Agent>(agent);
    auto task = [&]() -> asio::awaitable<std::vector<RunItem>> {
      auto r = AgentRun::start(io.get_executor(), shared, Message::user("go"), {});
      // Read only once the run has failed. Where the error fits, the loop
      // ends after buffering it; at 62 its send waits for this reader, so
      // there is no end to wait for.
      const bool fits = deltas < 62;
      // With 61 deltas the turn's end and the call make 63 items and the error is number 64, so
      // the loop can finish with nobody reading. With 62 the buffer is full before the error, and
      // `thrown` is all that can be waited for.
      const auto failed = [&] { return thrown && (!fits || runtime::detail::live_tasks(io) == 0); };
      asio::steady_timer wait(co_await asio::this_coro::executor);
      for (int i = 0; i < 5000 && !failed(); ++i) {
        wait.expires_after(std::chrono::milliseconds(1));
        co_await wait.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(failed()) << deltas;
      std::vector<RunItem> items;
      while (auto item = co_await r->next()) items.push_back(std::move(*item));
      co_return items;
    };
    auto f = asio::co_spawn(io, task(), asio::use_future);
    run_io();
    auto items = f.get();
    EXPECT_TRUE(thrown) << deltas;
    // Neither kind alone gives the total, as the deltas alternate; the sum shows that nothing was
    // lost or merged.
    EXPECT_EQ(all<TextDelta>(items).size() + all<ReasoningDelta>(items).size(), static_cast<size_t>(deltas));
    ASSERT_FALSE(items.empty()) << deltas;
    ASSERT_TRUE(std::holds_alternative<RunError>(items.back())) << deltas;
    EXPECT_NE(std::get<RunError>(items.back()).error.chain().find("tool exploded"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvo::llm
