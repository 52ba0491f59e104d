/*
 * Drives a SteeringHook against a fake workspace manager and checks when queued user messages are
 * appended to a tool's output. Tests put messages into the fake's session "s" with queue(), pass a
 * tool result through outcome(), then read message states and recorded calls back from the fake.
 * The hook runs on a manual clock, so the check interval passes only when a test advances it.
 */
#include "src/agent/steering.h"

#include <future>

#include <gtest/gtest.h>

#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"
#include "src/error_public/markers.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::steering {
namespace {

using test_support::FakeMessage;
using test_support::FakeState;
using test_support::FakeWorkspaceManager;
using namespace std::chrono_literals;

class SteeringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
    ASSERT_TRUE(client) << client.error().chain();
    clock_ = std::make_shared<runtime::ManualClock>();
    // "um-run" is the id of the running turn's own message, which must not be steered in. "am-run"
    // comes back in the claim's metadata, and the map supplies the tag shown beside u1 in the
    // steered text.
    hook_ = std::make_shared<SteeringHook>(*client, "s", "um-run", "am-run",
                                           std::map<std::string, std::string>{{"u1", "<<person::p1>>"}}, clock_);
    rt_ = runtime::testing::make_runtime();
  }

  struct Queued {
    std::string id, role, content;
    bool media = false;
  };
  // Appends to session "s" and keeps what is there, so a second call queues behind the first. An
  // empty list still creates the session. User and send time are the same for each message, which
  // lets the tests expect one fixed prefix.
  void queue(std::vector<Queued> items) {
    fake_->with_state([&](FakeState& st) {
      auto& s = st.sessions["s"];
      s.session.set_id("s");
      for (const Queued& q : items) {
        FakeMessage m;
        m.message.set_id(q.id);
        m.message.set_role(q.role);
        m.message.set_content(q.content);
        m.message.set_user_id("u1");
        m.message.set_sent_at("Thu 2026-10-29 14:05 UTC");
        if (q.media) m.message.add_media("k/img.png");
        m.status = "queued";
        s.messages.push_back(m);
      }
      return 0;
    });
  }
  // Dereferences the lookup at once, so the id must have been queued before.
  std::string status(const std::string& id) {
    return fake_->with_state([&](FakeState& st) { return st.find_message("s", id)->status; });
  }

  // The output the model gets for a `read` call that returned `output`.
  std::string outcome(llm::ToolOutput output) { return outcome_on(*rt_, std::move(output)); }
  // The runtime is a parameter so that two outcomes can be blocked at the same time on different
  // ones. The hook and the output are passed as coroutine parameters, not captured: parameters
  // live in the coroutine's frame, while captures would live in the lambda object.
  std::string outcome_on(runtime::Runtime& rt, llm::ToolOutput output) {
    return rt.block_on([](std::shared_ptr<SteeringHook> hook, llm::ToolOutput output) -> boost::asio::awaitable<std::string> {
      llm::Effect effect = llm::ToolCallEffect{"c", "read", "{}"};
      llm::RunContext ctx{1, nullptr};
      // Holds a pointer to `output`, which stays valid across the await because it is part of this
      // coroutine's frame.
      llm::Outcome done = llm::ToolOutcome{&output};
      llm::OutcomeAnswer a = co_await hook->on_outcome(ctx, effect, 1, done);
      // Any answer other than a replacement is reported as "unchanged", so the tests compare plain
      // strings.
      if (auto* r = std::get_if<llm::ReplaceOutput>(&a)) co_return r->text;
      co_return "unchanged";
    }(hook_, std::move(output)));
  }

  std::unique_ptr<FakeWorkspaceManager> fake_;
  std::shared_ptr<runtime::ManualClock> clock_;
  std::shared_ptr<SteeringHook> hook_;
  // Declared last and so destroyed first, while the hook, the clock and the fake still exist.
  std::unique_ptr<runtime::Runtime> rt_;
};

TEST_F(SteeringTest, ClaimsQualifyingMessagesInQueueOrder) {
  // Only m1 and m2 qualify. The others each fail for one reason: the running turn itself, blank
  // text, attached media, a skill tag, or a role other than user.
  queue({{"um-run", "user", "the running turn"},
         {"m1", "user", "  also check the tests \n"},
         {"blank", "user", " \n\t"},
         {"media", "user", "see this", true},
         {"skill", "user", "use <<skill:deploy>> now"},
         {"asst", "assistant", "hello"},
         {"m2", "user", "and stop after that"}});
  std::string prefix = "@u1 (<<person::p1>>) [Thu 2026-10-29 14:05 UTC]: ";
  // The tool's own text stays in front, then the note, then one prefixed line per message.
  // Contents are trimmed: "  also check the tests \n" arrives as "also check the tests".
  EXPECT_EQ(outcome(llm::ToolOutput::text("file body")),
            "file body\n\n" + std::string(kSteeringNote) + "\n" + prefix + "also check the tests\n" + prefix +
                "and stop after that");
  for (const char* id : {"m1", "m2"}) EXPECT_EQ(status(id), "done") << id;
  for (const char* id : {"um-run", "blank", "media", "skill", "asst"}) EXPECT_EQ(status(id), "queued") << id;
  auto claims = fake_->calls_of("UpdateMessageStatus");
  // One status update per message taken; the skipped ones cause no call.
  ASSERT_EQ(claims.size(), 2u);
  proto::UpdateMessageStatusRequest first;
  ASSERT_TRUE(first.ParseFromString(claims[0].request));
  EXPECT_EQ(first.message_id(), "m1");
  EXPECT_EQ(first.metadata(), R"({"steered_into":"am-run"})");
  // The claim sets status and metadata but leaves the content field unset.
  EXPECT_FALSE(first.has_content());
}

TEST_F(SteeringTest, ChecksAtMostEveryThreeSeconds) {
  // An empty queue still counts as a check and starts the interval.
  queue({});
  EXPECT_EQ(outcome(llm::ToolOutput::text("a")), "unchanged");
  clock_->advance(2999ms);
  queue({{"m1", "user", "hi"}});
  // At 2999 ms the queue is not even read, although m1 is waiting. One more millisecond makes
  // 3000, and the check runs, so the limit itself is enough.
  EXPECT_EQ(outcome(llm::ToolOutput::text("b")), "unchanged");
  EXPECT_EQ(fake_->calls_of("GetPendingMessages").size(), 1u);
  clock_->advance(1ms);
  EXPECT_NE(outcome(llm::ToolOutput::text("c")), "unchanged");
  EXPECT_EQ(fake_->calls_of("GetPendingMessages").size(), 2u);
}

TEST_F(SteeringTest, PausedDeniedAndMultiPartResultsAreNeverSteeredInto) {
  queue({{"m1", "user", "hi"}});
  // A pause marker at the front, a denial marker after other text, two text parts, and a lone
  // image.
  std::vector<llm::ToolOutput> outputs = {
      llm::ToolOutput::text(std::string(tolvo::PAUSED_MARKER) + "call-1"),
      llm::ToolOutput::text("x" + std::string(tolvo::DENIED_MARKER)),
      llm::ToolOutput{{llm::TextPart{"a"}, llm::TextPart{"b"}}, false},
      llm::ToolOutput{{llm::ImagePart{"image/png", "AAAA"}}, false},
  };
  for (auto& o : outputs) EXPECT_EQ(outcome(o), "unchanged");
  // The output is screened before the queue is read, so no message can be claimed for a result
  // that cannot carry it. The clock stands still here, but the empty call list shows that the
  // interval is not what held the later outputs back.
  EXPECT_TRUE(fake_->calls_of("GetPendingMessages").empty());
  EXPECT_EQ(status("m1"), "queued");
}

TEST_F(SteeringTest, AFailedClaimLeavesTheMessageForALaterTurn) {
  queue({{"m1", "user", "first"}, {"m2", "user", "second"}});
  // Lets the first claim through and fails the second, which is the one for m2.
  fake_->fail_call("UpdateMessageStatus", 2, grpc::StatusCode::INVALID_ARGUMENT);
  std::string out = outcome(llm::ToolOutput::text("body"));
  // The text ends with the first message: one whose claim failed is not shown to the model, so it
  // can stay queued without being delivered twice.
  EXPECT_TRUE(out.ends_with("]: first")) << out;
  EXPECT_EQ(out.find("second"), std::string::npos);
  EXPECT_EQ(status("m1"), "done");
  EXPECT_EQ(status("m2"), "queued");
}

TEST_F(SteeringTest, AFailedQueueReadCountsAsACheck) {
  queue({{"m1", "user", "hi"}});
  fake_->fail_next("GetPendingMessages", 1, grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(outcome(llm::ToolOutput::text("a")), "unchanged");
  // The injected failure is used up by now, so another read would have found m1. The interval
  // counted from the failed read prevents it.
  EXPECT_EQ(outcome(llm::ToolOutput::text("b")), "unchanged");
  EXPECT_EQ(fake_->calls_of("GetPendingMessages").size(), 1u);
}

// While one outcome holds the check, another passes through at once (the
// clock is past the interval, so only the held lock stops it).
TEST_F(SteeringTest, ConcurrentOutcomesCheckOnce) {
  queue({{"m1", "user", "hi"}});
  // `arrived` tells the test that the handler is running, and `release` lets the handler answer.
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  fake_->on("GetPendingMessages", [&arrived, released](const std::string&, FakeState& st) {
    // A promise can be set only once, so a second queue read would throw here.
    arrived.set_value();
    released.wait();
    proto::SessionMessages out;
    for (const FakeMessage& m : st.sessions["s"].messages) {
      if (m.status == "queued") *out.add_messages() = m.message;
    }
    return test_support::Reply{grpc::Status::OK, out.SerializeAsString()};
  });
  auto other = runtime::testing::make_runtime();  // block_on serves one thread at a time
  // The async policy is needed: a deferred call would not start before first.get(), and the wait
  // for `arrived` would never end.
  std::future<std::string> first =
      std::async(std::launch::async, [&] { return outcome_on(*other, llm::ToolOutput::text("a")); });
  arrived.get_future().wait();
  clock_->advance(10s);
  EXPECT_EQ(outcome(llm::ToolOutput::text("b")), "unchanged");
  // Must come before first.get(), which otherwise waits for a handler that is still blocked.
  release.set_value();
  EXPECT_NE(first.get(), "unchanged");
  EXPECT_EQ(fake_->calls_of("GetPendingMessages").size(), 1u);
}

}  // namespace
}  // namespace tolvo::agent::steering
