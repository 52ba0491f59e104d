/*
 * Checks the rows only through rows(): a row is found by name, its predicate is asked about
 * hand-made contexts, and its maker is run so that the tool's definition can be read. No context
 * has a manager client, so the tests read definitions and call no tool. The first test covers what
 * the makers build, the second which runs are offered the tools.
 */
#include "src/agent/tools/actions/rows.h"

#include <gtest/gtest.h>

#include "lib/json/strict.h"

namespace tolvo::agent::tools::actions {
namespace {

// A reference has to be returned, so an unknown name records a failure and falls back to the first
// row instead of stopping the test.
const ToolRow& row(std::string_view name) {
  for (const ToolRow& r : rows()) {
    if (r.name == name) return r;
  }
  ADD_FAILURE() << "no row " << name;
  return rows().front();
}

TEST(ActionRows, MakersFollowTheRunsContext) {
  RunToolContext ctx;
  ctx.interactive = true;
  ctx.session_id = "s1";
  ctx.assistant_message_id = "am-1";
  ctx.user_message_id = "um-1";
  proto::Connection c;
  c.set_provider("slack");
  c.set_connection_id("c1");
  ctx.connections = {c};
  ActionCatalog actions;
  // A provider without actions still makes the catalog non-empty, so tool_search is built, and
  // run_tool's description says "none listed" for it.
  actions["slack"] = {};
  ctx.setup_actions = std::make_shared<const ActionCatalog>(actions);
  ctx.catalog = ctx.setup_actions;

  ToolGate gate;
  ASSERT_TRUE(row("run_tool").offered(ctx));
  auto run_tool = row("run_tool").make(ctx);
  ASSERT_TRUE(run_tool);
  EXPECT_EQ(run_tool(gate)->definition().name, "run_tool");
  EXPECT_NE(run_tool(gate)->definition().description.find("slack — connections: c1 — actions: none listed"),
            std::string::npos);
  auto tool_search = row("tool_search").make(ctx);
  ASSERT_TRUE(tool_search);
  EXPECT_EQ(tool_search(gate)->definition().name, "tool_search");

  struct Case {
    bool onboarding;
    const char* max_items;
  };
  // The maker reads `onboarding` when it runs, so the factories are made again for each case.
  for (const Case& k : std::vector<Case>{{false, "3"}, {true, "10"}}) {
    ctx.onboarding = k.onboarding;
    auto search = row("search_connectors").make(ctx);
    auto suggest = row("suggest_connectors").make(ctx);
    ASSERT_TRUE(search && suggest);
    EXPECT_EQ(search(gate)->definition().name, "search_connectors");
    EXPECT_EQ(json::dump(suggest(gate)->definition().parameters.json()["properties"]["ids"]["maxItems"]), k.max_items);
  }

  // The set-up stays in place, so it is the maker and not the predicate that turns tool_search
  // down here.
  ctx.catalog = std::make_shared<const ActionCatalog>();
  EXPECT_FALSE(row("tool_search").make(ctx)) << "no provider, no tool_search";
}

// Which runs get the catalog tools: interactive ones with a set-up, or with
// a usable MCP server for run_tool and tool_search.
TEST(ActionRows, RunsThatGetThem) {
  struct Case {
    bool interactive;
    bool setup;
    bool server;
    bool want_run_tool;
    bool want_connectors;
  };
  const Case cases[] = {
      {true, true, false, true, true},   {true, false, true, true, false}, {true, false, false, false, false},
      {false, true, true, false, false},
  };
  for (const Case& c : cases) {
    RunToolContext ctx;
    ctx.interactive = c.interactive;
    // An empty catalog is enough, since the predicates only ask whether the pointer is set.
    if (c.setup) ctx.setup_actions = std::make_shared<const ActionCatalog>();
    if (c.server) ctx.mcp_servers.push_back({"mcp_docs", {}});
    // Labels a failure with the three inputs, for example "101" for an interactive run with a
    // server and no set-up.
    const std::string what = std::to_string(c.interactive) + std::to_string(c.setup) + std::to_string(c.server);
    EXPECT_EQ(row("run_tool").offered(ctx), c.want_run_tool) << what;
    EXPECT_EQ(row("tool_search").offered(ctx), c.want_run_tool) << what;
    EXPECT_EQ(row("search_connectors").offered(ctx), c.want_connectors) << what;
    EXPECT_EQ(row("suggest_connectors").offered(ctx), c.want_connectors) << what;
  }
}

}  // namespace
}  // namespace tolvo::agent::tools::actions
