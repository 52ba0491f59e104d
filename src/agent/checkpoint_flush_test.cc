/*
 * Runs the shutdown flush against a fake workspace manager, with real checkpoint files in a
 * temporary folder. Each test writes checkpoints, runs the flush to its end, then compares three
 * records: the calls the fake received, the message status it holds and the captured log lines.
 * The cases cover nothing to do, order and skipping, a failed row, a failed status update and a
 * rejected token.
 */
#include "src/agent/checkpoint_flush.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/clock.h"
#include "lib/runtime/test_support.h"
#include "src/telemetry/capture.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"
#include "src/telemetry/stdout.h"

namespace tolvo::agent::checkpoint_flush {
namespace {

namespace fs = std::filesystem;
using checkpoint::PauseCheckpoint;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_support::FakeState;
using test_support::FakeWorkspaceManager;

// Gives each test an empty root folder, a fresh fake and a client connected to it. Tests seed the
// sessions they need, since calls for an unknown session fail.
class Flush : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; within one process the
    // tests share the path, so it is emptied before and after each.
    root_ = fs::temp_directory_path() / ("checkpoint_flush_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fake_ = FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
    ASSERT_TRUE(client) << client.error().chain();
    client_ = *client;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A session "s" with the assistant message "am" in the fake.
  void seed(const std::string& session, const std::string& assistant) {
    fake_->with_state([&](FakeState& st) {
      auto& s = st.sessions[session];
      s.session.set_id(session);
      test_support::FakeMessage m;
      m.message.set_id(assistant);
      // Starts as something other than "paused", so a later "paused" proves that the flush changed
      // it.
      m.status = "processing";
      s.messages.push_back(m);
      return 0;
    });
  }
  // Goes through the real writer, so the 0 that tests pass for updated_at is replaced, while
  // persisted is stored as given.
  void write(PauseCheckpoint cp) { ASSERT_TRUE(checkpoint::write_checkpoint_at(root_, cp)); }
  // Builds a runtime for each call and blocks until the coroutine ends, so the checks after it see
  // the final state.
  void flush() { runtime::testing::make_runtime()->block_on(flush_open_checkpoints_at(client_, root_)); }
  std::string status_of(const std::string& session, const std::string& id) {
    // Dereferences the lookup directly, so the session and message must have been seeded.
    return fake_->with_state([&](FakeState& st) { return st.find_message(session, id)->status; });
  }
  // Lists the rows in the order the fake received them, as "session:kind", which lets one
  // ElementsAre check both order and content.
  std::vector<std::string> row_kinds() {
    std::vector<std::string> out;
    for (const auto& call : fake_->calls_of("CreateAssistantMessage")) {
      proto::CreateAssistantMessageRequest r;
      r.ParseFromString(call.request);
      out.push_back(r.session_id() + ":" + r.kind());
    }
    return out;
  }
  std::string dir_snapshot() {
    std::ostringstream out;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(root_ / ".tolvo/agent-state")) files.push_back(e.path());
    // Directory order may vary between two calls; sorting makes equal folders give equal strings.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) out << f.filename().native() << "=" << std::ifstream(f).rdbuf() << "\n";
    return out.str();
  }

  // Declared first, so capture begins before the other members exist and ends after they are
  // destroyed.
  telemetry::LogCapture lines_;
  fs::path root_;
  std::unique_ptr<FakeWorkspaceManager> fake_;
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
};

TEST_F(Flush, NothingOpenMakesNoCallAndNoLine) {
  flush();  // no folder at all
  write({"s", "am", "um", "t", "ask", "", 0, false});
  // Covers the second quiet path: a checkpoint file exists, but its persisted flag filters it out.
  ASSERT_TRUE(checkpoint::mark_persisted_at(root_, "s"));
  flush();
  EXPECT_TRUE(fake_->calls().empty());
  EXPECT_TRUE(lines_.grep("shutdown:").empty());
}

TEST_F(Flush, FlushesCompleteOnesInOrderAndSkipsIncomplete) {
  seed("b", "am-b");
  seed("c", "am-c");
  // Written in the order c, a, b, so the order b, c seen below must come from the sorted listing.
  write({"c", "am-c", "um", "tc", "run_tool", "", 0, false});
  write({"a", "", "um", "ta", "ask", "", 0, false});  // incomplete
  write({"b", "am-b", "um", "tb", "computer", "", 0, false});
  // Includes the file contents, so a changed updated_at or persisted flag would show as well as a
  // removed file.
  const std::string before = dir_snapshot();
  flush();
  // The count is 3 although "a" is skipped later, because it is taken over the open checkpoints
  // before they are checked.
  EXPECT_THAT(lines_.grep("shutdown: flushing open pause checkpoints to cold pause"),
              ElementsAre(HasSubstr("count=3")));
  EXPECT_THAT(lines_.grep("shutdown: skipping incomplete pause checkpoint"), ElementsAre(HasSubstr("session_id=a")));
  // Each call is followed directly by its own result, and "a" leaves no row at all.
  EXPECT_THAT(row_kinds(), ElementsAre("b:tool_call", "b:tool_result", "c:tool_call", "c:tool_result"));
  EXPECT_EQ(status_of("b", "am-b"), "paused");
  EXPECT_EQ(status_of("c", "am-c"), "paused");
  EXPECT_EQ(dir_snapshot(), before);  // the files stay as they were

  // The rows as stored: a "computer" pause is stored as an "ask" call.
  const auto calls = fake_->calls_of("CreateAssistantMessage");
  proto::CreateAssistantMessageRequest call, result;
  // By the order checked above, index 0 is b's call, 1 is b's result and 2 is c's call.
  call.ParseFromString(calls[0].request);
  result.ParseFromString(calls[1].request);
  // Compares the exact text, so key order and the compact form are part of what is checked.
  EXPECT_EQ(call.content(), R"({"tool_call_id":"tb","tool_name":"ask","arguments":{}})");
  EXPECT_EQ(call.parent_message_id(), "am-b");
  EXPECT_EQ(result.content(), R"({"tool_call_id":"tb","status":"paused","output":"awaiting approval"})");
  proto::CreateAssistantMessageRequest run_tool;
  run_tool.ParseFromString(calls[2].request);
  EXPECT_THAT(run_tool.content(), HasSubstr(R"("tool_name":"run_tool")"));
}

TEST_F(Flush, FailedToolCallRowStillSetsPausedWithPartialText) {
  seed("s", "am");
  write({"s", "am", "um", "t", "ask", "half an answer", 0, false});
  // Fails just the next create call; the status update is a different method and goes through.
  fake_->fail_next("CreateAssistantMessage", 1, grpc::StatusCode::FAILED_PRECONDITION);
  flush();
  EXPECT_EQ(lines_.grep("shutdown: failed to persist tool_call for pause checkpoint").size(), 1u);
  // The fake records the failed call too, so a count of 1 means that the result row was not even
  // tried.
  EXPECT_EQ(fake_->calls_of("CreateAssistantMessage").size(), 1u);  // no tool_result row
  const auto updates = fake_->calls_of("UpdateMessageStatus");
  ASSERT_EQ(updates.size(), 1u);
  proto::UpdateMessageStatusRequest u;
  u.ParseFromString(updates[0].request);
  EXPECT_EQ(u.status(), "paused");
  EXPECT_EQ(u.content(), "half an answer");
  EXPECT_FALSE(u.has_metadata());
  // The flushed line follows the status update, so it appears even though the tool rows are
  // missing.
  EXPECT_EQ(lines_.grep("shutdown: flushed pause checkpoint to cold pause").size(), 1u);
}

TEST_F(Flush, EmptyPartialTextSendsNoContentAndFailuresAreLogged) {
  write({"s", "am", "um", "t", "ask", "", 0, false});  // the fake has no such session
  flush();
  // With no session seeded, the create call and the status update both fail, and each gets its own
  // warning.
  EXPECT_EQ(lines_.grep("shutdown: failed to persist tool_call for pause checkpoint").size(), 1u);
  EXPECT_EQ(lines_.grep("shutdown: failed to finalize assistant as paused").size(), 1u);
  proto::UpdateMessageStatusRequest u;
  u.ParseFromString(fake_->calls_of("UpdateMessageStatus").at(0).request);
  // Tests presence, not value: content() would return "" for an unset field and for one set to "".
  EXPECT_FALSE(u.has_content());
}

// At shutdown no new token can come: a rejected call asks for one once,
// waits out the refresh time on the client's clock and the flush goes on.
TEST_F(Flush, RejectedTokenWritesTheExpiryLineAndWaitsOnTheClock) {
  // The manual clock records the waits asked of it, so the test can check the refresh wait without
  // spending that time.
  auto clock = std::make_shared<runtime::ManualClock>();
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok", clock);
  ASSERT_TRUE(client);
  // Replaces the fixture's client, because flush() uses client_ and the clock is passed in when
  // connecting.
  client_ = *client;
  // This hook writes the expiry line to stdout; it must be set before the flush meets the
  // rejection.
  client_->token().set_on_rejected(manager::notify_token_expired);
  seed("s", "am");
  write({"s", "am", "um", "t", "ask", "", 0, false});
  // Only one rejection is queued, so the later status update is accepted with the same token.
  fake_->fail_next("CreateAssistantMessage", 1, grpc::StatusCode::UNAUTHENTICATED, "expired");
  tolvo::telemetry::flush_stdout();  // earlier lines stay out of the capture
  testing::internal::CaptureStdout();
  flush();
  // Pushes out buffered lines before the capture ends; otherwise the expiry line could miss it.
  tolvo::telemetry::flush_stdout();
  const std::string out = testing::internal::GetCapturedStdout();
  // Matches the whole output, so a second expiry line or any other text on stdout would fail the
  // test.
  EXPECT_EQ(out, "{\"type\":\"workspace_token_expired\"}\n");
  // Exactly one wait, of the full refresh time: the client does not start another round for this
  // flush.
  EXPECT_THAT(clock->sleeps(), ElementsAre(manager::kRefreshWait));
  // No new token came during the wait, so the create call ends as an ordinary failure and the
  // flush moves on to the status.
  EXPECT_EQ(lines_.grep("shutdown: failed to persist tool_call for pause checkpoint").size(), 1u);
  EXPECT_EQ(status_of("s", "am"), "paused");
}

}  // namespace
}  // namespace tolvo::agent::checkpoint_flush
