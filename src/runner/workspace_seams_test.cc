/*
 * Checks the installed hooks end to end: tools are built from a hand-made turn, called, and judged
 * by the requests a fake workspace manager recorded. Both the request bodies and the call metadata
 * are compared with the turn's ids. The hooks have to be installed and the context filled in
 * before the first tool is made.
 */
#include "src/runner/workspace_seams.h"

#include <gtest/gtest.h>

#include "src/agent/tools/tool_test_support.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::runner {
namespace {

using agent::tools::testing::err;
using agent::tools::testing::ok;

// The makers bind each tool to the run's own ids, project and kind.
TEST(WorkspaceSeams, ToolsCarryTheRunsIds) {
  auto fake = test_support::FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  auto client = *manager::WorkspaceManagerClient::connect_lazy_with_token(fake->address(), "tok");
  RunSeams seams;
  add_workspace_seams(seams);
  SessionTurn turn;
  turn.session_id = "s1";
  turn.assistant_message_id = "am-1";
  turn.user_message_id = "um-1";
  turn.session.project_id = "p1";
  RunToolContext ctx;
  ctx.client = client;
  ctx.turn = &turn;
  ctx.kind = RunKind::of(std::string("flow"));
  agent::tools::ToolGate gate;
  agent::tools::testing::ToolRunner runner;
  // Every call makes a new tool from the factory and checks its name first, so a hook wired to the
  // wrong tool shows up here.
  auto call = [&](const agent::build::ToolFactory& f, const char* name, const std::string& args) {
    std::shared_ptr<llm::Tool> tool = f(gate);
    EXPECT_EQ(tool->definition().name, name);
    return runner.call(*tool, args);
  };
  auto provenance = [&](const char* method) {
    const auto calls = fake->calls_of(method);
    EXPECT_FALSE(calls.empty()) << method;
    // EXPECT_FALSE does not leave the lambda, so this return keeps back() from being used on an
    // empty list.
    if (calls.empty()) return std::string();
    return calls.back().metadata.find("x-session-id")->second + " " +
           calls.back().metadata.find("x-assistant-message-id")->second;
  };

  // The kind made from "flow" must reach the tool as not interactive: with nobody to ask, the
  // request is refused with this text.
  EXPECT_EQ(call(seams.workspace(ctx), "workspace", R"({"action":"request_secret","name":"K","reason":"r"})"),
            err("request_secret needs a person in the chat; this run has none. Tell the user which secret to add in "
                "Settings → Secrets."));
  EXPECT_FALSE(call(seams.workspace(ctx), "workspace", R"({"action":"me"})").is_error);
  proto::GetWorkspaceInfoRequest info;
  // back() picks the latest recorded call, here the one the "me" action has just caused.
  ASSERT_TRUE(info.ParseFromString(fake->calls_of("GetWorkspaceInfo").back().request));
  EXPECT_EQ(info.project_id(), "p1");
  EXPECT_EQ(provenance("GetWorkspaceInfo"), "s1 am-1");

  EXPECT_EQ(call(seams.search_memory(ctx), "search_memory", R"({"query":"q"})"), ok("No memories found."));
  // The maker reads only the client and the session id of these inputs.
  EXPECT_EQ(call(search_memory_maker()({client, {}, nullptr, "child-s", "child-am", "", {}, {}}), "search_memory",
                 R"({"query":"q"})"),
            ok("No memories found."));
  std::vector<std::string> sessions;
  for (const auto& c : fake->calls_of("SearchFacts")) {
    proto::SearchFactsRequest r;
    ASSERT_TRUE(r.ParseFromString(c.request));
    sessions.push_back(r.session_id());
  }
  // The order is that of the two searches above, and the second id shows that the child's search
  // does not fall back to the turn's "s1".
  EXPECT_EQ(sessions, (std::vector<std::string>{"s1", "child-s"}));

  EXPECT_FALSE(call(seams.project_chat(ctx), "project_chat", R"({"action":"read","thread_id":"t"})").is_error);
  EXPECT_EQ(provenance("ListProjectMessages"), "s1 am-1");
  EXPECT_FALSE(call(seams.channels(ctx), "channels", R"({"action":"list"})").is_error);
  EXPECT_EQ(provenance("ListChannels"), "s1 am-1");
}

}  // namespace
}  // namespace tolvo::runner
