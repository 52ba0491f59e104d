#include "src/runner/integration_seams.h"

#include <gtest/gtest.h>

#include "lib/json/strict.h"

namespace tolvo::runner {
namespace {

TEST(IntegrationSeams, MakersFollowTheRunsContext) {
  RunSeams seams;
  add_integration_seams(seams);
  SessionTurn turn;
  turn.session_id = "s1";
  turn.assistant_message_id = "am-1";
  turn.user_message_id = "um-1";
  RunToolSetup setup;
  proto::Connection c;
  c.set_provider("slack");
  c.set_connection_id("c1");
  setup.connections = {c};
  setup.actions["slack"] = {};
  RunToolContext ctx;
  ctx.turn = &turn;
  ctx.setup = &setup;
  ctx.catalog = std::make_shared<const ActionCatalog>(setup.actions);

  agent::tools::ToolGate gate;
  auto run_tool = seams.run_tool(ctx);
  ASSERT_TRUE(run_tool);
  EXPECT_EQ(run_tool(gate)->definition().name, "run_tool");
  EXPECT_NE(run_tool(gate)->definition().description.find("slack — connections: c1 — actions: none listed"),
            std::string::npos);
  auto tool_search = seams.tool_search(ctx);
  ASSERT_TRUE(tool_search);
  EXPECT_EQ(tool_search(gate)->definition().name, "tool_search");

  struct Case {
    bool onboarding;
    const char* max_items;
  };
  for (const Case& k : std::vector<Case>{{false, "3"}, {true, "10"}}) {
    turn.session.onboarding = k.onboarding;
    ConnectorTools tools = seams.connectors(ctx);
    ASSERT_TRUE(tools.search_connectors && tools.suggest_connectors);
    EXPECT_EQ(tools.search_connectors(gate)->definition().name, "search_connectors");
    EXPECT_EQ(json::dump(tools.suggest_connectors(gate)->definition().parameters["properties"]["ids"]["maxItems"]),
              k.max_items);
  }

  ctx.catalog = std::make_shared<const ActionCatalog>();
  EXPECT_FALSE(seams.tool_search(ctx)) << "no provider, no tool_search";
  const ActionCatalog kept = seams.aggregate_actions({c}, {{"slack", {}}, {" ", {}}});
  EXPECT_EQ(kept.size(), 1u);
}

}  // namespace
}  // namespace tolvo::runner
