/*
 * Feeds scripted event streams to drain_run_events over a fake workspace manager and checks what a
 * run leaves behind: the returned RunDrain, the stored run record, the billing request, the tool
 * rows and the in-memory session. A test builds a ScriptedRun, hands its stream to the fixture's
 * drain() and then reads the fake's state and turn_. Tests that loop over cases keep one fixture
 * for all of them, so they clear the session, the record or the bills at the top of each pass. A
 * separate test pins the rounding of cache_hit_pct.
 */
#include "src/runner/drain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/error_public/markers.h"
#include "src/runner/finalize.h"
#include "src/runner/run_end_fixture.h"

namespace tolvo::runner {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::done;
using testing::error;
using testing::paused;
using testing::reasoning;
using testing::Row;
using testing::ScriptedRun;
using testing::text;
using testing::tool_call;
using testing::tool_result;

// Holds the RunEnd that the drain works with, on top of the fake manager, the turn and the helpers
// of RunEndTest. Members are built before the constructor body runs, so root_.path is already a
// real directory when end_ takes it.
class DrainRunEvents : public testing::RunEndTest {
 protected:
  DrainRunEvents() {
    end_.client = client_;
    end_.workspace_root = root_.path;
    // Asking for a summary model gives an error here, so no test can come to depend on one.
    end_.summary_model = [](const std::string&) -> Result<agent::compaction::SummaryModel> {
      return fail("no summary model in these tests");
    };
  }

  // Runs one drain to its end and returns its outcome. The stream is moved out of `r`, so a
  // ScriptedRun can be drained once; `r` itself stays with the test, which asks it afterwards
  // whether the run was aborted. The lambda captures by reference, which holds because run()
  // returns the result before `go` and the arguments go out of scope.
  RunDrain drain(ScriptedRun& r, DrainInputs in = {}) {
    auto go = [&]() -> asio::awaitable<RunDrain> {
      agent::stream::AgentStream stream = std::move(*r.stream);
      DrainInputs inputs = std::move(in);
      co_return co_await drain_run_events(end_, turn_, std::move(stream), std::move(inputs));
    };
    return run(go());
  }

  // Returns a copy of the record stored for message "am1", or nothing when no snapshot was stored.
  // The contains check matters: operator[] alone would insert an empty record, and a later check
  // would take it for a stored one.
  std::optional<proto::AgentRun> record() {
    return fake_->with_state([](test_support::FakeState& st) -> std::optional<proto::AgentRun> {
      if (!st.runs.contains("am1")) return std::nullopt;
      return st.runs["am1"];
    });
  }

  // Counts the snapshot requests since the fixture was made, so a test that expects an exact
  // number has to drain once only.
  size_t snapshots() { return fake_->calls_of("CreateAgentRun").size(); }

  // Makes a fresh directory and removes it with its contents when the fixture goes. mkdtemp writes
  // the final name over the X's, so the template has to be a writable array and not a string
  // literal.
  struct TempDir {
    TempDir() {
      char tmpl[] = "/tmp/run-end-XXXXXX";
      path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
  } root_;
  RunEnd end_;
};

// Follows one run with every kind of output through to all the places it is stored. Pieces of one
// kind that arrive in a row join into one step, so eight events give four steps: the thought
// "think more", the text "Hi there", the read call with its result, and the text "Done.".
TEST_F(DrainRunEvents, CompletedRunStoresRecordUsageRowsAndTheTurn) {
  ScriptedRun r = script({reasoning("think "), reasoning("more"), text("Hi "), text("there"), tool_call("c1", "read"),
                          tool_result("c1", "file body"), text("Done."), done("Done.", 8, 5)});
  // Usage from before this run. The run's own 8 and 5 tokens are added to it, 10 + 8 = 18 and 20 +
  // 5 = 25, and the sums are expected both in the last snapshot and in the session.
  turn_.session.context_usage = session::ContextUsage{10, 20};
  RunDrain d = drain(r);
  EXPECT_TRUE(d.completed);
  EXPECT_FALSE(d.error);
  EXPECT_TRUE(d.response_text.empty());  // released once the answer is taken
  EXPECT_EQ(d.input_tokens, 8u);
  // Stops the test here on a wrong count, since the lines below index into the steps.
  ASSERT_EQ(d.steps.size(), 4u);
  EXPECT_EQ(d.steps[0].type(), "thought");
  EXPECT_EQ(d.steps[0].content(), "think more");
  EXPECT_EQ(d.steps[1].content(), "Hi there");
  EXPECT_EQ(d.steps[2].content(), "file body");
  EXPECT_EQ(d.steps[3].content(), "Done.");

  std::optional<proto::AgentRun> stored = record();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content(), "Done.");
  EXPECT_EQ(stored->steps_size(), 4);
  // Takes the last request, because a run may store snapshots on the way and the context usage is
  // expected in the closing one.
  auto sent = fake_->calls_of("CreateAgentRun").back();
  proto::CreateAgentRunRequest last;
  ASSERT_TRUE(last.ParseFromString(sent.request));
  EXPECT_EQ(last.context_usage(), R"({"input_tokens":18,"output_tokens":25})");

  auto bill = fake_->with_state([](test_support::FakeState& st) { return st.finalized; });
  ASSERT_EQ(bill.size(), 1u);
  EXPECT_EQ(bill[0].status(), "done");
  EXPECT_EQ(bill[0].content(), "Done.");
  // The bill carries this run's tokens alone, 8, and not the running sum of 18.
  EXPECT_EQ(bill[0].input_tokens(), 8u);
  EXPECT_EQ(message("u1").status, "done");

  std::vector<Row> rows = new_rows();
  ASSERT_EQ(rows.size(), 2u);
  // The model's own id "c1" is not what is stored. The row gets the id from made_up_tool_call_id:
  // "rf" for a run that did not pause, 0 for the first exchange, then the message id.
  EXPECT_THAT(rows[0].content, HasSubstr(R"("tool_call_id":"rf0-am1")"));

  std::vector<std::string> roles;
  for (const auto& m : turn_.session.messages) roles.emplace_back(session::role_text(m.role));
  // The text and thought before the tool call get no session message of their own; the final
  // answer is the only assistant entry.
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "tool_call", "tool_result", "assistant"}));
  EXPECT_EQ(turn_.session.messages.back().content, "Done.");
  EXPECT_EQ(turn_.session.context_usage, (session::ContextUsage{18, 25}));
  // A completed drain leaves the run's task alone, unlike the failed and paused ones below, which
  // abort it.
  EXPECT_TRUE(still_running(r));
}

// The run task leaves the event's response empty when the history's last
// message holds the answer: the drain reads it there, streamed or not.
TEST_F(DrainRunEvents, AnAnswerHeldByTheHistoryIsStored) {
  const struct {
    const char* name;
    std::vector<std::string> streamed;
    bool lent = false;  // the history lends the text, a reader (the publisher) still holds it
  } cases[] = {
      {"streamed", {"Hi ", "there."}},
      {"not streamed", {}},
      {"lent while still read", {"Hi ", "there."}, true},
  };
  for (const auto& c : cases) {
    turn_.session = session::Session{};
    // Bills pile up in the fake across cases; without this the second pass would find two where
    // one is expected.
    fake_->with_state([](test_support::FakeState& st) { st.finalized.clear(); });
    // Unwraps the Done value from a ready-made event so that its history and lent text can be
    // filled in before it is wrapped again.
    event::AgentEvent::Done d = std::get<event::AgentEvent::Done>(done("", 1, 1).value);
    // In the lent case the history's last message is empty, and the text travels in d.lent
    // instead.
    d.history = std::vector<llm::Message>{llm::Message::user("hi"), llm::Message::assistant(c.lent ? "" : "Hi there.")};
    std::shared_ptr<const std::string> reader;
    if (c.lent) {
      d.lent = LentText::make("Hi there.");
      // A second holder of the text, kept alive over the drain. It makes sure the drain copes with
      // text it does not hold alone and leaves that text unchanged.
      reader = d.lent->reader();
    }
    std::vector<event::AgentEvent> events;
    for (const std::string& t : c.streamed) events.push_back(text(t));
    events.push_back({d});
    ScriptedRun r = script(std::move(events));
    RunDrain got = drain(r);
    EXPECT_TRUE(got.completed) << c.name;
    EXPECT_TRUE(got.response_text.empty()) << c.name;
    ASSERT_FALSE(got.steps.empty()) << c.name;
    // Holds in the case without streamed text too: the answer then becomes a step although no text
    // event ever carried it.
    EXPECT_EQ(got.steps.back().content(), "Hi there.") << c.name;
    std::optional<proto::AgentRun> stored = record();
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->content(), "Hi there.") << c.name;
    auto bill = fake_->with_state([](test_support::FakeState& st) { return st.finalized; });
    ASSERT_EQ(bill.size(), 1u) << c.name;
    EXPECT_EQ(bill[0].content(), "Hi there.") << c.name;
    EXPECT_EQ(turn_.session.messages.back().content, "Hi there.") << c.name;
    ASSERT_TRUE(turn_.session.model_transcript) << c.name;
    // The transcript's last message has to hold the text as well, also when the event's history
    // arrived with an empty one.
    EXPECT_EQ(llm::joined_text(turn_.session.model_transcript->messages.back()), "Hi there.") << c.name;
    if (reader) {
      EXPECT_EQ(*reader, "Hi there.") << c.name;  // its reader's text stays whole
    }
  }
}

// Once it has taken the answer, the drain gives the rooms of the streamed
// text to the place the event names, for the run's closing event.
TEST_F(DrainRunEvents, GivesTheStreamedTextsRoomsToTheRun) {
  const std::string answer(RunText::kKeptPiece, 'a');
  event::AgentEvent::Done d = std::get<event::AgentEvent::Done>(done(answer, 1, 1).value);
  d.rooms = std::make_shared<SpareTexts>(4, 1, SIZE_MAX);
  // The event is moved into the script below, so the test keeps its own reference to look into the
  // spare texts afterwards.
  const std::shared_ptr<SpareTexts> rooms = d.rooms;
  std::vector<event::AgentEvent> events;
  events.push_back(text(answer));
  events.push_back({std::move(d)});
  ScriptedRun r = script(std::move(events));
  RunDrain got = drain(r);
  EXPECT_TRUE(got.completed);
  std::optional<proto::AgentRun> stored = record();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content(), answer);
  // A spare text comes back empty but with its capacity kept. The capacity check is what shows
  // that the streamed piece's memory was handed on and not freed.
  const std::string given = rooms->take();
  EXPECT_TRUE(given.empty());
  EXPECT_GE(given.capacity(), answer.size());  // the streamed piece's room
}

// All 50 events are waiting before the drain starts, so it can work through them in one go and
// store the record once, not once per event. The 25 calls pair with their results into 25 steps,
// and each step still gets its two rows, 50 in all.
TEST_F(DrainRunEvents, ABurstOfQueuedToolEventsCostsOneSnapshot) {
  std::vector<event::AgentEvent> burst;
  for (int i = 0; i < 25; ++i) {
    burst.push_back(tool_call("c" + std::to_string(i), "read"));
    burst.push_back(tool_result("c" + std::to_string(i), "ok"));
  }
  ScriptedRun r = script(burst);
  RunDrain d = drain(r);
  EXPECT_EQ(snapshots(), 1u);
  EXPECT_EQ(record()->steps_size(), 25);
  EXPECT_EQ(d.steps.size(), 25u);
  EXPECT_EQ(new_rows().size(), 50u);

}

// Each case makes one storage request fail after the model has finished. The run then counts as
// failed, but with model_error unset, since the model did its part.
TEST_F(DrainRunEvents, StorageFailuresAfterDoneFailTheRun) {
  struct Case {
    const char* name;
    bool fail_record;
    bool fail_bill;
    const char* error_prefix;
  } cases[] = {
      {"run record", true, false, "create_agent_run failed: "},
      {"usage", false, true, "finalize_message failed: finalize_message rpc failed: "},
      {"both: the usage failure is reported", true, true, "finalize_message failed: "},
  };
  for (const Case& c : cases) {
    turn_.session = session::Session{};
    if (c.fail_record) fake_->fail_next("CreateAgentRun", 1, grpc::StatusCode::INTERNAL);
    if (c.fail_bill) fake_->fail_next("FinalizeMessage", 1, grpc::StatusCode::INTERNAL);
    event::AgentEvent::Done d = std::get<event::AgentEvent::Done>(done("answer", 1, 1).value);
    // Gives the run a history, so that the missing transcript below is due to the failure and not
    // to there being nothing to keep.
    d.history = std::vector<llm::Message>{llm::Message::user("hi")};
    // The text after the done event must not be read; the stream is aborted with it still queued.
    ScriptedRun r = script({text("answer"), {d}, text("never read")});
    RunDrain got = drain(r);
    ASSERT_TRUE(got.error) << c.name;
    EXPECT_THAT(*got.error, StartsWith(c.error_prefix)) << c.name;
    EXPECT_FALSE(got.completed) << c.name;
    EXPECT_FALSE(got.model_error) << c.name;
    EXPECT_TRUE(aborted(r)) << c.name;
    // The turn still reaches the in-memory session, without the transcript.
    ASSERT_EQ(turn_.session.messages.size(), 2u) << c.name;
    EXPECT_FALSE(turn_.session.model_transcript) << c.name;
  }
}

// The stream ends with no done, error or pause event, which is neither a success nor an error. The
// load_skill call, recognized despite the spaces around its name, leaves no step and no rows, so
// two steps remain: the text and the open write call.
TEST_F(DrainRunEvents, ACutOffRunStoresItsOpenCallAsInterrupted) {
  ScriptedRun r = script({text("Working"), tool_call("ls", " load_skill "), tool_call("c1", "write", {{"path", "a"}})});
  RunDrain d = drain(r);
  EXPECT_FALSE(d.completed);
  EXPECT_FALSE(d.error);
  EXPECT_FALSE(d.paused);
  ASSERT_EQ(d.steps.size(), 2u);
  // The returned step keeps its empty content. The text saying the call was interrupted appears in
  // the stored row only.
  EXPECT_EQ(d.steps[1].content(), "");
  // The load_skill call stores a snapshot at once; the open write call is
  // kept in the one after it.
  EXPECT_EQ(snapshots(), 2u);
  EXPECT_EQ(record()->steps_size(), 2);
  std::vector<Row> rows = new_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].content, R"({"tool_call_id":"rf0-am1","tool_name":"write","arguments":{"path":"a"}})");
  // Ordered JSON keeps the keys in the order they are listed, which an exact text comparison
  // needs.
  EXPECT_EQ(rows[1].content,
            nlohmann::ordered_json({{"tool_call_id", "rf0-am1"},
                                    {"status", "completed"},
                                    {"output", std::string(agent::run_steps::kInterrupted)}})
                .dump());
  // A run without a done event is not billed.
  EXPECT_TRUE(fake_->with_state([](test_support::FakeState& st) { return st.finalized.empty(); }));
}

// A pause ends the drain at once and leaves the later text unread. The two tool steps give four
// rows, a call and a result each, and the record has three steps, the leading text included.
TEST_F(DrainRunEvents, APauseStoresThePausedCallAndThePartialText) {
  ScriptedRun r = script({text("Let me ask. "), tool_call("c1", "read"), tool_result("c1", "r1"), tool_call("c2", "ask"),
                          paused("ask", "ask-123", "c2"), text("never read")},
                         false);
  RunDrain d = drain(r);
  EXPECT_TRUE(d.paused);
  EXPECT_FALSE(d.completed);
  EXPECT_TRUE(aborted(r));
  std::vector<Row> rows = new_rows();
  ASSERT_EQ(rows.size(), 4u);
  // Calls that finished before the pause keep their real result. Their made-up ids start with
  // "pf", the mark of a paused run.
  EXPECT_THAT(rows[1].content, HasSubstr(R"("tool_call_id":"pf0-am1","status":"completed","output":"r1")"));
  // The paused call is stored under the id of the pause event, "ask-123", and not under the
  // model's "c2" or a made-up id.
  EXPECT_THAT(rows[2].content, HasSubstr(R"("tool_call_id":"ask-123")"));
  EXPECT_EQ(rows[3].content, R"({"tool_call_id":"ask-123","status":"paused","output":"awaiting approval"})");
  EXPECT_EQ(message("am1").status, "paused");
  EXPECT_EQ(message("am1").message.content(), "Let me ask. ");
  EXPECT_EQ(record()->steps_size(), 3);
  EXPECT_TRUE(lines_.grep("could not mark the pause checkpoint saved").empty());
}

// An error event fails the run with model_error set and the error text handed back unchanged. The
// two stored contents differ by case: partial text goes to the record while the message stays
// empty, and a denial puts the same fixed sentence in both.
TEST_F(DrainRunEvents, AnAgentErrorStopsTheMessage) {
  struct Case {
    const char* name;
    std::vector<event::AgentEvent> before;
    std::string error;
    std::string snapshot_content;
    std::string message_content;
  } cases[] = {
      {"pause text with partial text", {text("partial "), tool_call("c1", "read")}, "paused", "partial ", ""},
      {"denied without text", {tool_call("c1", "read")}, std::string("x ") + std::string(DENIED_MARKER),
       "This action was denied by policy or the user.", "This action was denied by policy or the user."},
  };
  for (const Case& c : cases) {
    // Drops the record of the case before, so that the checks below can only see one stored by
    // this pass.
    fake_->with_state([](test_support::FakeState& st) { return st.runs.erase("am1"); });
    std::vector<event::AgentEvent> events = c.before;
    events.push_back(error(c.error));
    ScriptedRun r = script(events, false);
    RunDrain d = drain(r);
    EXPECT_EQ(d.error, c.error) << c.name;
    EXPECT_TRUE(d.model_error) << c.name;
    EXPECT_TRUE(aborted(r)) << c.name;
    ASSERT_TRUE(record()) << c.name;
    EXPECT_EQ(record()->content(), c.snapshot_content) << c.name;
    // The call was still open when the error came, and the snapshot has to keep it as its last
    // step.
    EXPECT_EQ(record()->steps(record()->steps_size() - 1).type(), "tool_call") << c.name;
    EXPECT_EQ(message("am1").status, "stopped") << c.name;
    EXPECT_EQ(message("am1").message.content(), c.message_content) << c.name;
  }
}

// A long text is stored whole as the answer or the partial text, its step
// cut as every stored step is; the drain holds no more of it than that cut.
TEST_F(DrainRunEvents, ALongTextIsStoredWholeAndItsStepCut) {
  // 69999 one-byte letters and one two-byte letter make 70001 bytes. A stored step keeps the first
  // 65536, and the marker counts the rest in bytes: 70001 - 65536 = 4465.
  const std::string big = std::string(69999, 'a') + "\xC3\xA9";  // a 2-byte character at the end
  const std::string cut = std::string(65536, 'a') + "\n...[truncated 4465 chars]";
  const struct {
    const char* name;
    std::vector<event::AgentEvent> events;
    bool completed;
  } cases[] = {
      {"streamed answer", {text(big.substr(0, 50000)), text(big.substr(50000)), done(big, 1, 1)}, true},
      {"answer not streamed", {tool_call("c1", "read"), tool_result("c1", "ok"), done(big, 1, 1)}, true},
      {"failed run", {text(big), error("boom")}, false},
  };
  for (const auto& c : cases) {
    turn_.session = session::Session{};
    fake_->with_state([](test_support::FakeState& st) {
      st.runs.erase("am1");
      st.finalized.clear();
    });
    ScriptedRun r = script(c.events, c.completed);
    RunDrain d = drain(r);
    EXPECT_EQ(d.completed, c.completed) << c.name;
    std::optional<proto::AgentRun> stored = record();
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->content(), big) << c.name;
    ASSERT_GT(stored->steps_size(), 0) << c.name;
    EXPECT_EQ(stored->steps(stored->steps_size() - 1).content(), cut) << c.name;
    ASSERT_FALSE(d.steps.empty()) << c.name;
    // The step in memory is the bare 65536 bytes; the truncation marker is added to the stored
    // copy only.
    EXPECT_EQ(d.steps.back().content(), cut.substr(0, 65536)) << c.name;
    // A failed run has no bill and no answer in the session to compare.
    if (!c.completed) continue;
    auto bill = fake_->with_state([](test_support::FakeState& st) { return st.finalized; });
    ASSERT_EQ(bill.size(), 1u) << c.name;
    EXPECT_EQ(bill[0].content(), big) << c.name;
    EXPECT_EQ(turn_.session.messages.back().content, big) << c.name;
  }
}

// A resumed run loads the record of its message, writes the user's answer into the open call as
// its content and appends new steps after it: one prior step and one new one make two. When the
// record can't be loaded, the run goes on with its new steps alone.
TEST_F(DrainRunEvents, AResumedRunContinuesThePriorRecord) {
  fake_->with_state([](test_support::FakeState& st) {
    proto::AgentRun prior;
    prior.set_message_id("am1");
    auto* s = prior.add_steps();
    s->set_type("tool_call");
    s->set_name("ask");
    s->set_arguments("{}");
    st.runs["am1"] = prior;
    return 0;
  });
  ScriptedRun r = script({tool_call("c9", "read")});
  DrainInputs in;
  in.resume = {true, "the answer"};
  RunDrain d = drain(r, std::move(in));
  ASSERT_EQ(d.steps.size(), 2u);
  EXPECT_EQ(d.steps[0].content(), "the answer");
  EXPECT_EQ(record()->steps_size(), 2);

  // Takes the prior record away, so the second drain has nothing to load and the answer has no
  // step to go into.
  fake_->with_state([](test_support::FakeState& st) { return st.runs.erase("am1"); });
  ScriptedRun again = script({tool_call("c9", "read")});
  DrainInputs in2;
  in2.resume = {true, "the answer"};
  RunDrain empty = drain(again, std::move(in2));
  EXPECT_EQ(empty.steps.size(), 1u);
  // Exactly one such line also shows that the first drain did find its record.
  EXPECT_EQ(lines_.grep("resume: GetAgentRun failed; continuing with empty run_steps").size(), 1u);
}

// Gives the first count as a whole percentage of the second, halves rounded up: 3 of 8 is 37.5 and
// becomes 38. A total of zero gives 0 and is not divided by.
TEST(CacheHitPct, RoundsHalfUp) {
  EXPECT_EQ(cache_hit_pct(0, 0), 0u);
  EXPECT_EQ(cache_hit_pct(3, 8), 38u);
  EXPECT_EQ(cache_hit_pct(1, 8), 13u);  // 12.5
  // Multiplying such a count by 100 does not fit in 64 bits, so the result has to be reached
  // without that overflow.
  EXPECT_EQ(cache_hit_pct(UINT64_MAX, UINT64_MAX), 100u);
}

}  // namespace
}  // namespace tolvo::runner
