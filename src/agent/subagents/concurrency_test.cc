// Dispatch calls over real children on both fakes: who runs beside whom, and
// what a stop leaves behind. Replies are held by the fake LLM proxy and
// released by the test; every wait is on a recorded request or call.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/notify.h"
#include "src/agent/subagents/live_test_support.h"

namespace tolvo::agent::subagents {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr auto kWait = seconds(60);

// The call's arguments: one invocation per (role, prompt), titled by its prompt.
std::string agents(const std::vector<std::array<std::string, 2>>& list) {
  json a = json::array();
  for (const auto& [name, prompt] : list) a.push_back({{"name", name}, {"title", prompt}, {"prompt", prompt}});
  return json({{"agents", a}}).dump();
}

// One call of `tool`, once `go` (when given) was notified.
boost::asio::awaitable<llm::ToolOutput> call_tool(std::shared_ptr<llm::Tool> tool, std::string args,
                                                  std::shared_ptr<runtime::Notify> go) {
  if (go) co_await go->wait();
  llm::RunContext run;
  llm::ToolContext ctx{run, "call_1"};
  co_return co_await tool->call(ctx, std::move(args));
}

std::string text_of(const llm::ToolOutput& out) {
  std::string text;
  for (const auto& part : out.content) text += std::get<llm::TextPart>(part).text;
  return text;
}

// A reply of `text` that waits for the test's release first.
fake_llm::ScriptedResponse held(const std::string& text) {
  fake_llm::ScriptedResponse r = fake_llm::text_stream({text});
  r.hold_after = 0;
  return r;
}

// The recorded call of `method` whose decoded request satisfies `pick`.
template <class Request, class Pick>
std::optional<test_support::RecordedCall> call_where(const test_support::FakeWorkspaceManager& wm,
                                                     std::string_view method, Pick pick) {
  for (const test_support::RecordedCall& c : wm.calls_of(method)) {
    Request r;
    if (r.ParseFromString(c.request) && pick(r)) return c;
  }
  return std::nullopt;
}

class Concurrency : public ::testing::Test {
 protected:
  runtime::TaskHandle<llm::ToolOutput> call(testing::LiveChildren& live, std::shared_ptr<llm::Tool> tool,
                                            std::string args, std::shared_ptr<runtime::Notify> go = nullptr) {
    return runtime::spawn(live.rt->executor(), call_tool(std::move(tool), std::move(args), std::move(go)));
  }
  tools::ToolGate gate_;
};

// [explore, coder, coder]: the explore child runs beside the first coder, the
// second coder starts once the first has finalised, and the results keep the
// listed order although the replies were released last first.
TEST_F(Concurrency, ReadOnlyChildrenRunBesideCodersWhoTakeTurns) {
  testing::LiveChildren live;
  live.start_parent();
  for (const std::string p : {"explore the tree", "coder one", "coder two"}) {
    live.route(p);
    live.llm.push(p, held("answer of " + p));
  }
  auto task = call(live, live.dispatch_tool(gate_),
                   agents({{"explore", "explore the tree"}, {"coder", "coder one"}, {"coder", "coder two"}}));
  ASSERT_TRUE(live.llm.wait_requests("explore the tree", 1, kWait));
  ASSERT_TRUE(live.llm.wait_requests("coder one", 1, kWait));
  EXPECT_EQ(live.wm->calls_of("CreateSubagentSession").size(), 2u);  // the second coder waits

  live.llm.release("coder one");
  ASSERT_TRUE(live.llm.wait_requests("coder two", 1, kWait));
  live.llm.release("coder two");
  live.wait_finished(2);
  live.llm.release("explore the tree");
  Result<llm::ToolOutput> out = live.rt->block_on(task.join());
  ASSERT_TRUE(out && !out->is_error);

  const json results = json::parse(text_of(*out));
  ASSERT_EQ(results.size(), 3u);
  std::map<std::string, std::string> session_of;  // by title
  for (const json& r : results) {
    EXPECT_EQ(r["status"], "done") << r;
    EXPECT_EQ(r["result"], "answer of " + r["title"].get<std::string>());
    session_of[r["title"]] = r["session_id"];
  }
  EXPECT_EQ(results[0]["name"], "explore");
  EXPECT_EQ(results[1]["title"], "coder one");
  EXPECT_EQ(results[2]["title"], "coder two");

  const auto first_done = call_where<proto::FinalizeMessageRequest>(
      *live.wm, "FinalizeMessage", [&](const auto& r) { return r.session_id() == session_of["coder one"]; });
  const auto second_made = call_where<proto::CreateSubagentSessionRequest>(
      *live.wm, "CreateSubagentSession", [](const auto& r) { return r.subagent_title() == "coder two"; });
  ASSERT_TRUE(first_done && second_made);
  EXPECT_LT(first_done->arrived, second_made->arrived);
  // A reply's end is recorded once its last write returns, which may be after
  // the child has read it and finished.
  ASSERT_TRUE(live.llm.wait_ended("explore the tree", 1, kWait));
  ASSERT_TRUE(live.llm.wait_ended("coder one", 1, kWait));
  const fake_llm::RecordedRequest explore = live.llm.requests("explore the tree")[0];
  const fake_llm::RecordedRequest coder = live.llm.requests("coder one")[0];
  EXPECT_LT(explore.arrived, *coder.ended);  // asked while the first coder's reply was held
  EXPECT_LT(coder.arrived, *explore.ended);
}

// The writer turn is per call: coders of two calls run at the same time.
TEST_F(Concurrency, CodersOfTwoCallsOverlap) {
  testing::LiveChildren live;
  live.start_parent();
  for (const std::string p : {"coder of call one", "coder of call two"}) {
    live.route(p);
    live.llm.push(p, held("done " + p));
  }
  tools::ToolGate other_gate;
  auto one = call(live, live.dispatch_tool(gate_), agents({{"coder", "coder of call one"}}));
  auto two = call(live, live.dispatch_tool(other_gate), agents({{"coder", "coder of call two"}}));
  // Both asked before either was answered.
  ASSERT_TRUE(live.llm.wait_requests("coder of call one", 1, kWait));
  ASSERT_TRUE(live.llm.wait_requests("coder of call two", 1, kWait));
  live.llm.release("coder of call two");
  live.llm.release("coder of call one");
  for (auto* t : {&one, &two}) {
    Result<llm::ToolOutput> out = live.rt->block_on(t->join());
    ASSERT_TRUE(out && !out->is_error);
    EXPECT_EQ(json::parse(text_of(*out))[0]["status"], "done");
  }
}

// A stop of the parent (through the registry, or its run task aborted
// directly) while two explore children and a coder wait on the model and two
// coders wait for their turn: the started ones finalise "stopped" and drop
// their model calls, the waiting ones never create a session, and nothing is
// left registered.
TEST_F(Concurrency, StoppingTheParentEndsEveryChild) {
  for (const bool via_registry : {true, false}) {
    SCOPED_TRACE(via_registry ? "stop through the registry" : "run task aborted");
    testing::LiveChildren live;
    for (const std::string p : {"Survey zq-alpha", "Survey zq-beta", "Change zq-gamma"}) {
      live.route(p);
      fake_llm::ScriptedResponse quiet = fake_llm::text_stream({"never sent"});
      quiet.stall_after = 1;
      live.llm.push(p, quiet);
    }
    // The call is the parent's run task, registered before it starts.
    auto go = std::make_shared<runtime::Notify>();
    auto task = call(live, live.dispatch_tool(gate_),
                     agents({{"explore", "Survey zq-alpha"},
                             {"explore", "Survey zq-beta"},
                             {"coder", "Change zq-gamma"},
                             {"coder", "Change zq-delta"},
                             {"coder", "Change zq-epsilon"}}),
                     go);
    live.rt->block_on(live.aborts->register_run(testing::kParent, task.abort_handle()));
    go->notify_one();
    for (const std::string p : {"Survey zq-alpha", "Survey zq-beta", "Change zq-gamma"}) {
      ASSERT_TRUE(live.llm.wait_requests(p, 1, kWait));
    }

    if (via_registry) {
      EXPECT_TRUE(live.rt->block_on(live.aborts->abort(testing::kParent)));
    } else {
      task.abort();
    }
    EXPECT_FALSE(live.rt->block_on(task.join()).has_value());
    const std::vector<SubagentResult> results = live.wait_finished(5);
    ASSERT_EQ(results.size(), 5u);
    for (const SubagentResult& r : results) {
      EXPECT_EQ(r.status, kError) << r.name << " " << r.title;
      if (r.title == "Change zq-delta" || r.title == "Change zq-epsilon") {
        EXPECT_EQ(r.session_id, "");
      } else {
        EXPECT_EQ(r.result, "(no response — see session " + r.session_id + ")");
      }
    }
    EXPECT_EQ(live.wm->calls_of("CreateSubagentSession").size(), 3u);
    const auto fin = live.sent<proto::FinalizeMessageRequest>("FinalizeMessage");
    ASSERT_EQ(fin.size(), 3u);
    for (const auto& f : fin) EXPECT_EQ(f.status(), "stopped");
    // The model calls were dropped: a stalled reply ends only when its client goes.
    for (const std::string p : {"Survey zq-alpha", "Survey zq-beta", "Change zq-gamma"}) {
      EXPECT_TRUE(live.llm.wait_ended(p, 1, kWait)) << p;
    }
    const manager::ActiveRunAborts::Snapshot left = live.registered();
    EXPECT_TRUE(left.children.empty());
    EXPECT_EQ(left.runs, via_registry ? std::set<std::string>{} : std::set<std::string>{testing::kParent});
  }
}

TEST_F(Concurrency, SixteenChildrenAtOnce) {
  testing::LiveChildren live(8);
  live.start_parent();
  std::vector<std::array<std::string, 2>> list;
  for (int i = 0; i < 16; ++i) {
    const std::string p = "task number " + std::to_string(i) + ".";
    live.route(p);
    live.llm.push(p, fake_llm::text_stream({"answer " + std::to_string(i)}));
    list.push_back({"explore", p});
  }
  DispatchLimits limits;
  limits.max_parallelism = 16;
  auto task = call(live, live.dispatch_tool(gate_, limits), agents(list));
  Result<llm::ToolOutput> out = live.rt->block_on(task.join());
  ASSERT_TRUE(out && !out->is_error);
  const json results = json::parse(text_of(*out));
  ASSERT_EQ(results.size(), 16u);
  std::set<std::string> sessions;
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(results[i]["status"], "done") << results[i];
    EXPECT_EQ(results[i]["result"], "answer " + std::to_string(i));
    sessions.insert(results[i]["session_id"].get<std::string>());
  }
  EXPECT_EQ(sessions.size(), 16u);
  EXPECT_EQ(live.sent<proto::FinalizeMessageRequest>("FinalizeMessage").size(), 16u);
  EXPECT_TRUE(live.registered().children.empty());
}

}  // namespace
}  // namespace tolvo::agent::subagents
