// The drain loop against the in-process fake workspace manager, with the real
// registry, a scripted runner and a manual clock.
#include "src/drain/drain_loop.h"
#include "src/drain/load_session.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/deadline.h"
#include "lib/runtime/test_support.h"
#include "src/agent/tools/mcp/external.h"
#include "src/manager/client_methods.h"
#include "src/manager/settle.h"
#include "src/agent/checkpoint.h"
#include "src/drain/claimed_turn.h"
#include "src/drain/conflict_gate.h"
#include "src/drain/left_turn.h"
#include "src/telemetry/capture.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"
#include "tests/support/scripted_runner.h"

namespace tolvo::drain::session_drain {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using runtime::ManualClock;
using test_support::FakeMessage;
using test_support::FakeState;
using test_support::RunAction;
using test_support::ScriptedRunner;

constexpr auto kGrace = 600s;

struct Msg {
  std::string id;
  std::string content = "hello";
  std::string status = "queued";
  std::string assistant_message_id = "";
};

class DrainLoop : public ::testing::Test {
 public:
  void SetUp() override { start(ManualClock::Mode::kHeld); }
  void start(ManualClock::Mode mode, std::optional<runtime::Clock::duration> grace = kGrace, Config config = {}) {
    lines_.reset();
    lines_ = std::make_unique<telemetry::LogCapture>(*telemetry::Filter::parse("debug"));
    root_ = fs::temp_directory_path() / ("drain_loop_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    config.settings.dirs.workspace_root = root_;
    fake_ = test_support::FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
    ASSERT_TRUE(client);
    client_ = *client;
    clock_ = std::make_shared<ManualClock>(mode);
    rt_ = runtime::testing::make_runtime();
    runner_ = std::make_shared<ScriptedRunner>(client_, std::move(config));
    DrainOptions options{runner_, client_, clock_, grace, nullptr};
    options.before_ending = [this]() -> asio::awaitable<void> {
      if (auto hook = std::exchange(hook_, nullptr)) co_await hook();
    };
    registry_ = std::make_unique<WarmSessionRegistry>(rt_->executor(), runner_->active_aborts(), root_,
                                                      make_drain_fn(std::move(options)));
  }
  void TearDown() override {
    rt_->shutdown();
    registry_.reset();
    // Calls of aborted loops may still be in gRPC's hands; their channel
    // stays until the process ends, as in the host.
    static auto* retired = new std::vector<std::shared_ptr<manager::WorkspaceManagerClient>>;
    retired->push_back(std::move(client_));
    runner_.reset();
    fs::remove_all(root_);
  }

  void seed(std::vector<Msg> messages, std::string session = "s1") {
    fake_->with_state([&](FakeState& st) {
      auto& s = st.sessions[session];
      s.session.set_id(session);
      for (const Msg& m : messages) {
        FakeMessage fm;
        fm.message.set_id(m.id);
        fm.message.set_role("user");
        fm.message.set_content(m.content);
        fm.message.set_assistant_message_id(m.assistant_message_id);
        fm.status = m.status;
        s.messages.push_back(fm);
      }
      return 0;
    });
  }
  bool ping(const std::string& id = "s1") { return rt_->block_on(registry_->ping(id)); }
  bool stop(const std::string& id = "s1") { return rt_->block_on(registry_->abort(id)); }
  // The loop has entered its n-th wait on the clock (idle or gate).
  void until_waits(size_t n) { clock_->wait_for_sleeps(n); }
  // Waits until a line holding `text` is logged; fails after 10 s.
  // The ceiling only bounds a hung test; the 300-poll gate case needs more
  // than 10 s under TSan on a loaded machine.
  void until_logged(std::string_view text, std::chrono::seconds ceiling = 10s) {
    ASSERT_TRUE(lines_->wait_for(text, ceiling)) << text;
  }
  size_t logged(std::string_view text) { return lines_->grep(text).size(); }
  // The session's claimed-turn record is readable and holds no open turn.
  bool no_open_turn() {
    Result<std::optional<ClaimedTurn>> turn = load_claimed_turn_at(root_, "s1");
    return turn && !*turn;
  }

  // "UpdateMessageStatus id=status" and "CreateAssistantMessage parent=id", in call order.
  std::vector<std::string> claim_calls() {
    std::vector<std::string> out;
    for (const auto& call : fake_->calls()) {
      if (call.method == "UpdateMessageStatus") {
        proto::UpdateMessageStatusRequest r;
        r.ParseFromString(call.request);
        out.push_back(r.message_id() + "=" + r.status());
      } else if (call.method == "CreateAssistantMessage") {
        proto::CreateAssistantMessageRequest r;
        r.ParseFromString(call.request);
        out.push_back("create parent=" + r.parent_message_id());
      }
    }
    return out;
  }
  std::string status_of(const std::string& id, const std::string& session = "s1") {
    return fake_->with_state([&](FakeState& st) { return st.find_message(session, id)->status; });
  }

  std::unique_ptr<telemetry::LogCapture> lines_;
  fs::path root_;
  std::unique_ptr<test_support::FakeWorkspaceManager> fake_;
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<ScriptedRunner> runner_;
  std::unique_ptr<WarmSessionRegistry> registry_;
  std::function<asio::awaitable<void>()> hook_;
};

// A run that marked its user message "done" itself is not marked again; one
// whose mark failed, or that left it, is marked by the loop.
TEST_F(DrainLoop, TheMessageIsMarkedDoneOnceAfterTheRun) {
  struct Case {
    const char* name;
    RunAction action;
    bool runner_mark_refused;
    std::vector<std::string> want;
  } cases[] = {
      {"the run marked it", RunAction::kMarkDone, false, {"u1=processing", "create parent=u1", "u1=done"}},
      {"the run's mark failed", RunAction::kMarkDone, true,
       {"u1=processing", "create parent=u1", "u1=done", "u1=done"}},
      {"the run left it", RunAction::kKeepSession, false, {"u1=processing", "create parent=u1", "u1=done"}},
  };
  for (const Case& c : cases) {
    TearDown();
    start(ManualClock::Mode::kHeld);
    seed({{"u1"}});
    runner_->script({c.action});
    // The claim is the first update of the turn, the run's mark the second.
    if (c.runner_mark_refused) fake_->fail_call("UpdateMessageStatus", 2, grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(ping()) << c.name;
    until_waits(1);
    EXPECT_EQ(claim_calls(), c.want) << c.name;
    EXPECT_EQ(status_of("u1"), "done") << c.name;
  }
}

TEST_F(DrainLoop, PlainMessagesJoinOneTurnAndTheSessionStaysWarm) {
  seed({{"A", "first"}, {"B", "second"}});
  EXPECT_TRUE(ping());
  until_waits(1);
  EXPECT_THAT(claim_calls(), ElementsAre("B=processing", "A=done", "create parent=B", "B=done"));
  auto turns = runner_->turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].prompt, "second");
  EXPECT_EQ(turns[0].user_message_id, "B");
  EXPECT_EQ(turns[0].assistant_message_id, "am-1");
  EXPECT_THAT(turns[0].history_ids, ElementsAre("A", "B"));  // A once, not added twice
  EXPECT_EQ(logged("loaded session into warm cache (cold load)"), 1u);
  EXPECT_EQ(logged("marking user message as processing session_id=s1 message_id=B"), 1u);
  EXPECT_EQ(logged("queue drained; holding warm session for idle grace period"), 1u);

  // The next message runs on the cached session.
  seed({{"C", "third"}});
  EXPECT_FALSE(ping());
  until_waits(2);
  ASSERT_EQ(runner_->turns().size(), 2u);
  EXPECT_THAT(runner_->turns()[1].history_ids, ElementsAre("A", "B"));
  EXPECT_EQ(logged("reusing warm session cache (no history reload)"), 1u);
  EXPECT_EQ(status_of("C"), "done");
}

TEST_F(DrainLoop, TurnsGivenUpBeforeTheRun) {
  struct Case {
    const char* name;
    std::function<void(DrainLoop&)> arrange;
    std::vector<std::string> calls;
    const char* log;
  } cases[] = {
      {"stop before the claim: done, no run",
       [](DrainLoop& t) {
         // The stop lands while the loop reads the conflicts, after begin_start.
         t.fake_->on_typed<proto::GetSessionRequest, proto::SessionLastFileConflictsResponse>(
             "GetSessionLastFileConflicts", [&t](const auto&, auto&, FakeState&) {
               std::promise<void> done;
               auto stop = [](manager::ActiveRunAborts& a, std::promise<void>& p) -> asio::awaitable<void> {
                 co_await a.abort("s1");
                 p.set_value();
               };
               runtime::spawn(t.rt_->executor(), stop(*t.runner_->active_aborts(), done));
               done.get_future().wait();
               return grpc::Status::OK;
             });
       },
       {"u1=done"},
       "stop requested before the run started; not claiming message"},
      {"no assistant message twice: back to the queue",
       [](DrainLoop& t) { t.fake_->fail_next("CreateAssistantMessage", 2, grpc::StatusCode::INTERNAL); },
       {"u1=processing", "create parent=u1", "create parent=u1", "u1=queued"},
       "failed to create assistant message; returning the message to the queue"},
      {"claim refused twice: not run",
       [](DrainLoop& t) { t.fake_->fail_next("UpdateMessageStatus", 2, grpc::StatusCode::INTERNAL); },
       {"u1=processing", "u1=processing"},
       "failed to mark user message as processing; not starting run until the claim sticks"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    start(ManualClock::Mode::kHeld);
    seed({{"u1"}});
    c.arrange(*this);
    EXPECT_TRUE(ping());
    until_waits(1);
    EXPECT_EQ(claim_calls(), c.calls);
    EXPECT_TRUE(runner_->turns().empty());
    EXPECT_EQ(logged(c.log), 1u);
    EXPECT_TRUE(no_open_turn());
  }
}

// A queue that hands out a message without an id, or one this drain has
// already run, again and again: nothing runs twice, and the loop idles.
TEST_F(DrainLoop, AMessageHandedBackIsNotRunAgain) {
  struct Case {
    const char* name;
    std::vector<Msg> queue;
    std::vector<std::string> calls;
    size_t runs;
    const char* log;
  } cases[] = {
      {"no id", {{""}}, {}, 0, "refusing a queued message without an id"},
      {"no id before a good one", {{""}, {"u2"}}, {"u2=processing", "create parent=u2", "u2=done"}, 1,
       "refusing a queued message without an id"},
      {"the same id twice", {{"u1"}, {"u1", "again"}}, {"u1=processing", "create parent=u1", "u1=done"}, 1,
       "refusing a queued message whose id the queue holds twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    start(ManualClock::Mode::kHeld);
    seed(c.queue);
    // The queue as the manager keeps it, whatever the statuses say.
    fake_->on_typed<proto::GetSessionRequest, proto::SessionMessages>(
        "GetPendingMessages", [](const auto&, auto& resp, FakeState& st) {
          for (const FakeMessage& m : st.sessions["s1"].messages) {
            if (m.message.role() == "user") *resp.add_messages() = m.message;
          }
          return grpc::Status::OK;
        });
    EXPECT_TRUE(ping());
    until_waits(1);
    EXPECT_EQ(claim_calls(), c.calls);
    EXPECT_EQ(runner_->turns().size(), c.runs);
    EXPECT_GE(logged(c.log), 1u);
    // A ping reads the queue again and still runs nothing.
    EXPECT_FALSE(ping());
    until_waits(2);
    EXPECT_EQ(runner_->turns().size(), c.runs);
  }
}

TEST_F(DrainLoop, ThrowingRunStillMarksDoneAndTheNextPingStartsAnew) {
  seed({{"u1"}});
  runner_->script({RunAction::kThrow});
  EXPECT_TRUE(ping());
  until_logged("warm drain task failed");
  EXPECT_THAT(lines_->grep("warm drain task failed")[0], HasSubstr("runner threw"));
  EXPECT_EQ(status_of("u1"), "done");
  until_logged("removed session from warm registry");
  // The run's registration is gone: a stop finds nothing.
  EXPECT_FALSE(stop());
  seed({{"u2"}});
  EXPECT_TRUE(ping());
  until_waits(1);
  EXPECT_EQ(status_of("u2"), "done");
}

TEST_F(DrainLoop, FailedRunEndsTheLoopUnlessMoreIsQueued) {
  seed({{"u1"}});
  runner_->script({RunAction::kModelError});
  EXPECT_TRUE(ping());
  until_logged("warm drain task failed");
  EXPECT_EQ(logged("agent run failed: model error"), 1u);
  EXPECT_THAT(lines_->grep("warm drain task failed")[0], HasSubstr("agent error: rate limited"));
}

// A manager away for a while at the end of a turn: the user message's
// "done" is sent again with backoff until it sticks, instead of the message
// staying "processing".
TEST_F(DrainLoop, TheDoneMarkOutlastsAManagerOutage) {
  seed({{"u1"}});
  auto refusals = std::make_shared<std::atomic<int>>(12);
  fake_->on_typed<proto::UpdateMessageStatusRequest, proto::UpdateMessageStatusResponse>(
      "UpdateMessageStatus", [refusals](const auto& req, auto&, FakeState& st) {
        if (req.status() == "done" && refusals->fetch_sub(1) > 0) {
          return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "manager restarting");
        }
        st.find_message(req.session_id(), req.message_id())->status = req.status();
        return grpc::Status::OK;
      });
  EXPECT_TRUE(ping());
  // Twelve back-offs on the loop's clock, then the idle wait.
  for (size_t n = 1; n <= 12; ++n) {
    until_waits(n);
    EXPECT_EQ(status_of("u1"), "processing");
    clock_->advance(manager::kSettleBackoff.max_delay);
  }
  until_waits(13);
  EXPECT_EQ(status_of("u1"), "done");
  EXPECT_EQ(logged("settling a message failed; sending it again"), 12u);
  EXPECT_EQ(logged("failed to mark user message as done"), 0u);
}

// A ping that lands while a loop ends after a failed run is not lost: the
// loop checks its queue again, as the idle ending does.
TEST_F(DrainLoop, APingAsAFailedLoopEndsRunsTheNewMessage) {
  seed({{"u1"}});
  runner_->script({RunAction::kModelError});
  hook_ = [this]() -> asio::awaitable<void> {
    seed({{"u2"}});
    co_await registry_->ping("s1");
  };
  EXPECT_TRUE(ping());
  until_waits(1);
  EXPECT_EQ(logged("ping raced the end of a failed drain; re-checking queue"), 1u);
  ASSERT_EQ(runner_->turns().size(), 2u);
  EXPECT_EQ(runner_->turns()[1].user_message_id, "u2");
  EXPECT_EQ(status_of("u2"), "done");
  EXPECT_EQ(rt_->block_on(registry_->warm_count()), 1u);
}

TEST_F(DrainLoop, AWakeDuringATurnEndsTheNextIdleWaitAtOnce) {
  seed({{"u1"}});
  runner_->script({RunAction::kWaitForRelease});
  EXPECT_TRUE(ping());
  rt_->block_on(runner_->until_registered(1));
  EXPECT_FALSE(ping());  // remembered while the loop is busy
  runner_->release();
  until_waits(2);  // the first idle wait ended at once, a second one began
  EXPECT_EQ(logged("warm session woken by ping; re-checking queue"), 1u);
  EXPECT_EQ(runner_->turns().size(), 1u);
}

TEST_F(DrainLoop, APingRacingTheIdleTimeoutRechecksTheQueue) {
  seed({});
  EXPECT_TRUE(ping());
  until_waits(1);
  hook_ = [this]() -> asio::awaitable<void> { co_await registry_->ping("s1"); };
  clock_->advance(kGrace);
  until_waits(2);
  EXPECT_EQ(logged("ping raced the idle timeout; re-checking queue"), 1u);
  EXPECT_EQ(rt_->block_on(registry_->warm_count()), 1u);
  clock_->advance(kGrace);
  until_logged("warm drain task completed");
  EXPECT_EQ(logged("warm session idle grace period elapsed; shutting down"), 1u);
  EXPECT_EQ(rt_->block_on(registry_->warm_count()), 0u);
}

TEST_F(DrainLoop, AStopReachesTheRunningTurn) {
  seed({{"u1"}});
  runner_->script({RunAction::kWaitUntilAborted});
  EXPECT_TRUE(ping());
  rt_->block_on(runner_->until_registered(1));
  EXPECT_TRUE(stop());
  until_waits(1);
  EXPECT_EQ(status_of("u1"), "done");
  EXPECT_EQ(logged("stop hold: not claiming next queued message until ping"), 1u);
  // The next ping releases the hold and the loop claims again.
  seed({{"u2"}});
  EXPECT_FALSE(ping());
  until_waits(2);
  EXPECT_EQ(status_of("u2"), "done");
}

// The claimed turn is on disk while it runs, with its answer's id, closed
// once the turn is settled, and the record gone when the loop ends.
TEST_F(DrainLoop, TheClaimedTurnIsRecordedUntilItIsSettled) {
  seed({{"u1"}});
  runner_->script({RunAction::kWaitForRelease});
  EXPECT_TRUE(ping());
  rt_->block_on(runner_->until_registered(1));
  Result<std::optional<ClaimedTurn>> kept = load_claimed_turn_at(root_, "s1");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->user_message_id, "u1");
  EXPECT_EQ((*kept)->assistant_message_id, runner_->turns().at(0).assistant_message_id);
  EXPECT_FALSE((*kept)->assistant_message_id.empty());
  runner_->release();
  until_waits(1);
  EXPECT_TRUE(no_open_turn());
  clock_->advance(kGrace);
  until_logged("warm session idle grace period elapsed; shutting down");
  EXPECT_FALSE(fs::exists(claimed_turn_path(root_, "s1")));
}

// A drain that starts where a killed host left a claimed turn settles it
// before anything else, so that no message stays "processing".
TEST_F(DrainLoop, ATurnLeftByAKilledHostIsSettledAsTheDrainStarts) {
  struct Case {
    const char* name;
    std::string assistant_id;       // of the record; "" for a turn killed before its answer existed
    std::string answer_content;     // what the manager holds for the answer
    std::string answer_status;
    bool paused;                    // a pause checkpoint names the answer
    const char* record_text;        // written instead of the record when set
    std::string want_user, want_answer_status, want_answer_content;
    size_t want_turns;
  } cases[] = {
      {"no answer yet: queued again and run", "", "", "", false, nullptr, "done", "", "", 1},
      {"an answer left open: stopped with the text", "a1", "", "processing", false, nullptr, "done", "stopped",
       std::string(kLeftTurnText), 0},
      {"an answer that reached the manager is kept", "a1", "All done.", "done", false, nullptr, "done", "done",
       "All done.", 0},
      {"a paused answer is left to the re-queue", "a1", "", "paused", true, nullptr, "done", "paused", "", 0},
      {"an unreadable record is removed", "a1", "", "processing", false, "{\"session_id\":", "processing",
       "processing", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    start(ManualClock::Mode::kHeld);
    seed({{"u1", "hello", "processing"}});
    if (!c.assistant_id.empty()) {
      fake_->with_state([&](FakeState& st) {
        FakeMessage answer;
        answer.message.set_id(c.assistant_id);
        answer.message.set_role("assistant");
        answer.message.set_content(c.answer_content);
        answer.status = c.answer_status;
        st.sessions["s1"].messages.push_back(answer);
        return 0;
      });
    }
    if (c.paused) {
      ASSERT_TRUE(agent::checkpoint::write_checkpoint_at(root_, {"s1", c.assistant_id, "u1", "tc-1", "ask", "", 0,
                                                                 true}));
    }
    if (c.record_text != nullptr) {
      fs::create_directories(claimed_turn_path(root_, "s1").parent_path());
      std::ofstream(claimed_turn_path(root_, "s1")) << c.record_text;
    } else {
      ASSERT_TRUE(write_claimed_turn_at(root_, {"s1", "u1", c.assistant_id}));
    }
    EXPECT_TRUE(ping());
    until_waits(1);
    EXPECT_EQ(status_of("u1"), c.want_user);
    if (!c.assistant_id.empty()) {
      EXPECT_EQ(status_of(c.assistant_id), c.want_answer_status);
      const std::string content =
          fake_->with_state([&](FakeState& st) { return st.find_message("s1", c.assistant_id)->message.content(); });
      EXPECT_EQ(content, c.want_answer_content);
    }
    EXPECT_EQ(runner_->turns().size(), c.want_turns);
    EXPECT_TRUE(no_open_turn());
  }
}

TEST_F(DrainLoop, ColdLoadFailureEndsTheLoopWithItsError) {
  seed({{"u1"}});
  fake_->fail_next("GetSessionMessages", 1, grpc::StatusCode::NOT_FOUND, "messages gone");
  EXPECT_TRUE(ping());
  until_logged("warm drain task failed");
  EXPECT_EQ(logged("load_session failed"), 1u);
  EXPECT_THAT(lines_->grep("warm drain task failed")[0], HasSubstr("messages gone"));
  EXPECT_EQ(status_of("u1"), "queued");
  auto direct = rt_->block_on([](manager::WorkspaceManagerClient& c) -> asio::awaitable<Result<session::Session>> {
    co_return co_await load_session(c, "nobody");
  }(*client_));
  EXPECT_FALSE(direct);
}

TEST_F(DrainLoop, UnresolvedConflictsHoldTheTurnAndAPingRechecks) {
  seed({{"u1"}});
  fake_->with_state([](FakeState& st) {
    auto& last = st.file_conflicts["s1"];
    auto* c = last.add_conflicts();
    c->set_path("a.md");
    c->set_resolution_action("  ");
    return 0;
  });
  EXPECT_TRUE(ping());
  until_waits(1);
  EXPECT_EQ(clock_->sleeps().back(), kBlockedPoll);
  EXPECT_FALSE(ping());
  until_waits(2);
  EXPECT_EQ(logged("conflict gate woken by ping; rechecking"), 1u);
  EXPECT_THAT(lines_->grep("session blocked on unresolved file conflicts")[0], HasSubstr("unresolved_paths=[a.md]"));
  fake_->with_state([](FakeState& st) {
    st.file_conflicts["s1"].mutable_conflicts(0)->set_resolution_action("kept");
    return 0;
  });
  clock_->advance(kBlockedPoll);
  until_waits(3);
  EXPECT_EQ(logged("conflict gate poll elapsed; rechecking"), 1u);
  EXPECT_EQ(status_of("u1"), "done");
}

class DrainLoopAutoClock : public DrainLoop {
 public:
  void SetUp() override { start(ManualClock::Mode::kAdvanceOnSleep); }
};

// Without a grace of its own the loop stays warm as long as the runner's
// settings say.
class DrainLoopSettingsGrace : public DrainLoop {
 public:
  void SetUp() override {
    Config config;
    config.settings.session_warm_idle_timeout = config::env::Seconds(7);
    start(ManualClock::Mode::kHeld, std::nullopt, std::move(config));
  }
};

TEST_F(DrainLoopSettingsGrace, TheIdleWaitLastsTheSettingsTimeout) {
  seed({{"A", "first"}});
  EXPECT_TRUE(ping());
  until_waits(1);
  ASSERT_EQ(clock_->sleeps().size(), 1u);
  EXPECT_EQ(clock_->sleeps()[0], std::chrono::seconds(7));
}

// A grace past what the clock's nanoseconds hold (9.3e9 s and more) keeps
// the session warm for the longest duration instead of wrapping to none.
TEST_F(DrainLoop, AHugeGraceSettingKeepsTheSessionWarm) {
  for (std::uint64_t secs : {std::uint64_t{9'300'000'000}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(secs);
    TearDown();
    Config config;
    config.settings.session_warm_idle_timeout = config::env::Seconds(secs);
    start(ManualClock::Mode::kHeld, std::nullopt, std::move(config));
    seed({{"A"}});
    EXPECT_TRUE(ping());
    until_waits(1);
    ASSERT_EQ(clock_->sleeps().size(), 1u);
    EXPECT_EQ(clock_->sleeps()[0], runtime::kMaxDuration);
    EXPECT_EQ(rt_->block_on(registry_->warm_count()), 1u);
  }
}

// Every duration read from a setting or a peer, at 0, 1, the largest and
// past it: it saturates at runtime::kMaxDuration instead of wrapping.
TEST(SettingDurations, SaturateInsteadOfWrapping) {
  using Steady = std::chrono::steady_clock::duration;
  using Secs = config::env::Seconds;
  const std::uint64_t largest = static_cast<std::uint64_t>(runtime::kMaxDuration.count());
  struct Row {
    const char* name;
    std::function<Steady(std::uint64_t)> effective;
    Steady at_zero;
  } rows[] = {
      {"SESSION_WARM_IDLE_TIMEOUT_SECS",
       [](std::uint64_t v) {
         config::Settings s;
         s.session_warm_idle_timeout = Secs(v);
         return idle_grace(s);
       },
       Steady::zero()},
      {"TOOL_CALL_WAIT_TIMEOUT_SECS",
       [](std::uint64_t v) {
         return Steady(manager::methods::wait_for_tool_call_decision(Secs(v)).timeout);
       },
       Steady::zero()},
      {"an MCP server's timeout_secs",
       [](std::uint64_t v) {
         agent::tools::mcp::McpServerConfig c;
         c.timeout_secs = v;
         return c.timeout();
       },
       60s},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.effective(0), r.at_zero);
    EXPECT_EQ(r.effective(1), 1s);
    EXPECT_EQ(r.effective(largest), runtime::kMaxDuration);
    EXPECT_EQ(r.effective(largest + 1), runtime::kMaxDuration);
    EXPECT_EQ(r.effective(9'300'000'000), runtime::kMaxDuration);
    EXPECT_EQ(r.effective(std::numeric_limits<std::uint64_t>::max()), runtime::kMaxDuration);
  }
}

TEST_F(DrainLoopAutoClock, GateBudgetsRunOutAndTheLoopIdles) {
  struct Case {
    const char* name;
    std::function<void(DrainLoop&)> arrange;
    std::vector<runtime::Clock::duration> gate_sleeps;
    const char* give_up_log;
  } cases[] = {
      {"unreadable conflicts: back-off for 60 s",
       [](DrainLoop& t) { t.fake_->fail_next("GetSessionLastFileConflicts", 100, grpc::StatusCode::INTERNAL); },
       {2000ms, 4000ms, 8000ms, 16000ms, 30000ms},
       "conflict metadata unavailable past budget; idling without claiming the queued message"},
      {"unresolved conflicts: 2 s polls for 600 s",
       [](DrainLoop& t) {
         t.fake_->with_state([](FakeState& st) {
           st.file_conflicts["s1"].add_conflicts()->set_conflict_path("a.conflict.1.md");
           return 0;
         });
       },
       std::vector<runtime::Clock::duration>(300, kBlockedPoll),
       "conflict gate budget elapsed; idling without claiming the queued message"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    start(ManualClock::Mode::kAdvanceOnSleep);
    seed({{"u1"}});
    c.arrange(*this);
    EXPECT_TRUE(ping());
    until_logged("warm drain task completed", 50s);  // the idle grace passes at once too
    std::vector<runtime::Clock::duration> want = c.gate_sleeps;
    want.push_back(kGrace);
    EXPECT_EQ(clock_->sleeps(), want);
    EXPECT_EQ(logged(c.give_up_log), 1u);
    EXPECT_EQ(logged("conflict gate released; holding warm session until ping or idle timeout"), 1u);
    EXPECT_TRUE(claim_calls().empty());
  }
}

TEST(ConflictGate, DecisionsAndDelays) {
  const runtime::Clock::time_point t0{std::chrono::hours(1)};
  GateState state;
  ConflictCheck unavailable{ConflictCheck::Kind::kUnavailable, {}};
  std::vector<long> delays;
  for (auto at : {0s, 2s, 6s, 14s, 30s, 59s}) {
    GateDecision d = decide_gate(state, unavailable, t0 + at, "s1", "u1");
    ASSERT_EQ(d.action, GateDecision::Action::kWait);
    delays.push_back(static_cast<long>(d.wait.count()));
  }
  EXPECT_THAT(delays, ElementsAre(2000, 4000, 8000, 16000, 30000, 30000));
  EXPECT_EQ(decide_gate(state, unavailable, t0 + 60s, "s1", "u1").action, GateDecision::Action::kGiveUp);
  EXPECT_TRUE(state.gate_released);
  EXPECT_EQ(state.failures, 0u);
  // A clock reading before the stretch began counts as within the budget.
  ConflictCheck blocked{ConflictCheck::Kind::kUnresolved, {"a.md"}};
  EXPECT_EQ(decide_gate(state, blocked, t0 + 100s, "s1", "u1").action, GateDecision::Action::kWait);
  EXPECT_EQ(decide_gate(state, blocked, t0 + 50s, "s1", "u1").action, GateDecision::Action::kWait);
  EXPECT_EQ(decide_gate(state, blocked, t0 + 700s, "s1", "u1").action, GateDecision::Action::kGiveUp);
  EXPECT_EQ(decide_gate(state, ConflictCheck{}, t0 + 701s, "s1", "u1").action, GateDecision::Action::kPass);
  EXPECT_FALSE(state.blocked_since);
}

}  // namespace
}  // namespace tolvo::drain::session_drain
