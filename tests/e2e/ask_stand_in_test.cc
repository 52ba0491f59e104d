// The stand-in ask tool pauses as a real pausing tool does: the paused event,
// the "ask" checkpoint, the marker in its answer, and the gate refusing later
// calls of the reply.
#include "tests/e2e/ask_stand_in.h"

#include <gtest/gtest.h>

#include "lib/runtime/runtime.h"
#include "lib/runtime/task.h"
#include "src/agent/checkpoint.h"
#include "src/agent/tools/gate.h"
#include "src/error_public/markers.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::e2e {
namespace {

namespace fs = std::filesystem;

// Parameters are taken by value so that the coroutine frame owns them while the task runs
// elsewhere. Awaiting here, instead of returning the tool's awaitable, keeps `run` and `ctx` alive
// until the call ends.
boost::asio::awaitable<llm::ToolOutput> call(std::shared_ptr<llm::Tool> tool, std::string id, std::string args) {
  llm::RunContext run;
  llm::ToolContext ctx{run, std::move(id)};
  co_return co_await tool->call(ctx, std::move(args));
}

TEST(AskStandIn, PausesWithEventCheckpointAndMarker) {
  auto fake = test_support::FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(fake->address(), "t");
  ASSERT_TRUE(client);
  // The process id keeps test processes running at the same time out of each other's directory;
  // the removal clears what an earlier process with the same id left.
  const fs::path root = fs::path(::testing::TempDir()) / ("ask_stand_in_" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  ASSERT_TRUE(rt);

  agent::tools::ToolGate gate;
  // Both calls below go through this one tool and gate: the first leaves the gate paused, and the
  // second is refused because of it.
  auto tool = std::make_shared<agent::tools::Gated<AskStandIn>>(AskStandIn({*client, "s1", "am-1", "u1", root}), gate);
  auto first = (*rt)->block_on(runtime::spawn((*rt)->executor(), call(tool, "tc-1", R"({"question":"Which \"one\"?"})")).join());
  ASSERT_TRUE(first);
  // The pause reaches the caller as an error output, so the marker is looked for in its text.
  EXPECT_TRUE(first->is_error);
  ASSERT_EQ(first->content.size(), 1u);
  EXPECT_NE(std::get<llm::TextPart>(first->content[0]).text.find(std::string(PAUSED_MARKER) + "tc-1"), std::string::npos);
  EXPECT_TRUE(gate.paused());

  std::vector<std::string> events = fake->with_state([](auto& st) { return st.events; });
  ASSERT_EQ(events.size(), 1u);
  // The arguments are JSON inside a JSON string, so quotes are escaped twice: `"one"` in the
  // question is `\"one\"` in the arguments and `\\\"one\\\"` in the event.
  EXPECT_EQ(events[0],
            R"({"type":"agent_tool_call","data":{"session_id":"s1","message_id":"am-1","tool_call_id":"tc-1",)"
            R"("tool_name":"ask","tool_arguments":"{\"question\":\"Which \\\"one\\\"?\"}","tool_status":"paused"}})");
  auto cp = agent::checkpoint::load_checkpoint_at(root, "s1");
  // The outer test is for a load without error, the inner one for a checkpoint being there at all.
  ASSERT_TRUE(cp && *cp);
  EXPECT_EQ((*cp)->kind, "ask");
  EXPECT_EQ((*cp)->tool_call_id, "tc-1");
  EXPECT_EQ((*cp)->assistant_message_id, "am-1");
  EXPECT_EQ((*cp)->user_message_id, "u1");
  EXPECT_FALSE((*cp)->persisted);

  // A second ask of the same reply does not run.
  auto second = (*rt)->block_on(runtime::spawn((*rt)->executor(), call(tool, "tc-2", R"({"question":"b"})")).join());
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<llm::TextPart>(second->content[0]).text, agent::tools::kPausedRefusal);
  // The count is still 1, so the refused call never got as far as publishing its own paused event.
  EXPECT_EQ(fake->with_state([](auto& st) { return st.events.size(); }), 1u);
  rt->reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace tolvo::e2e
