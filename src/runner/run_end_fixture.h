// Test fixture of the end-of-run modules: an in-process fake workspace
// manager holding session "s1" with user message "u1" and assistant message
// "am1", a client of it, a runtime, the turn of that pair, and scripted run
// streams whose run task stays parked until the drain aborts it.
#ifndef TOLVO_SRC_RUNNER_RUN_END_FIXTURE_H_
#define TOLVO_SRC_RUNNER_RUN_END_FIXTURE_H_

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>


#include "lib/runtime/first_of.h"
#include "lib/runtime/notify.h"
#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"
#include "src/agent/stream/stream.h"
#include "src/manager/client.h"
#include "src/runner/agent_runner.h"
#include "src/telemetry/capture.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::runner::testing {

using event::AgentEvent;

inline AgentEvent text(std::string t) { return {AgentEvent::TextDelta{std::move(t)}}; }
inline AgentEvent reasoning(std::string t) { return {AgentEvent::ReasoningDelta{std::move(t)}}; }
inline AgentEvent tool_call(std::string id, std::string name, nlohmann::json args = nlohmann::json::object()) {
  return {AgentEvent::ToolCall{std::move(id), std::move(name), std::move(args)}};
}
inline AgentEvent tool_result(std::string id, std::string t) { return {AgentEvent::ToolResult{std::move(id), std::move(t)}}; }
inline AgentEvent paused(std::string tool, std::string paused_id, std::string call_id) {
  return {AgentEvent::Paused{std::move(tool), std::move(paused_id), std::move(call_id)}};
}
inline AgentEvent error(std::string t) { return {AgentEvent::Error{std::move(t)}}; }
inline AgentEvent done(std::string response, uint64_t in = 0, uint64_t out = 0) {
  AgentEvent::Done d;
  d.response = std::move(response);
  d.input_tokens = in;
  d.output_tokens = out;
  return {std::move(d)};
}

// One row the fake holds under session "s1".
struct Row {
  std::string role;
  std::string content;
  std::string status;
};

// A run whose events are all queued before anyone reads them.
struct ScriptedRun {
  std::optional<agent::stream::AgentStream> stream;
  std::shared_ptr<runtime::Notify> release = std::make_shared<runtime::Notify>();
  std::optional<runtime::TaskHandle<void>> task;
};

class RunEndTest : public ::testing::Test {
 protected:
  RunEndTest() {
    fake_ = test_support::FakeWorkspaceManager::start();
    EXPECT_TRUE(fake_);
    fake_->with_state([](test_support::FakeState& st) {
      test_support::FakeSession& s = st.sessions["s1"];
      s.session.set_id("s1");
      test_support::FakeMessage user;
      user.message.set_id("u1");
      user.message.set_role("user");
      user.status = "processing";
      s.messages.push_back(user);
      test_support::FakeMessage reply;
      reply.message.set_id("am1");
      reply.message.set_role("assistant");
      reply.status = "processing";
      s.messages.push_back(reply);
      return 0;
    });
    client_ = *manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "t");
    rt_ = runtime::testing::make_runtime();
    turn_.session_id = "s1";
    turn_.assistant_message_id = "am1";
    turn_.user_message_id = "u1";
    turn_.prompt = "hi";
    turn_.user_id = "user-1";
    turn_.model = "gpt-5-mini";
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt_->block_on(std::move(task));
  }

  // The rows of session "s1" after the two seeded ones.
  std::vector<Row> new_rows() {
    return fake_->with_state([](test_support::FakeState& st) {
      std::vector<Row> out;
      const auto& messages = st.sessions["s1"].messages;
      for (size_t i = 2; i < messages.size(); ++i) {
        out.push_back({messages[i].message.role(), messages[i].message.content(), messages[i].status});
      }
      return out;
    });
  }

  test_support::FakeMessage message(const std::string& id) {
    return fake_->with_state([&](test_support::FakeState& st) { return *st.find_message("s1", id); });
  }

  // Queues `events` (then the end of the stream when `end`) before the
  // stream is read.
  ScriptedRun script(const std::vector<AgentEvent>& events, bool end = true) {
    ScriptedRun r;
    auto channel = std::make_shared<agent::stream::AgentEventChannel>(rt_->executor(), agent::stream::kAgentEventCapacity);
    for (const AgentEvent& ev : events) EXPECT_TRUE(channel->try_send(boost::system::error_code{}, ev));
    if (end) {
      EXPECT_TRUE(channel->try_send(boost::system::error_code{}, std::nullopt));
    }
    auto park = [](std::shared_ptr<runtime::Notify> release) -> boost::asio::awaitable<void> {
      co_await release->wait();
    };
    r.task.emplace(runtime::spawn(rt_->executor(), park(r.release)));
    r.stream.emplace(channel, r.task->abort_handle());
    return r;
  }

  // Waits for the run task to end by an abort (false when it has not ended
  // so within a generous bound); the task is released afterwards.
  bool aborted(ScriptedRun& r) {
    
    auto wait = [&]() -> boost::asio::awaitable<bool> {
      auto join = r.task->join();
      auto bound = runtime::testing::sleep_for(std::chrono::seconds(10));
      auto ended = co_await runtime::first_of(std::move(join), std::move(bound));
      if (ended.index() != 0) co_return false;
      const Result<void>& joined = std::get<0>(ended);
      co_return !joined && joined.error().find<runtime::TaskAborted>() != nullptr;
    };
    const bool was_aborted = rt_->block_on(wait());
    r.release->notify_one();
    return was_aborted;
  }

  // Whether the run task was still running: it is released and ends normally.
  bool still_running(ScriptedRun& r) {
    r.release->notify_one();
    return rt_->block_on(r.task->join()).has_value();
  }

  telemetry::LogCapture lines_{telemetry::Filter::from_env_value("debug")};
  std::unique_ptr<test_support::FakeWorkspaceManager> fake_;
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::unique_ptr<runtime::Runtime> rt_;
  SessionTurn turn_;
};

}  // namespace tolvo::runner::testing

#endif  // TOLVO_SRC_RUNNER_RUN_END_FIXTURE_H_
