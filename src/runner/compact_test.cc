/*
 * Runs maybe_compact against a fake workspace manager and a fake model proxy, then checks the
 * calls they recorded. The fixture seeds a session of five rows and a factory that notes the model
 * names asked for. Tests steer the decision through the overhead tokens or the answer's count,
 * which push the estimate over or under the threshold, and queue the model's reply beforehand.
 * Recorded calls pile up over the cases of a test, so counts are compared with those taken just
 * before the case ran.
 */
#include "src/runner/compact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/http/client.h"
#include "src/agent/history/estimate.h"
#include "src/agent/tools/registry/rows.h"
#include "src/runner/run_end_fixture.h"
#include "src/runner/utils.h"
#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"

namespace tolvo::runner {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Row;

// `unit` repeated up to `size` bytes.
std::string repeat_text(std::string_view unit, size_t size) {
  // Adds whole units only, so a multi-byte character is never cut: a unit of 3 bytes and a size of
  // 10 give 9 bytes. The unit must not be empty, or the loop would not end.
  std::string out;
  while (out.size() + unit.size() <= size) out += unit;
  return out;
}

proto::Message stored(std::string id, std::string role, std::string content) {
  proto::Message m;
  m.set_id(std::move(id));
  m.set_role(std::move(role));
  m.set_content(std::move(content));
  // The seconds come from the length of the id, so "u0" gets 02 and "am1" gets 03. The times are
  // there to be non-empty and do not follow the order of the rows.
  m.set_created_at("2026-01-01T00:00:0" + std::to_string(m.id().size() % 10) + "+00:00");
  return m;
}

class CompactAfterTurn : public testing::RunEndTest {
 protected:
  CompactAfterTurn() : http_(*http::Client::create(rt_->executor(), {})) {
    seed_history();
    // Serves as the previous summary, which the prompt of the next one has to contain.
    turn_.session.set_loaded_summary("the previous summary");
    // Notes the requested name before building the model, so a test can see which one was
    // resolved; the client talks to the fake proxy.
    factory_ = [this](const std::string& name) -> Result<agent::compaction::SummaryModel> {
      models_.push_back(name);
      return agent::compaction::SummaryModel{llm::Client(http_, proxy_.base_url(), "sk"), name};
    };
  }

  // The stored session: an earlier turn, this turn, and a skill marker.
  void seed_history() {
    fake_->with_state([](test_support::FakeState& st) {
      auto& messages = st.sessions["s1"].messages;
      messages.clear();
      for (proto::Message m : {stored("u0", "user", "build the site"), stored("a0", "assistant", "built it"),
                               stored("u1", "user", "now deploy"), stored("am1", "assistant", "deployed"),
                               stored("k1", "skill", "alpha")}) {
        test_support::FakeMessage fm;
        fm.message = m;
        // Only this turn's message starts unfinished, so finding it "done" later shows that the
        // mark reached the store.
        fm.status = m.id() == "u1" ? "processing" : "done";
        messages.push_back(fm);
      }
      return 0;
    });
  }

  // Gives a threshold of 128000 * 80 / 100 = 102400 tokens and an early bound of 51200.
  static ModelCompaction window() { return {128000, 80, true}; }

  CompactOutcome compact(CompactInputs in) {
    // The coroutine uses the lambda's captures, so `go` and `in` have to live until it ends; run()
    // returns its result before either goes out of scope.
    auto go = [&]() -> asio::awaitable<CompactOutcome> {
      CompactInputs inputs = std::move(in);
      co_return co_await maybe_compact(*client_, factory_, turn_, std::move(inputs));
    };
    return run(go());
  }

  // The model-facing estimate of the stored history with no overhead.
  uint64_t history_estimate() {
    auto messages = fake_->with_state([](test_support::FakeState& st) {
      proto::SessionMessages list;
      for (const auto& m : st.sessions["s1"].messages) *list.add_messages() = m.message;
      return list;
    });
    // Parses and estimates the stored rows as the compaction does, but with no overhead. A test
    // can then choose the overhead that brings the total to an exact number.
    session::Session copy = turn_.session.clone();
    copy.messages = utils::parse_manager_messages(messages.messages());
    copy.overhead_tokens = 0;
    return agent::history::estimate_model_facing_tokens(copy, {}, std::nullopt, agent::tools::registry::clearable);
  }

  // Queues a chat completion with a single choice, whose content becomes the summary text.
  void answer(const std::string& summary) {
    proxy_.push(fake_llm::json_response(
        200, {{"choices", {{{"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", summary}}}}}}}));
  }

  // Lists attempts rather than successes: a call that the fake was told to fail is recorded as
  // well.
  std::vector<proto::UpdateSessionSummaryRequest> summaries() {
    std::vector<proto::UpdateSessionSummaryRequest> out;
    for (const auto& call : fake_->calls_of("UpdateSessionSummary")) {
      out.emplace_back();
      EXPECT_TRUE(out.back().ParseFromString(call.request));
    }
    return out;
  }

  fake_llm::FakeLlmProxy proxy_;
  std::shared_ptr<http::Client> http_;
  SummaryModelFactory factory_;
  std::vector<std::string> models_;
};

// The first three cases carry 200000 tokens of overhead, so they would compact if the settings or
// the early bound did not stop them. The last two put the estimate at 102400 and at 102401, on
// either side of the strict comparison.
TEST_F(CompactAfterTurn, ThresholdOfTheModelsWindow) {
  const uint64_t messages = history_estimate();
  ASSERT_GT(messages, 0u);
  struct Case {
    const char* name;
    ModelCompaction settings;
    uint64_t last_context;
    uint64_t overhead;
    bool want_reload;
    bool want_compacted;
  } cases[] = {
      {"disabled", {128000, 80, false}, 0, 200000, false, false},
      {"no window", {0, 80, true}, 0, 200000, false, false},
      {"50000 skips below the early bound", window(), 50000, 200000, false, false},
      {"51200 reloads; under the threshold", window(), 51200, 0, true, false},
      {"unknown size reloads", window(), 0, 0, true, false},
      {"exactly the threshold", window(), 51200, 102400 - messages, true, false},
      {"one over the threshold compacts", window(), 51200, 102400 - messages + 1, true, true},
  };
  // `messages` was measured once, so the case that compacts, and thereby writes a marker row, has
  // to stay the last.
  for (const Case& c : cases) {
    answer("Goal: deploy.");
    const size_t reloads = fake_->calls_of("GetSessionMessages").size();
    const size_t marks = fake_->calls_of("UpdateMessageStatus").size();
    turn_.session.overhead_tokens = c.overhead;
    CompactInputs in;
    in.settings = c.settings;
    in.last_context_tokens = c.last_context;
    const CompactOutcome outcome = compact(std::move(in));
    EXPECT_EQ(outcome.compacted, c.want_compacted) << c.name;
    // Holds for the disabled cases too, because the message is marked before the settings are
    // looked at.
    EXPECT_TRUE(outcome.user_message_done) << c.name;
    // Tells the two kinds of refusal apart: the early exits make no reload, while a refusal by the
    // estimate comes after one.
    EXPECT_EQ(fake_->calls_of("GetSessionMessages").size() - reloads, c.want_reload ? 1u : 0u) << c.name;
    EXPECT_EQ(fake_->calls_of("UpdateMessageStatus").size() - marks, 1u) << c.name;
    EXPECT_EQ(message("u1").status, "done") << c.name;
  }
  // Of the seven cases only the last may have sent a summary.
  ASSERT_EQ(summaries().size(), 1u);
}

// The run's answer is counted once: the reloaded row holding it and the
// transcript's copy take that count (here far above the text's own, so that a
// taken count decides the compaction).
TEST_F(CompactAfterTurn, TheAnswersCountIsTakenWhereTheAnswerComesBack) {
  // "deployed" is the text of row am1, so the count of 200000 lands on that row. "deployed again"
  // is in no row and can only count through the transcript. "deploye" is one byte short of both
  // texts, so they are counted for real and stay under the threshold. No holder is set, so nothing
  // is lent here.
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> transcript_answer;
    bool want_compacted;
  } cases[] = {
      {"the reloaded row", "deployed", std::nullopt, true},
      {"the transcript", "deployed again", "deployed again", true},
      {"other bytes are counted", "deploye", "deployed", false},
  };
  turn_.session.overhead_tokens = 0;
  for (const Case& c : cases) {
    answer("Goal: deploy.");
    std::vector<llm::Message> transcript;
    if (c.transcript_answer) transcript.push_back(llm::Message::assistant(*c.transcript_answer));
    CompactInputs in;
    in.settings = window();
    in.answer = session::CountedText{c.answer, 200000};
    // The span only refers to `transcript`, which therefore lives in the loop body until the
    // compaction is over.
    if (c.transcript_answer) in.model_history = std::span<const llm::Message>(transcript);
    EXPECT_EQ(compact(std::move(in)).compacted, c.want_compacted) << c.name;
  }
}

// A long answer that a reloaded row holds too is read where its holder keeps
// it: the compaction sends and stores what it does when the reload copies
// it, takes the answer's count for the row, and gives the holder its buffer
// back. The rows: an earlier turn, this turn, and the answer.
TEST_F(CompactAfterTurn, ALongAnswerIsReadWhereItsHolderKeepsIt) {
  // Close to 102400 bytes, well over the 65536 from which an answer is lent.
  const std::string long_answer = repeat_text("All work and no play makes \u00e9 a long answer. ", 100 * 1024);
  // The last row of a case must be the answer's, since the transcript is built from it. In the
  // case of two rows, the unknown role is dropped, u0 borrows the buffer and am1 takes a copy.
  // Where the transcript decides, 60000 for the answer keeps the rows under 102400, and the 100000
  // bytes of earlier text, found only in the transcript, carry it over.
  struct Case {
    const char* name;
    std::vector<proto::Message> rows;
    uint64_t answer_tokens;
    bool want_compacted;
    std::string earlier = "deploy";  // the model history's message before the answer
  } cases[] = {
      {"the answer's row",
       {stored("u0", "user", "build"), stored("a0", "assistant", "built"), stored("u1", "user", "deploy"),
        stored("am1", "assistant", long_answer)},
       200000,
       true},
      {"under the threshold",
       {stored("u1", "user", "deploy"), stored("am1", "assistant", long_answer)},
       10,
       false},
      {"two rows hold it, after a row of no known role",
       {stored("x0", "Assistant", long_answer), stored("u0", "user", long_answer), stored("a0", "assistant", "built"),
        stored("u1", "user", "deploy"), stored("am1", "assistant", long_answer)},
       200000,
       true},
      // Over the threshold with the answer's count only in the transcript.
      {"the transcript decides",
       {stored("u1", "user", "deploy"), stored("am1", "assistant", long_answer)},
       60000,
       true,
       repeat_text(" a", 100000)},
      {"an answer with a conflicts marker is copied",
       {stored("u1", "user", "deploy"),
        stored("am1", "assistant", long_answer + "<!-- tolvo:file_conflicts:[] -->")},
       200000,
       true},
  };
  // With no overhead, the texts and the answer's count alone decide.
  turn_.session.overhead_tokens = 0;
  for (const Case& c : cases) {
    // Stored once for both runs of a case. These rows hold no skill marker and no skills are
    // loaded, so the first run adds no rows and the second reloads the same history.
    fake_->with_state([&](test_support::FakeState& st) {
      auto& messages = st.sessions["s1"].messages;
      messages.clear();
      for (const proto::Message& m : c.rows) messages.push_back(test_support::FakeMessage{m, "done", ""});
      return 0;
    });
    // The same compaction with the reload copying the answer, then reading
    // it where the run holds it.
    std::vector<std::string> sent;
    // The run without a holder always copies and serves as the reference for the run with one. For
    // the answer with a conflicts marker both runs copy.
    for (bool held : {false, true}) {
      answer("Goal: deploy.");
      std::vector<llm::Message> history{llm::Message::user(c.earlier), llm::Message::assistant(c.rows.back().content())};
      // Points into `history`, which must not change until the checks below are done.
      std::string* holder = llm::sole_text(history.back());
      // Kept to tell the returned buffer from an equal copy: comparing the text alone would accept
      // either.
      const char* bytes = holder->data();
      CompactInputs in;
      in.settings = window();
      in.model_history = std::span<const llm::Message>(history);
      // The answer is a view of the holder's own bytes, which is what lending asks for; a view of
      // the row's text in `c` would be copied.
      in.answer = session::CountedText{*holder, c.answer_tokens};
      if (held) in.answer_holder = holder;
      const size_t requests = proxy_.requests().size();
      const size_t stored_before = summaries().size();
      EXPECT_EQ(compact(std::move(in)).compacted, c.want_compacted) << c.name << (held ? ", held" : ", copied");
      EXPECT_EQ(*holder, c.rows.back().content()) << c.name;
      EXPECT_EQ(holder->data(), bytes) << c.name;
      // Gathers what left the process into one string: the number of model requests, the body of
      // the latest and the summary updates sent. Equal strings mean that lending changed nothing
      // outside; an answer missing from the prompt would show up here.
      std::string calls = std::to_string(proxy_.requests().size() - requests);
      if (proxy_.requests().size() > requests) calls += proxy_.requests().back().body;
      const std::vector<proto::UpdateSessionSummaryRequest> stored_now = summaries();
      for (size_t i = stored_before; i < stored_now.size(); ++i) calls += stored_now[i].SerializeAsString();
      sent.push_back(calls);
    }
    EXPECT_EQ(sent[1], sent[0]) << c.name;
  }
}

// In the chat session the last turn begins at u1, so the boundary is a0, the row before it. In the
// run session, whose kind is padded to show the trimming, the boundary is the last row, k1.
TEST_F(CompactAfterTurn, SummaryCoversAllButTheLastTurnAndMarkersAreWrittenAgain) {
  struct Case {
    const char* name;
    std::optional<std::string> kind;
    std::string boundary;
  } cases[] = {
      {"chat keeps the short last turn", std::nullopt, "a0"},
      {"run sessions keep no tail", " run ", "k1"},
  };
  for (const Case& c : cases) {
    // The case before has written marker rows, so the history is put back before the rows are
    // counted.
    seed_history();
    const size_t rows = new_rows().size();
    // A name of blanks only has to lead to the default model, which is checked below.
    fake_->set_replies("GetModelConfig", std::vector<proto::ModelConfigResponse>{[] {
                         proto::ModelConfigResponse r;
                         r.set_summary_model("  ");
                         return r;
                       }()});
    answer("  Goal: deploy.\n");
    turn_.session.session_kind = c.kind;
    turn_.session.overhead_tokens = 200000;
    CompactInputs in;
    in.settings = window();
    // "alpha" is also a marker in the history, the blank name must be dropped and " beta "
    // trimmed, so two markers are expected.
    in.loaded_skill_names = {"alpha", " ", " beta "};
    ASSERT_TRUE(compact(std::move(in)).compacted) << c.name;
    proto::UpdateSessionSummaryRequest sent = summaries().back();
    // The reply was queued with blanks and a newline around it, so this also shows that the stored
    // text is trimmed.
    EXPECT_EQ(sent.summary(), "Goal: deploy.") << c.name;
    EXPECT_EQ(sent.summary_after_message_id(), c.boundary) << c.name;
    EXPECT_FALSE(sent.summary_after_created_at().empty()) << c.name;
    EXPECT_EQ(models_.back(), "gpt-5-mini") << c.name;
    const std::string prompt = proxy_.requests().back().json()["messages"][0]["content"].get<std::string>();
    EXPECT_THAT(prompt, HasSubstr("the previous summary")) << c.name;
    EXPECT_THAT(prompt, HasSubstr("user: build the site")) << c.name;
    // This turn's message belongs in the prompt only when the whole history is covered; in the
    // chat case it stays behind as the kept tail.
    EXPECT_EQ(prompt.find("user: now deploy") != std::string::npos, c.boundary == "k1") << c.name;

    std::vector<Row> markers = new_rows();
    // Drops the rows that were there before the compaction and leaves the newly written markers.
    markers.erase(markers.begin(), markers.begin() + static_cast<long>(rows));
    std::vector<std::string> names;
    for (const Row& r : markers) {
      EXPECT_EQ(r.role, "skill");
      names.push_back(r.content);
    }
    EXPECT_THAT(names, ElementsAre("alpha", "beta")) << c.name;
  }
  // The turn's own session is left as it was.
  EXPECT_TRUE(turn_.session.messages.empty());
}

// The overhead alone is over the threshold, so all three cases get as far as asking for a summary
// and fail from there on.
TEST_F(CompactAfterTurn, NothingIsStoredWhenTheSummaryFails) {
  turn_.session.overhead_tokens = 200000;
  struct Case {
    const char* name;
    std::function<void()> fault;
    size_t want_summaries;
  } cases[] = {
      {"empty summary", [&] { answer(" \n "); }, 0},
      {"summary model fails", [&] { proxy_.push(fake_llm::json_response(500, {{"error", {{"message", "x"}}}})); }, 0},
      {"summary not stored",
       [&] {
         answer("Goal.");
         fake_->fail_next("UpdateSessionSummary", 1, grpc::StatusCode::INTERNAL);
       },
       1},
  };
  for (const Case& c : cases) {
    const size_t rows = new_rows().size();
    const size_t before = fake_->calls_of("UpdateSessionSummary").size();
    c.fault();
    CompactInputs in;
    in.settings = window();
    // A fold that went on would write a marker for this skill, so an unchanged number of rows
    // shows that it stopped before.
    in.loaded_skill_names = {"beta"};
    EXPECT_FALSE(compact(std::move(in)).compacted) << c.name;
    EXPECT_EQ(fake_->calls_of("UpdateSessionSummary").size() - before, c.want_summaries) << c.name;
    EXPECT_EQ(new_rows().size(), rows) << c.name;
  }
  // The refused update gives the first message once. The blank reply and the model's error both
  // count as a failed summary and give the second one twice.
  EXPECT_EQ(lines_.grep("UpdateSessionSummary rpc failed; leaving chat_sessions unchanged").size(), 1u);
  EXPECT_EQ(lines_.grep("summary LLM call failed; leaving chat_sessions unchanged").size(), 2u);
}

// An overhead of 200000 exceeds the threshold by itself, so only the check for an empty history
// can stop the fold before the model is asked.
TEST_F(CompactAfterTurn, AnEmptyHistoryNeverCompacts) {
  fake_->with_state([](test_support::FakeState& st) {
    st.sessions["s1"].messages.clear();
    return 0;
  });
  turn_.session.overhead_tokens = 200000;
  CompactInputs in;
  in.settings = window();
  EXPECT_FALSE(compact(std::move(in)).compacted);
  EXPECT_TRUE(proxy_.requests().empty());
}

// The outcome says whether the user message was marked, so that the drain
// loop sends the update only when it was not.
TEST_F(CompactAfterTurn, ReportsWhetherTheUserMessageWasMarked) {
  // A refused update is still a call, hence one mark but not done; with an empty id no call is
  // made at all.
  struct Case {
    const char* name;
    std::string user_message_id;
    bool refused;
    size_t want_marks;
    bool want_done;
  } cases[] = {
      {"marked", "u1", false, 1, true},
      {"refused", "u1", true, 1, false},
      {"no user message", "", false, 0, false},
  };
  for (const Case& c : cases) {
    turn_.user_message_id = c.user_message_id;
    if (c.refused) fake_->fail_next("UpdateMessageStatus", 1, grpc::StatusCode::INTERNAL);
    const size_t marks = fake_->calls_of("UpdateMessageStatus").size();
    CompactInputs in;
    // Compaction is switched off so that the mark is the only thing at work, which shows that it
    // does not depend on the settings.
    in.settings = {128000, 80, false};
    EXPECT_EQ(compact(std::move(in)).user_message_done, c.want_done) << c.name;
    EXPECT_EQ(fake_->calls_of("UpdateMessageStatus").size() - marks, c.want_marks) << c.name;
  }
}

}  // namespace
}  // namespace tolvo::runner
