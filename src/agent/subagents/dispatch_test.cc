/*
 * Checks the dispatch tool through its gate with scripted children, so that a test decides when a
 * child ends and compares the exact JSON or error text. Children run on the runtime's executor
 * while the test thread waits on the Script's condition variable, and one mutex guards what both
 * sides touch. With held children the order is fixed: wait for the start, release by prompt, then
 * join the call. Children reach the Script by a bare pointer, so it must outlive them, even where
 * the call is aborted.
 */
#include "src/agent/subagents/dispatch.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/notify.h"
#include "lib/runtime/test_support.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/error_public/markers.h"
#include "src/telemetry/capture.h"

namespace tolvo::agent::subagents {
namespace {

using tools::testing::Answer;
using tools::testing::err;

// Children scripted by the test: each records its start, then waits for its
// release (when held) and answers "done" with its prompt.
class Script {
 public:
  explicit Script(bool hold) : hold_(hold) {}

  // The lambda is a coroutine and reads `this` from the closure, which its frame does not copy, so
  // the ChildRunner that holds it must stay alive until the child ends.
  ChildRunner runner() {
    return [this](ChildInputs in) -> boost::asio::awaitable<SubagentResult> {
      // The prompt identifies a child throughout, so held children of one script need different
      // prompts: a second "c1" would replace the first one's entry in releases_ and leave that
      // child waiting.
      const std::string key = in.prompt;
      std::shared_ptr<runtime::Notify> release;
      {
        std::lock_guard lock(mu_);
        started_.push_back(key);
        cancelled_at_start_[key] = in.scope->cancelled();
        // Stored under the same lock as the start, so a test that wait_started() lets go on finds
        // the entry. The lock ends before the wait below, because release() needs it.
        release = releases_[key] = std::make_shared<runtime::Notify>();
        changed_.notify_all();
      }
      if (in.prompt == "throw") throw std::runtime_error("boom");
      const bool hold = hold_;
      // The release may come first, as the start is announced before this wait begins; the tests
      // rely on Notify keeping it.
      if (hold) co_await release->wait();
      {
        // The last touch of the script: a test may end once all have finished.
        std::lock_guard lock(mu_);
        ++finished_;
        // Notified under the lock, so a waiter cannot return and destroy the condition variable
        // while it is still in use here.
        changed_.notify_all();
      }
      SubagentResult r;
      r.name = in.link.subagent_name;
      r.title = in.link.subagent_title;
      r.session_id = "s-" + key;
      r.assistant_message_id = key == "no-message" ? "" : "am-" + key;
      r.status = kDone;
      r.result = key + " turns=" + std::to_string(in.max_turns) + " secs=" + std::to_string(in.budget_secs);
      r.input_tokens = 1;
      r.output_tokens = 2;
      co_return r;
    };
  }
  // Blocks until `n` children have started.
  void wait_started(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so starts that came earlier count. On a timeout
    // the assertion leaves this helper alone, and the test body goes on.
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_.size() >= n; }));
  }
  // Blocks until `n` children have finished.
  void wait_finished(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return finished_ >= n; }));
  }
  void release(const std::string& key) {
    std::shared_ptr<runtime::Notify> r;
    {
      std::lock_guard lock(mu_);
      // Throws for a child that has not started, so call wait_started() first.
      r = releases_.at(key);
    }
    r->notify_one();
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  bool cancelled_at_start(const std::string& key) {
    std::lock_guard lock(mu_);
    return cancelled_at_start_.at(key);
  }

 private:
  const bool hold_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  size_t finished_ = 0;
  std::map<std::string, bool> cancelled_at_start_;
  std::map<std::string, std::shared_ptr<runtime::Notify>> releases_;
};

std::string agents(std::vector<std::array<const char*, 2>> list) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& [name, prompt] : list) a.push_back({{"name", name}, {"title", " t "}, {"prompt", prompt}});
  return nlohmann::ordered_json({{"agents", a}}).dump();
}

// The contexts live in this coroutine's frame and the tool is held by value, so both last until a
// spawned call ends or is aborted.
boost::asio::awaitable<llm::ToolOutput> call_tool(std::shared_ptr<llm::Tool> t, std::string args) {
  llm::RunContext run;
  llm::ToolContext ctx{run, "call_1"};
  co_return co_await t->call(ctx, std::move(args));
}

class Dispatch : public ::testing::Test {
 protected:
  // Tools made here share gate_: a pause noted on it also refuses a tool made before. Faults go in
  // before the tool is moved into its Gated wrapper.
  std::shared_ptr<llm::Tool> tool(Script& script, DispatchLimits limits = {}, DispatchFaults faults = {}) {
    DispatchSubagentsTool t(limits, "parent", "am-parent", runner_.runtime().executor(), script.runner());
    t.set_faults(std::move(faults));
    return std::make_shared<tools::Gated<DispatchSubagentsTool>>(std::move(t), gate_);
  }

  tools::testing::ToolRunner runner_;
  tools::ToolGate gate_;
};

TEST_F(Dispatch, BadListsStartNothing) {
  Script script(false);
  auto t = tool(script);
  struct Case {
    std::string args;
    std::string text;
  };
  // Entries are checked in list order, the prompt before the name: `nosuch` with a blank prompt is
  // reported for the prompt, while `Explore` in first place is reported before the blank prompt
  // after it. Names must match exactly, case and spaces included.
  for (const Case& c : std::vector<Case>{
           {R"({"agents":[]})", "agents must be a non-empty list"},
           {agents({{"explore", "a"}, {"explore", "b"}, {"plan", "c"}, {"review", "d"}, {"coder", "e"}, {"plan", "f"}}),
            "dispatch_subagents: 6 agents requested but the cap is 5. Batch into fewer invocations or increase "
            "subagent_max_parallelism."},
           {agents({{"explore", "a"}, {"nosuch", " \t\n"}}),
            "dispatch_subagents: invocation for `nosuch` has an empty prompt"},
           {agents({{"Explore", "a"}, {"plan", " "}}),
            "dispatch_subagents: unknown subagent `Explore`. Check the registered names in the tool description."},
           {agents({{" explore", "a"}}),
            "dispatch_subagents: unknown subagent ` explore`. Check the registered names in the tool description."},
           {R"({"agents":[{"name":"explore","title":"t"}]})", "failed to parse tool arguments: missing field `prompt`"},
           {R"({"agents":[{"prompt":"p"}]})", "failed to parse tool arguments: missing field `name`"},
           {R"({})", "failed to parse tool arguments: missing field `agents`"},
       }) {
    EXPECT_EQ(runner_.call(*t, c.args), err(c.text)) << c.args;
  }
  EXPECT_EQ(runner_.call(*tool(script, {.max_parallelism = 1, .max_turns = {}, .wall_clock_secs = {}}), agents({{"plan", "a"}, {"plan", "b"}})),
            err("dispatch_subagents: 2 agents requested but the cap is 1. Batch into fewer invocations or "
                "increase subagent_max_parallelism."));
  // Comes last, since the noted pause makes the gate refuse the calls after it, valid ones too.
  gate_.note(tools::ToolError::msg(std::string(PAUSED_MARKER) + "call_0"));
  EXPECT_EQ(runner_.call(*t, agents({{"explore", "a"}})), err(std::string(tools::kPausedRefusal)));
  EXPECT_TRUE(script.started().empty());
}

TEST_F(Dispatch, ResultsInListOrderWithKeysLeftOutWhenEmpty) {
  Script script(false);
  // Covers a padded title, no title and an empty one; the last two both drop the key. The unknown
  // key `extra` is ignored.
  const std::string args =
      R"({"agents":[{"name":"explore","title":"  Find auth  ","prompt":"a","extra":1},)"
      R"({"name":"review","prompt":"no-message"},{"name":"coder","title":"","prompt":"throw"}]})";
  // max_turns replaces the roles' own number, while the unset wall clock leaves their 600 seconds.
  // A child that throws becomes an entry, not an error of the call.
  const Answer a = runner_.call(*tool(script, {.max_parallelism = 5, .max_turns = 7, .wall_clock_secs = {}}), args);
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.text,
            R"([{"name":"explore","title":"Find auth","session_id":"s-a","assistant_message_id":"am-a",)"
            R"("status":"done","result":"a turns=7 secs=600","input_tokens":1,"output_tokens":2},)"
            R"({"name":"review","session_id":"s-no-message","status":"done","result":"no-message turns=7 secs=600",)"
            R"("input_tokens":1,"output_tokens":2},)"
            R"({"name":"coder","session_id":"","status":"error","result":"child task failed: task failed: boom",)"
            R"("input_tokens":0,"output_tokens":0}])");
}

// A watcher that dies gives an "<unknown>" entry, listed after every child's
// result whatever its place; a result list that cannot be serialised is the
// call's error.
TEST_F(Dispatch, WatcherWithoutAResultAndResultsThatDoNotSerialize) {
  telemetry::LogCapture lines;
  Script script(false);
  DispatchFaults watcher_dies;
  watcher_dies.watcher = [](size_t index) {
    // The explore child has ended by now; its result is lost with the watcher, so the entry cannot
    // name it.
    if (index == 0) throw std::runtime_error("watcher lost");
  };
  const Answer a = runner_.call(*tool(script, {}, watcher_dies), agents({{"explore", "a"}, {"plan", "b"}}));
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.text,
            R"([{"name":"plan","title":"t","session_id":"s-b","assistant_message_id":"am-b","status":"done",)"
            R"("result":"b turns=30 secs=600","input_tokens":1,"output_tokens":2},)"
            R"({"name":"<unknown>","session_id":"","status":"error",)"
            R"("result":"child task panicked: task failed: watcher lost","input_tokens":0,"output_tokens":0}])");
  const auto panicked = lines.grep("dispatch_subagents: child task panicked");
  ASSERT_EQ(panicked.size(), 1u);
  EXPECT_NE(panicked[0].find("WARN"), std::string::npos) << panicked[0];
  EXPECT_THAT(lines.grep("dispatch_subagents: batch complete"),
              ::testing::ElementsAre(::testing::HasSubstr("plan=done,<unknown>=error")));

  DispatchFaults no_room;
  no_room.serialize = [] { throw std::length_error("no room"); };
  EXPECT_EQ(runner_.call(*tool(script, {}, no_room), agents({{"explore", "c"}})),
            err("failed to serialize results: no room"));
}

TEST_F(Dispatch, CodersTakeTurnsBesideReadOnlyChildren) {
  Script script(true);
  auto t = tool(script, {.max_parallelism = 5, .max_turns = {}, .wall_clock_secs = 9});
  std::optional<Answer> answer;
  // runner_.call() blocks until the answer, so it needs its own thread while this one releases the
  // children.
  std::thread call([&] { answer = runner_.call(*t, agents({{"explore", "x"}, {"coder", "c1"}, {"coder", "c2"}})); });
  script.wait_started(2);
  std::vector<std::string> first = script.started();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"c1", "x"}));  // the second coder waits for the first
  script.release("c1");
  script.wait_started(3);
  EXPECT_EQ(script.started().back(), "c2");
  script.release("c2");
  script.release("x");  // the first listed finishes last
  call.join();
  ASSERT_TRUE(answer && !answer->is_error);
  const auto list = nlohmann::json::parse(answer->text);
  std::vector<std::string> order;
  for (const auto& r : list) order.push_back(r["result"]);
  EXPECT_EQ(order, (std::vector<std::string>{"x turns=30 secs=9", "c1 turns=30 secs=9", "c2 turns=30 secs=9"}));
}

TEST_F(Dispatch, CodersOfTwoCallsOverlap) {
  Script script(true);
  // The tool takes its gate exclusively, so the second call gets its own gate and cannot be held
  // up by the first.
  tools::ToolGate other_gate;
  auto t1 = tool(script);
  auto t2 = std::make_shared<tools::Gated<DispatchSubagentsTool>>(
      DispatchSubagentsTool({}, "parent2", "am2", runner_.runtime().executor(), script.runner()), other_gate);
  // Both calls as tasks: block_on drives one call at a time.
  runtime::Runtime& rt = runner_.runtime();
  auto c1 = runtime::spawn(rt.executor(), call_tool(t1, agents({{"coder", "one"}})));
  auto c2 = runtime::spawn(rt.executor(), call_tool(t2, agents({{"coder", "two"}})));
  // Neither coder is released yet, so two starts prove that the writer turn belongs to one call; a
  // shared turn would time out here.
  script.wait_started(2);
  script.release("one");
  script.release("two");
  Result<llm::ToolOutput> a1 = rt.block_on(c1.join());
  Result<llm::ToolOutput> a2 = rt.block_on(c2.join());
  EXPECT_TRUE(a1 && !a1->is_error && a2 && !a2->is_error);
}

TEST_F(Dispatch, UnwoundCallStartsNoWaitingCoder) {
  Script script(true);
  auto t = tool(script);
  runtime::Runtime& rt = runner_.runtime();
  auto call = runtime::spawn(rt.executor(), call_tool(t, agents({{"coder", "c1"}, {"coder", "c2"}})));
  script.wait_started(1);
  call.abort();
  // Joining before c1 is released matters: c2 gets its turn only when c1 ends, and by then the
  // scope must already be cancelled.
  EXPECT_FALSE(rt.block_on(call.join()).has_value());
  EXPECT_FALSE(script.cancelled_at_start("c1"));
  script.release("c1");
  script.wait_started(2);  // the lock passes on, and the runner is told the call has ended
  EXPECT_TRUE(script.cancelled_at_start("c2"));
  script.release("c2");
  script.wait_finished(2);  // the children outlive the call, not the script
}

}  // namespace
}  // namespace tolvo::agent::subagents
