/*
 * Drives the calls that store a run's end against a fake gRPC service and checks what reaches it:
 * tool rows, run snapshots, status updates, bills and events. A test shapes turn_ and the steps,
 * wraps the call in a coroutine, runs it to its end with run(), then reads the fake's state and
 * the captured log lines. That state lasts for a whole test, so table-driven tests count from a
 * starting point or erase the earlier record. Faults are set on the fake before the call they
 * should hit.
 */
#include "src/runner/finalize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/agent/history/history.h"
#include "src/runner/run_end_fixture.h"

namespace tolvo::runner {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using agent::run_steps::Steps;
using testing::Row;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

agent::run_steps::Step step(std::string type, std::string name, std::string arguments, std::string content) {
  agent::run_steps::Step s;
  s.set_type(std::move(type));
  s.set_name(std::move(name));
  s.set_arguments(std::move(arguments));
  s.set_content(std::move(content));
  return s;
}

// Content comes before arguments, the reverse of step(), so a case can leave the arguments out.
// The default equals that of call_row().
agent::run_steps::Step call(std::string name, std::string content, std::string arguments = R"({"path":"a"})") {
  return step("tool_call", std::move(name), std::move(arguments), std::move(content));
}

class PersistRun : public testing::RunEndTest {
 protected:
  std::vector<PersistedExchange> exchanges(const Steps& steps, std::optional<size_t> paused_step,
                                           std::optional<std::string> paused_call_id) {
    // A coroutine lambda reads its captures through the closure object, so the closure is a named
    // local that lives until run() has returned.
    auto go = [&]() -> asio::awaitable<std::vector<PersistedExchange>> {
      std::optional<std::string> id = paused_call_id;
      co_return co_await persist_tool_exchanges(*client_, turn_, steps, paused_step, std::move(id));
    };
    return run(go());
  }
};

// The arguments are embedded as parsed JSON, not as a quoted string. json::parse throws on
// malformed text, so the case with broken arguments expects {} here.
std::string call_row(std::string id, std::string name, std::string args = R"({"path":"a"})") {
  return nlohmann::ordered_json{{"tool_call_id", id}, {"tool_name", name}, {"arguments", json::parse(args)}}.dump();
}

std::string result_row(const std::string& id, const std::string& status, const std::string& output) {
  // Keys in the stored order.
  return nlohmann::ordered_json{{"tool_call_id", id}, {"status", status}, {"output", output}}.dump();
}

TEST_F(PersistRun, ToolExchangeIdsStatusesAndOutputs) {
  // The dashes are dropped when the id becomes a suffix: 7d1e-42ab gives rf0-7d1e42ab in a
  // completed run and pf0-7d1e42ab in a paused one.
  turn_.assistant_message_id = "7d1e-42ab";
  const std::string big(70000, 'x');
  // In the first case the message at step 1 takes no number, so write, at step 3, is pf2. ask, at
  // step 2, takes the given call id instead of pf1; write comes after the pause, so its empty
  // output becomes kNotRunText. In the completed run an empty output stays empty, and load_skill
  // is recognised despite its spaces, which leaves rf0 to read.
  struct Case {
    const char* name;
    Steps steps;
    // Indexes all steps, messages included, not just the calls. In the second case 7 is beyond the
    // two steps, so the pause falls to ask, the last call.
    std::optional<size_t> paused_step;
    std::optional<std::string> paused_call_id;
    std::vector<PersistedExchange> want;
  } cases[] = {
      {"paused run, second call paused",
       {call("read", "r1"), step("message", "", "", "text"), call("ask", ""), call("write", "")},
       2,
       "call-ask",
       {{call_row("pf0-7d1e42ab", "read"), result_row("pf0-7d1e42ab", "completed", "r1")},
        {call_row("call-ask", "ask"), result_row("call-ask", "paused", "awaiting approval")},
        {call_row("pf2-7d1e42ab", "write"), result_row("pf2-7d1e42ab", "completed", std::string(kNotRunText))}}},
      {"paused step not a call: the last call is paused",
       {call("read", "r1"), call("ask", "")},
       7,
       "call-ask",
       {{call_row("pf0-7d1e42ab", "read"), result_row("pf0-7d1e42ab", "completed", "r1")},
        {call_row("call-ask", "ask"), result_row("call-ask", "paused", "awaiting approval")}}},
      {"completed run: load_skill skipped and not counted, bad arguments, empty output",
       {call(" load_skill ", "body"), call("read", "r1", "{not json"), call("write", "")},
       std::nullopt,
       std::nullopt,
       {{call_row("rf0-7d1e42ab", "read", "{}"), result_row("rf0-7d1e42ab", "completed", "r1")},
        {call_row("rf1-7d1e42ab", "write"), result_row("rf1-7d1e42ab", "completed", "")}}},
      {"long output cut with the note",
       {call("read", big)},
       std::nullopt,
       std::nullopt,
       {{call_row("rf0-7d1e42ab", "read"),
         result_row("rf0-7d1e42ab", "completed", agent::history::truncate_tool_result(big, 65536))}}},
  };
  for (const Case& c : cases) {
    // Rows of earlier cases stay in the fake, so this case's rows begin at this offset.
    const size_t before = new_rows().size();
    std::vector<PersistedExchange> got = exchanges(c.steps, c.paused_step, c.paused_call_id);
    EXPECT_EQ(got, c.want) << c.name;
    std::vector<Row> rows = new_rows();
    // Exchange i fills rows before + 2i (call) and before + 2i + 1 (result), so three exchanges
    // give six rows. Asserted because the loop indexes by it.
    ASSERT_EQ(rows.size(), before + 2 * c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(rows[before + 2 * i].role, "tool_call") << c.name;
      EXPECT_EQ(rows[before + 2 * i].content, c.want[i].call) << c.name;
      EXPECT_EQ(rows[before + 2 * i + 1].role, "tool_result") << c.name;
    }
  }
  // The expected row was made with this same function, so the note is checked separately: 70000
  // bytes exceed the limit of 65536.
  EXPECT_THAT(agent::history::truncate_tool_result(big, 65536), HasSubstr("tool result truncated"));
}

TEST_F(PersistRun, AFailedToolCallRowDropsItsResultRow) {
  fake_->fail_next("CreateAssistantMessage", 1, grpc::StatusCode::INTERNAL);
  fake_->fail_call("CreateAssistantMessage", 2, grpc::StatusCode::INTERNAL);
  std::vector<PersistedExchange> got = exchanges({call("read", "r1"), call("write", "w1")}, std::nullopt, std::nullopt);
  // The faults queue up: the first tool_call row fails, so its result is not
  // written; the third call, the second result row, fails too.
  std::vector<Row> rows = new_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].role, "tool_call");
  // read lost its call row and write its result row; an exchange is returned when both of its rows
  // were stored.
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(lines_.grep("tool-flush: failed to persist tool_call message").size(), 1u);
  EXPECT_EQ(lines_.grep("tool-flush: failed to persist tool_result message").size(), 1u);
}

TEST_F(PersistRun, SnapshotsDropAnOpenCallUnlessKept) {
  struct Case {
    const char* name;
    Steps steps;
    // An open call here is one with empty content. load_skill is left out even with this flag set,
    // and a list with nothing left sends no request.
    bool keep_open_call;
    size_t want_steps;  // 0: nothing sent
  } cases[] = {
      {"open call dropped", {call("read", "")}, false, 0},
      {"open call kept", {call("read", "")}, true, 1},
      {"finished call", {call("read", "r1")}, false, 1},
      {"load_skill only", {call("load_skill", "x")}, true, 0},
      {"no steps", {}, true, 0},
  };
  for (const Case& c : cases) {
    // Removes the run stored by an earlier case, so that a case expecting one can't pass on a
    // stale record.
    fake_->with_state([](test_support::FakeState& st) { return st.runs.erase("am1"); });
    const size_t calls = fake_->calls_of("CreateAgentRun").size();
    auto go = [&]() -> asio::awaitable<void> {
      co_await persist_completed_steps(*client_, turn_, c.steps, c.keep_open_call);
    };
    run(go());
    auto stored = fake_->with_state([](test_support::FakeState& st) -> std::optional<proto::AgentRun> {
      if (!st.runs.contains("am1")) return std::nullopt;
      return st.runs["am1"];
    });
    if (c.want_steps == 0) {
      EXPECT_EQ(fake_->calls_of("CreateAgentRun").size(), calls) << c.name;
    } else {
      ASSERT_TRUE(stored) << c.name;
      EXPECT_EQ(stored->steps_size(), static_cast<int>(c.want_steps)) << c.name;
      EXPECT_EQ(stored->content(), "") << c.name;
    }
  }
}

TEST_F(PersistRun, WithoutAnAssistantMessageNothingIsSent) {
  turn_.assistant_message_id.clear();
  const Steps steps{call("read", "r")};
  auto go = [&]() -> asio::awaitable<std::vector<PersistedExchange>> {
    std::string status = "paused", content = "x", error = "y", failure = "boom", model = "m";
    co_await finalize_assistant_message(*client_, turn_, status, content);
    co_await persist_agent_run_snapshot(*client_, turn_, steps, content, true);
    co_await publish_agent_end_failed(*client_, turn_, content, error);
    co_await finalize_failed_run(*client_, turn_, failure);
    RunUsage usage;
    std::string provider = "litellm";
    auto answer = std::make_shared<const std::string>(content);
    Status billed = co_await finalize_with_usage(*client_, turn_, status, answer, model, usage, provider);
    // Having no message to finalise counts as success, not as an error.
    EXPECT_TRUE(billed);
    std::optional<size_t> no_step;
    std::optional<std::string> no_id;
    co_return co_await persist_tool_exchanges(*client_, turn_, steps, no_step, no_id);
  };
  EXPECT_TRUE(run(go()).empty());
  EXPECT_TRUE(fake_->calls().empty());
  // Six functions are awaited above but the skip is logged three times in total, so a silent
  // return is normal for some.
  EXPECT_EQ(lines_.grep("skipping finalize: no assistant_id").size(), 3u);
}

TEST_F(PersistRun, FailedRunIsStoppedAndAnnouncedEvenWhenTheUpdateFails) {
  const std::string failure = "project filesystem init failed: \"quoted\"\nnext line";
  fake_->fail_next("UpdateMessageStatus", 1, grpc::StatusCode::INTERNAL);
  auto go = [&]() -> asio::awaitable<void> {
    std::string text = failure;
    co_await finalize_failed_run(*client_, turn_, std::move(text));
  };
  run(go());
  EXPECT_EQ(lines_.grep("failed to finalize assistant message").size(), 1u);
  std::vector<std::string> events = fake_->with_state([](test_support::FakeState& st) { return st.events; });
  ASSERT_EQ(events.size(), 1u);
  // Compared as text, so key order and the escaping of the quotes and newline count. The failure
  // text is both content and error, and the event goes out although the status update failed.
  EXPECT_EQ(events[0], nlohmann::ordered_json({{"type", "agent_end"},
                                               {"data",
                                                {{"session_id", "s1"},
                                                 {"message_id", "am1"},
                                                 {"content", failure},
                                                 {"success", false},
                                                 {"error", failure}}}})
                           .dump());

  // The one queued failure is used up, so this second run reaches the message row.
  run(go());
  EXPECT_EQ(message("am1").status, "stopped");
  EXPECT_EQ(message("am1").message.content(), failure);
}

TEST_F(PersistRun, UsageFinalisationSendsTheBillAndNamesItsFailure) {
  auto go = [&]() -> asio::awaitable<Status> {
    std::string status = "done", model = "gpt-5-mini", provider = " openai ";
    auto content = std::make_shared<const std::string>("answer");
    RunUsage usage{1, 2, 3, 4, 5};
    co_return co_await finalize_with_usage(*client_, turn_, status, content, model, usage, provider);
  };
  ASSERT_TRUE(run(go()));
  auto sent = fake_->with_state([](test_support::FakeState& st) { return st.finalized.back(); });
  EXPECT_EQ(sent.status(), "done");
  EXPECT_EQ(sent.content(), "answer");
  EXPECT_TRUE(sent.completed());
  EXPECT_EQ(sent.user_id(), "user-1");
  EXPECT_EQ(sent.provider(), " openai ");
  EXPECT_EQ(sent.reasoning_tokens(), 5u);

  fake_->fail_next("FinalizeMessage", 1, grpc::StatusCode::INTERNAL, "no bill");
  Status failed = run(go());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("finalize_message rpc failed: "));
  EXPECT_THAT(failed.error().message(), HasSubstr("no bill"));
}

}  // namespace
}  // namespace tolvo::runner
