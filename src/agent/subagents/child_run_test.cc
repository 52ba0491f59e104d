#include "src/agent/subagents/child_run.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/notify.h"
#include "lib/runtime/test_support.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::subagents {
namespace {

using event::AgentEvent;
using std::chrono::seconds;

AgentEvent text(std::string t) { return {AgentEvent::TextDelta{std::move(t)}}; }
AgentEvent call(std::string id, std::string name) { return {AgentEvent::ToolCall{std::move(id), std::move(name), {{"a", 1}}}}; }
AgentEvent result(std::string id, std::string t) { return {AgentEvent::ToolResult{std::move(id), std::move(t)}}; }
AgentEvent error(std::string t) { return {AgentEvent::Error{std::move(t)}}; }
AgentEvent done(std::string t) {
  AgentEvent::Done d;
  d.response = std::move(t);
  d.input_tokens = 11;
  d.output_tokens = 22;
  return {d};
}

// Plays `events`, then closes the channel or, with `hold`, waits until cancelled.
struct Source {
  explicit Source(std::vector<AgentEvent> e, bool h = false) : events(std::move(e)), hold(h) {}
  std::vector<AgentEvent> events;
  bool hold;
  size_t at = 0;
  runtime::Notify never;
  NextEvent next() {
    return [this]() -> boost::asio::awaitable<std::optional<AgentEvent>> {
      if (at < events.size()) co_return events[at++];
      if (hold) co_await never.wait();
      co_return std::nullopt;
    };
  }
};

class Drain : public ::testing::Test {
 protected:
  ChildDrain drain(Source& src, seconds budget = seconds(600)) {
    const auto deadline = runtime::saturating_deadline(clock_.now(), budget);
    return rt_->block_on(drain_child(src.next(), clock_, deadline));
  }
  std::unique_ptr<runtime::Runtime> rt_ = runtime::testing::make_runtime(2);
  runtime::ManualClock clock_{runtime::ManualClock::Mode::kHeld};  // time stands still unless a test moves it
};

TEST_F(Drain, EndsAndStatuses) {
  struct Case {
    std::vector<AgentEvent> events;
    std::string status, final_text, error_text;
  };
  for (const Case& c : std::vector<Case>{
           {{text("a"), text("b"), done("")}, kDone, "", ""},
           {{text("a"), done("final")}, kDone, "final", ""},
           {{error("denied")}, kPaused, "", "denied"},
           {{error("paused")}, kPaused, "", "paused"},
           {{error("Denied")}, kError, "", "Denied"},
           {{{AgentEvent::Paused{"ask", "p1", "c1"}}}, kPaused, "", ""},
           {{text("partial")}, kError, "", ""},  // the channel closed
       }) {
    Source src{c.events};
    ChildDrain d = drain(src);
    EXPECT_EQ(d.status, c.status) << c.status << c.error_text;
    EXPECT_EQ(d.final_text, c.final_text);
    EXPECT_EQ(d.error_text, c.error_text);
  }
  Source counted{{text("x"), done("y")}};
  ChildDrain d = drain(counted);
  EXPECT_EQ(d.streamed_text, "x");
  EXPECT_EQ(d.input_tokens, 11u);
  EXPECT_EQ(d.output_tokens, 22u);
}

TEST_F(Drain, OpenCallsAreInterruptedUnlessDone) {
  for (const bool finished : {false, true}) {
    Source src{{text("look"), call("c1", "read"), result("c1", "file"), call("c2", "grep")}};
    if (finished) src.events.push_back(done("ok"));
    ChildDrain d = drain(src);
    ASSERT_EQ(d.steps.size(), 3u);
    EXPECT_EQ(d.steps[0].type(), "message");
    EXPECT_EQ(d.steps[0].content(), "look");
    EXPECT_EQ(d.steps[1].content(), "file");
    EXPECT_EQ(d.steps[1].arguments(), R"({"a":1})");
    EXPECT_EQ(d.steps[2].content(), finished ? "" : std::string(runner::run_steps::kInterrupted)) << finished;
  }
}

TEST_F(Drain, BudgetEndsAStalledRun) {
  runtime::ManualClock held(runtime::ManualClock::Mode::kHeld);
  Source src{{text("so far")}, /*hold=*/true};
  const auto deadline = runtime::saturating_deadline(held.now(), seconds(600));
  std::optional<ChildDrain> got;
  std::thread t([&] { got = rt_->block_on(drain_child(src.next(), held, deadline)); });
  held.wait_for_sleeps(2);  // the first sleep lost to the delta, the second waits
  held.advance(seconds(600));
  t.join();
  EXPECT_EQ(got->status, kTimeout);
  EXPECT_EQ(got->streamed_text, "so far");
}

TEST_F(Drain, BudgetEndsANonstopStream) {
  runtime::ManualClock held(runtime::ManualClock::Mode::kHeld);
  const auto deadline = runtime::saturating_deadline(held.now(), seconds(10));
  int sent = 0;
  NextEvent next = [&]() -> boost::asio::awaitable<std::optional<AgentEvent>> {
    held.advance(seconds(1));  // every delta arrives a second later
    ++sent;
    co_return text(".");
  };
  ChildDrain d = rt_->block_on(drain_child(std::move(next), held, deadline));
  EXPECT_EQ(d.status, kTimeout);
  EXPECT_EQ(sent, 10);
}

TEST(FailureResult, Texts) {
  const std::string four_byte = "\xF0\x9F\x98\x80";
  std::string exact(10240, 'x');
  std::string over = std::string(8190, 'a') + four_byte + std::string(2047, 'z');  // 10,241 bytes
  EXPECT_EQ(failure_result("", "", "s-1"), "(no response — see session s-1)");
  EXPECT_EQ(failure_result("", " \n", "s-1"), "(no response — see session s-1)");
  EXPECT_EQ(failure_result("boom", "out", "s-1"), "boom\n\nOutput before the run ended:\nout");
  EXPECT_EQ(failure_result("boom", exact, "s-1"), "boom\n\nOutput before the run ended:\n" + exact);
  const std::string cut = failure_result("boom", over, "s-1");
  EXPECT_THAT(cut, ::testing::HasSubstr(std::string(8190, 'a') + "\n…["));
  EXPECT_THAT(cut, ::testing::EndsWith("]…\n" + std::string(2047, 'z')));
  EXPECT_THAT(cut, ::testing::Not(::testing::HasSubstr("\xF0")));  // no half character on either side
}

TEST(UsageProvider, BlankMeansDefault) {
  for (const auto& [value, expected] : std::vector<std::pair<const char*, const char*>>{
           {nullptr, "litellm"}, {"  ", "litellm"}, {"openrouter", "openrouter"}}) {
    if (value) {
      ::setenv("USAGE_PROVIDER", value, 1);
    } else {
      ::unsetenv("USAGE_PROVIDER");
    }
    EXPECT_EQ(usage_provider(), expected);
  }
  ::unsetenv("USAGE_PROVIDER");
}

TEST(CallScope, AbortsTrackedRunsOnceCancelled) {
  auto rt = runtime::testing::make_runtime(1);
  runtime::Notify never;
  auto body = [&]() -> boost::asio::awaitable<void> { co_await never.wait(); };
  auto before = runtime::spawn(rt->executor(), body());
  auto after = runtime::spawn(rt->executor(), body());
  CallScope scope;
  scope.track(before.abort_handle());
  EXPECT_FALSE(scope.cancelled());
  scope.cancel();
  EXPECT_TRUE(scope.cancelled());
  scope.track(after.abort_handle());
  EXPECT_FALSE(rt->block_on(before.join()).has_value());
  EXPECT_FALSE(rt->block_on(after.join()).has_value());
}

class RunSubagent : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = test_support::FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(fake_->address(), "tok");
    ASSERT_TRUE(client);
    auto ctx = std::make_shared<ChildContext>();
    ctx->client = *client;
    ctx->run_owner_id = "user-1";
    ctx->config = std::make_shared<Config>();
    ctx->aborts = std::make_shared<manager::ActiveRunAborts>();
    ctx->workers = rt_->executor();
    ctx_ = ctx;
  }
  ChildInputs inputs() {
    ChildInputs in;
    in.spec = find_spec("explore");
    in.link = {"parent", "am-parent", "explore", "Look"};
    in.prompt = "find it";
    in.max_turns = 30;
    in.budget_secs = 600;
    in.scope = std::make_shared<CallScope>();
    return in;
  }
  SubagentResult run(ChildInputs in) { return rt_->block_on(run_subagent(ctx_, std::move(in))); }

  std::unique_ptr<runtime::Runtime> rt_ = runtime::testing::make_runtime(2);
  std::unique_ptr<test_support::FakeWorkspaceManager> fake_;
  std::shared_ptr<const ChildContext> ctx_;
};

TEST_F(RunSubagent, SessionNotCreated) {
  fake_->fail_next("CreateSubagentSession", 1, grpc::StatusCode::UNAVAILABLE, "down");
  SubagentResult r = run(inputs());
  EXPECT_EQ(r.status, kError);
  EXPECT_THAT(r.result, ::testing::StartsWith("failed to create subagent session: "));
  EXPECT_THAT(r.result, ::testing::EndsWith("; child was not started (no synthetic session id)"));
  EXPECT_EQ(r.session_id, "");
  EXPECT_EQ(r.title, "Look");
  ASSERT_EQ(fake_->calls_of("CreateSubagentSession").size(), 1u);  // one attempt
  proto::CreateSubagentSessionRequest sent;
  ASSERT_TRUE(sent.ParseFromString(fake_->calls_of("CreateSubagentSession")[0].request));
  EXPECT_EQ(sent.parent_session_id(), "parent");
  EXPECT_EQ(sent.parent_message_id(), "am-parent");
  EXPECT_EQ(sent.subagent_name(), "explore");
  EXPECT_EQ(sent.subagent_title(), "find it");
  EXPECT_EQ(sent.user_id(), "user-1");

  fake_->set_replies("CreateSubagentSession", std::vector<proto::CreateSubagentSessionResponse>{{}});
  r = run(inputs());
  EXPECT_EQ(r.status, kError);
  EXPECT_EQ(r.result, "CreateSubagentSession returned empty session ids; child was not started");
  EXPECT_TRUE(fake_->calls_of("FinalizeMessage").empty());
}

TEST_F(RunSubagent, EndedCallSendsNothing) {
  ChildInputs in = inputs();
  in.scope->cancel();
  SubagentResult r = run(std::move(in));
  EXPECT_EQ(r.status, kError);
  EXPECT_TRUE(fake_->calls().empty());
}

}  // namespace
}  // namespace tolvo::agent::subagents
