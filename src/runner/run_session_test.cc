/*
 * Drives whole turns through AgentRunner::run_session against a fake manager and a fake model
 * proxy, and checks what each ending leaves behind. A test scripts the proxy's answer, sometimes
 * rebuilds the runner with hooks in RunSeams, runs a turn, then reads the outcome, the recorded
 * manager calls, the published events and the log lines. The cases cover a completed turn, a
 * failed set-up, stops before and just after the spawn, and a manager that refuses the final write
 * for a while.
 */
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "src/manager/active_aborts.h"
#include "src/runner/run_fixture.h"
#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"

namespace tolvo::runner {
namespace {

namespace asio = boost::asio;

// The proxy is a member, so it is already constructed when SetUp asks for its base URL. A test
// that needs hooks calls make_runner again, which replaces the runner SetUp made, and must do so
// before it starts the turn.
class RunSession : public testing::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    make_runner(std::make_shared<RunSeams>());
  }
  // The runner's settings point its model at the fake proxy.
  void make_runner(std::shared_ptr<const RunSeams> seams) {
    Config config;
    config.settings.llm_base_url = proxy_.base_url();
    RunFixture::make_runner(std::move(seams), std::move(config));
  }

  // Announces the start with begin_start before run_session, because the stop-while-starting rule
  // works on a start that has been announced. The id is copied out first, since the turn itself is
  // moved into run_session. The lambda captures nothing and takes its inputs as parameters, so
  // they live in the coroutine frame and not in a closure that is gone while the coroutine waits.
  Result<RunOutcome> run_turn(SessionTurn t) {
    return run([](AgentRunner& runner, SessionTurn t) -> asio::awaitable<Result<RunOutcome>> {
      std::string id = t.session_id;
      co_await runner.active_aborts()->begin_start(std::move(id));
      co_return co_await runner.run_session(std::move(t));
    }(*runner_, std::move(t)));
  }

  // The status updates of the assistant message, as (status, content).
  std::vector<std::pair<std::string, std::string>> status_updates() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& call : fake_->calls_of("UpdateMessageStatus")) {
      proto::UpdateMessageStatusRequest r;
      EXPECT_TRUE(r.ParseFromString(call.request));
      // Updates of other messages are dropped, so the exact comparisons in the tests speak of the
      // assistant message alone.
      if (r.message_id() == "am-1") out.emplace_back(r.status(), r.content());
    }
    return out;
  }

  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    for (const std::string& e : fake_->with_state([](test_support::FakeState& st) { return st.events; })) {
      out.push_back(nlohmann::json::parse(e));
    }
    return out;
  }

  fake_llm::FakeLlmProxy proxy_;
};

TEST_F(RunSession, ACompletedTurnKeepsTheSessionAndRecordsTheSetupSpans) {
  proxy_.set_default(fake_llm::text_stream({"Hel", "lo"}));
  auto outcome = run_turn(turn());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  // A session in the outcome marks a run that reached its own end; the stopped paths return an
  // outcome without one.
  ASSERT_TRUE(outcome->session.has_value());
  EXPECT_EQ(proxy_.requests().size(), 1u);
  auto finalized = fake_->with_state([](test_support::FakeState& st) { return st.finalized; });
  ASSERT_EQ(finalized.size(), 1u);
  EXPECT_EQ(finalized[0].status(), "done");
  EXPECT_EQ(finalized[0].content(), "Hello");

  auto requests = fake_->with_state([](test_support::FakeState& st) { return st.run_requests; });
  ASSERT_TRUE(requests.contains("am-1"));
  const auto trace = nlohmann::json::parse(requests.at("am-1").trace_json());
  std::vector<std::string> setup;
  for (const auto& span : trace["spans"]) {
    if (span["kind"] == "setup") setup.push_back(span["name"]);
  }
  // Four of these ten spans come from run_setup's concurrent branches and six from the sequential
  // steps of prepare_run. The order of the concurrent ones is not fixed, so the names are compared
  // sorted. "connections" is there because the turn is interactive.
  std::sort(setup.begin(), setup.end());
  EXPECT_EQ(setup, (std::vector<std::string>{"build_agent", "connections", "detect_resume", "init_fs", "list_skills",
                                             "load_person_tokens", "load_skills", "prepare_scope", "resolve_model",
                                             "resolve_tools"}));
  // The turn is registered and cleared again.
  EXPECT_EQ(lines_.grep("registered active run abort handle").size(), 1u);
  EXPECT_EQ(lines_.grep("cleared active run abort handle").size(), 1u);
}

// Two tags against one media key make the set-up fail. The error text is expected in three places:
// the returned error, the content of the stopped message and the agent_end event. One status
// update and one event show that the failure was reported once, although it passes through several
// layers on its way out.
TEST_F(RunSession, AttachmentTagsBeyondTheMediaKeysStopTheTurnBeforeAnyModelCall) {
  SessionTurn t = turn();
  t.prompt = "see <<file:.tolvo/attachments/a.png>> and <<file:.tolvo/attachments/b.png>>";
  t.media = {"m/a.png"};
  auto outcome = run_turn(std::move(t));
  const std::string want = "attachment sync failed: chat attachment tags (2) exceed media keys (1)";
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), want);
  EXPECT_EQ(status_updates(), (std::vector<std::pair<std::string, std::string>>{{"stopped", want}}));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["type"], "agent_end");
  EXPECT_EQ(ev[0]["data"]["error"], want);
  EXPECT_EQ(ev[0]["data"]["success"], false);
  EXPECT_TRUE(proxy_.requests().empty());
  // The counts are compared before a download is tried, so even the attachment that has a key is
  // not fetched.
  EXPECT_TRUE(fake_->calls_of("GetChatObject").empty());
}

// The stop arrives after begin_start and before run_session, so there is no task to abort yet and
// the registry has to remember it. The run then ends through finish_stopped_start. A stop is no
// error: the outcome has a value but no session, and the message is closed with empty content.
TEST_F(RunSession, AStopBeforeTheSpawnCancelsTheStart) {
  proxy_.set_default(fake_llm::text_stream({"never"}));
  auto outcome = run([](AgentRunner& runner, SessionTurn t) -> asio::awaitable<Result<RunOutcome>> {
    std::string id = t.session_id, stop_id = t.session_id;
    co_await runner.active_aborts()->begin_start(std::move(id));
    co_await runner.active_aborts()->abort(std::move(stop_id));
    co_return co_await runner.run_session(std::move(t));
  }(*runner_, turn()));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->session.has_value());
  EXPECT_EQ(status_updates(), (std::vector<std::pair<std::string, std::string>>{{"stopped", ""}}));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["data"]["error"], "stopped");
  EXPECT_TRUE(proxy_.requests().empty());
  EXPECT_EQ(lines_.grep("start cancelled before spawn; finalizing as stopped").size(), 1u);
}

TEST_F(RunSession, AStopBetweenTheStartAndTheRegistrationAbortsTheNewRun) {
  // The proxy would stall forever: only the abort can end this run.
  fake_llm::ScriptedResponse stall = fake_llm::text_stream({"partial"});
  stall.stall_after = 0;
  proxy_.set_default(stall);
  auto seams = std::make_shared<RunSeams>();
  std::shared_ptr<manager::ActiveRunAborts> aborts;
  // The hook runs inside spawn_run, after the stream was spawned and before register_run, which is
  // the gap under test. It captures the pointer by reference because the registry belongs to a
  // runner that is built from these very seams.
  seams->after_spawn = [&aborts](std::string session_id) -> asio::awaitable<void> {
    co_await aborts->abort(std::move(session_id));
  };
  make_runner(seams);
  // Must come after make_runner and before run_turn: the hook dereferences this pointer during the
  // run.
  aborts = runner_->active_aborts();
  auto outcome = run_turn(turn());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_FALSE(outcome->session.has_value());
  EXPECT_EQ(lines_.grep("run registered after stop during start-up; aborting immediately").size(), 1u);
  EXPECT_EQ(lines_.grep("agent run aborted externally; finalizing as stopped").size(), 1u);
  // Storing the partial run may add updates of its own, so the last one is checked and not the
  // whole list.
  ASSERT_FALSE(status_updates().empty());
  EXPECT_EQ(status_updates().back().first, "stopped");
  // A stopped run is closed with UpdateMessageStatus; FinalizeMessage is kept for a run that
  // completed.
  EXPECT_TRUE(fake_->with_state([](test_support::FakeState& st) { return st.finalized; }).empty());
}

// FinalizeMessage refused for a while (a manager restarting): the reply is
// sent again with backoff and lands, and the run completes.
TEST_F(RunSession, AFinalisationOutlastsAManagerOutage) {
  proxy_.set_default(fake_llm::text_stream({"Hel", "lo"}));
  fake_->fail_next("FinalizeMessage", 2, grpc::StatusCode::DEADLINE_EXCEEDED);
  auto outcome = run_turn(turn());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  // Two refusals and the attempt that lands make three calls, with one resend logged per refusal
  // and a single stored reply.
  EXPECT_EQ(fake_->calls_of("FinalizeMessage").size(), 3u);
  auto finalized = fake_->with_state([](test_support::FakeState& st) { return st.finalized; });
  ASSERT_EQ(finalized.size(), 1u);
  EXPECT_EQ(finalized[0].content(), "Hello");
  EXPECT_EQ(lines_.grep("settling a message failed; sending it again").size(), 2u);
}

// A throw in the set-up (an endless peer answer ends in std::bad_alloc) is a
// failed run: the assistant message is stopped with the failed-run text, not
// the exception's, and agent_end is published.
TEST_F(RunSession, AThrowDuringTheSetUpFinalisesTheMessageAsFailed) {
  proxy_.set_default(fake_llm::text_stream({"never"}));
  auto seams = std::make_shared<RunSeams>();
  // The exception leaves load_run_skills in the middle of prepare_run. prepare_run_keeping catches
  // it and prepare_unless_stopped turns it into a failed run.
  seams->skills.load_skill_dirs = [](const std::vector<std::filesystem::path>&) -> std::vector<agent::skills::Skill> {
    throw std::bad_alloc();
  };
  make_runner(seams);
  auto outcome = run_turn(turn());
  ASSERT_FALSE(outcome.has_value());
  // The exception's own text stays in the returned error for the caller, while the message and the
  // event carry the general failed-run text.
  EXPECT_THAT(outcome.error().chain(), ::testing::HasSubstr("bad_alloc"));
  const std::string shown = failed_run_text();
  EXPECT_EQ(status_updates(), (std::vector<std::pair<std::string, std::string>>{{"stopped", shown}}));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["data"]["error"], shown);
  EXPECT_TRUE(proxy_.requests().empty());
}

}  // namespace
}  // namespace tolvo::runner
