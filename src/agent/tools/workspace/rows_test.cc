/*
 * Builds tools through the makers of the table and runs them against a fake workspace manager, to
 * see that the ids of the run context reach the requests and their metadata. The row predicates
 * are bypassed on purpose: the context is not interactive, yet tools meant for interactive runs
 * are made and called.
 */
#include "src/agent/tools/workspace/rows.h"

#include <gtest/gtest.h>

#include "src/agent/tools/tool_test_support.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::tools::workspace {
namespace {

using testing::err;
using testing::ok;

// An unknown name is reported as a failure and gives an empty factory. The row's predicate is not
// consulted.
ToolFactory make(std::string_view name, const RunToolContext& ctx) {
  for (const ToolRow& r : rows()) {
    if (r.name == name) return r.make(ctx);
  }
  ADD_FAILURE() << "no row " << name;
  return {};
}

// The makers bind each tool to the run's own ids, project and kind.
TEST(WorkspaceRows, ToolsCarryTheRunsIds) {
  auto fake = test_support::FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  auto client = *manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "tok");
  RunToolContext ctx;
  ctx.client = client;
  ctx.session_id = "s1";
  ctx.assistant_message_id = "am-1";
  ctx.user_message_id = "um-1";
  ctx.project_id = "p1";
  ctx.interactive = false;  // a flow run
  ToolGate gate;
  testing::ToolRunner runner;
  // Makes a fresh tool for each call, so nothing carries over between calls but the gate and the
  // runner.
  auto call = [&](const ToolFactory& f, const char* name, const std::string& args) {
    std::shared_ptr<llm::Tool> tool = f(gate);
    EXPECT_EQ(tool->definition().name, name);
    return runner.call(*tool, args);
  };
  // Returns "session message" from the metadata of the latest call to the method, or an empty
  // string when there was none, so the comparison fails without reading from an empty list.
  auto provenance = [&](const char* method) {
    const auto calls = fake->calls_of(method);
    EXPECT_FALSE(calls.empty()) << method;
    if (calls.empty()) return std::string();
    return calls.back().metadata.find("x-session-id")->second + " " +
           calls.back().metadata.find("x-assistant-message-id")->second;
  };

  // The refusal proves that the interactive flag reached the tool; otherwise it would ask for the
  // secret.
  EXPECT_EQ(call(make("workspace", ctx), "workspace", R"({"action":"request_secret","name":"K","reason":"r"})"),
            err("request_secret needs a person in the chat; this run has none. Tell the user which secret to add in "
                "Settings → Secrets."));
  EXPECT_FALSE(call(make("workspace", ctx), "workspace", R"({"action":"me"})").is_error);
  proto::GetWorkspaceInfoRequest info;
  ASSERT_TRUE(info.ParseFromString(fake->calls_of("GetWorkspaceInfo").back().request));
  EXPECT_EQ(info.project_id(), "p1");
  EXPECT_EQ(provenance("GetWorkspaceInfo"), "s1 am-1");

  EXPECT_EQ(call(make("search_memory", ctx), "search_memory", R"({"query":"q"})"), ok("No memories found."));
  proto::SearchFactsRequest facts;
  ASSERT_TRUE(facts.ParseFromString(fake->calls_of("SearchFacts").back().request));
  // Here the session id travels in the request body, so the body is checked instead of the
  // metadata.
  EXPECT_EQ(facts.session_id(), "s1");

  EXPECT_FALSE(call(make("project_chat", ctx), "project_chat", R"({"action":"read","thread_id":"t"})").is_error);
  EXPECT_EQ(provenance("ListProjectMessages"), "s1 am-1");
  EXPECT_FALSE(call(make("channels", ctx), "channels", R"({"action":"list"})").is_error);
  EXPECT_EQ(provenance("ListChannels"), "s1 am-1");
}

}  // namespace
}  // namespace tolvo::agent::tools::workspace
