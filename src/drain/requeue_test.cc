/*
 * Runs requeue_paused_messages against a fake workspace manager and real checkpoint files in a
 * temporary folder. A test seeds session s1 and its checkpoint, sets the state of tool call tc-1,
 * calls requeue() and then checks the return value, the checkpoint file, the requeued set and the
 * message statuses. The fixture keeps one requeued set across calls, standing for one process.
 */
#include "src/drain/requeue.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/runtime/test_support.h"
#include "src/agent/checkpoint.h"
#include "src/telemetry/capture.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::drain::session_drain {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::FakeState;

class Requeue : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders;
    // the removal below clears what a killed run with the same id left.
    root_ = fs::temp_directory_path() / ("requeue_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fake_ = test_support::FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "t");
    ASSERT_TRUE(client);
    client_ = *client;
    rt_ = runtime::testing::make_runtime();
  }
  void TearDown() override {
    fs::remove_all(root_);
  }
  // Session s1 with the paused turn am-1 / u1 waiting on tc-1.
  void seed(std::string am_status, std::string u_status) {
    fake_->with_state([&](FakeState& st) {
      auto& s = st.sessions["s1"];
      // A test may seed more than once, so the old messages go first; otherwise am-1 and u1 would
      // be there twice.
      s.messages.clear();
      for (auto [id, status] : {std::pair{"am-1", am_status}, std::pair{"u1", u_status}}) {
        if (status.empty()) continue;  // not in the fake: updates fail with NOT_FOUND
        test_support::FakeMessage m;
        m.message.set_id(id);
        m.status = status;
        s.messages.push_back(m);
      }
      return 0;
    });
    ASSERT_TRUE(agent::checkpoint::write_checkpoint_at(root_, {"s1", "am-1", "u1", "tc-1", "ask", "", 0, true}));
  }
  void decision(std::optional<std::string> status) {
    fake_->with_state([&](FakeState& st) {
      // Erasing first makes nullopt mean "no row", even when an earlier case had set one.
      st.tool_calls.erase("tc-1");
      if (status) {
        st.tool_calls["tc-1"].set_found(true);
        st.tool_calls["tc-1"].set_status(*status);
      }
      return 0;
    });
  }
  bool requeue() {
    // The lambda captures nothing and takes all it needs as parameters, so the coroutine holds no
    // pointer to a closure.
    auto go = [](manager::WorkspaceManagerClient& c, runner::RequeuedSet& set, fs::path root) -> asio::awaitable<bool> {
      co_return co_await requeue_paused_messages(c, set, root, "s1");
    };
    return rt_->block_on(go(*client_, requeued_, root_));
  }
  bool has_checkpoint() { return fs::exists(agent::checkpoint::checkpoint_path(root_, "s1")); }
  std::string status_of(const std::string& id) {
    return fake_->with_state([&](FakeState& st) {
      auto* m = st.find_message("s1", id);
      return m == nullptr ? std::string("<none>") : m->status;
    });
  }

  // The level must be "debug": the "already re-queued" line that OncePerProcess counts is logged
  // at that level.
  telemetry::LogCapture lines_{*telemetry::Filter::parse("debug")};
  fs::path root_;
  std::unique_ptr<test_support::FakeWorkspaceManager> fake_;
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::unique_ptr<runtime::Runtime> rt_;
  runner::RequeuedSet requeued_;
};

// Walks through the outcomes of a decision. In "stopped meanwhile" the update of am-1 is refused,
// so u1 keeps "done", the checkpoint goes and tc-1 stays in the set. In "both updates fail" the
// checkpoint stays and tc-1 is released.
TEST_F(Requeue, Decisions) {
  struct Case {
    const char* name;
    std::optional<std::string> decision;  // none: the row is gone
    std::string am_status, u_status;      // "" : not in the fake
    bool requeued, checkpoint_kept, id_kept;
    std::string am_after, u_after;
  } cases[] = {
      {"executing", "executing", "paused", "done", false, true, false, "paused", "done"},
      {"paused", "paused", "paused", "done", false, true, false, "paused", "done"},
      {"row gone", std::nullopt, "paused", "done", false, false, false, "paused", "done"},
      {"decided", "completed", "paused", "done", true, true, true, "queued", "queued"},
      {"stopped meanwhile", "denied", "stopped", "done", false, false, true, "stopped", "done"},
      {"both updates fail", "completed", "", "", false, true, false, "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the tc-1 kept by the "decided" case would end "stopped meanwhile" at the
    // once-per-process check, before any update.
    requeued_.ids.clear();
    seed(c.am_status, c.u_status);
    decision(c.decision);
    EXPECT_EQ(requeue(), c.requeued);
    EXPECT_EQ(has_checkpoint(), c.checkpoint_kept);
    EXPECT_EQ(requeued_.ids.contains("tc-1"), c.id_kept);
    EXPECT_EQ(status_of("am-1"), c.am_after);
    EXPECT_EQ(status_of("u1"), c.u_after);
  }
  // Counted over the whole table: both lines come from "both updates fail", one for am-1 and one
  // for u1.
  EXPECT_EQ(lines_.grep("checkpoint resume: failed to re-queue message").size(), 2u);
  EXPECT_EQ(lines_.grep("checkpoint resume: turn was stopped; discarding checkpoint").size(), 1u);
}

TEST_F(Requeue, OncePerProcess) {
  seed("paused", "done");
  decision("completed");
  EXPECT_TRUE(requeue());
  // Seeding again pauses the turn anew with the same tc-1, so only the requeued set can hold back
  // the second call. am-1 staying "paused" shows that no update was sent through.
  seed("paused", "done");
  EXPECT_FALSE(requeue());
  EXPECT_EQ(lines_.grep("checkpoint resume: already re-queued once in this process; not re-queuing").size(), 1u);
  EXPECT_EQ(status_of("am-1"), "paused");
}

TEST_F(Requeue, NoCheckpointNoCall) {
  EXPECT_FALSE(requeue());
  // No checkpoint was seeded, so the function must return before it asks the manager anything.
  EXPECT_TRUE(fake_->calls().empty());
}

}  // namespace
}  // namespace tolvo::drain::session_drain
