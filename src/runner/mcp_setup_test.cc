// The run set-up's MCP path end to end: the workspace's server list and
// MCP_SERVERS_JSON through prepare_run_tool and resolve_run_tools with the
// process's seams, against a real child-process server and scripted HTTP ones.
#include <csignal>
#include <filesystem>

#include "src/runner/run_fixture.h"
#include "src/runner/run_setup.h"
#include "src/runner/run_tools.h"
#include "tests/support/fake_mcp_server/fake_mcp_server.h"

namespace tolvo::runner {
namespace {

using fake_mcp::FakeMcpServer;
using fake_mcp::Json;

// Runs one set-up with five MCP servers, four from the workspace list and one from the
// environment, and checks which connect and why the others do not. The workspace list goes in as
// the scripted GetConnections reply and the environment list through the settings, both before the
// runner is made. prepare_run_tool runs first, and its result is moved into resolve_run_tools,
// which yields the connected servers and the unavailable ones with their reasons. The script path
// here is the child process's entry point, so the test needs the installed peers on disk.
const std::string kEverything =
    std::string(TOLVO_MCP_PEERS_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

class McpSetup : public testing::RunFixture {};

TEST_F(McpSetup, ServersConnectOrAreNamedUnavailableInOrder) {
  ASSERT_TRUE(std::filesystem::exists(kEverything)) << "MCP peers are missing: run scripts/setup";
  // Writing to a child that has closed its pipe raises SIGPIPE, which by default ends the whole
  // test process; ignored, the write just returns an error.
  std::signal(SIGPIPE, SIG_IGN);
  Json tools = Json::object();
  tools["tools"] = Json::array({Json::parse(R"({"name":"lookup"})")});
  FakeMcpServer web(tools), other(tools);

  Json workspace = Json::array({
      {{"name", "every thing"}, {"transport", "stdio"}, {"command", TOLVO_NODE}, {"args", {kEverything, "stdio"}}},
      {{"name", "web"}, {"transport", "remote"}, {"url", web.url()},
       {"headers", {{"Authorization", "Bearer ${TOLVO_TEST_MCP_SECRET}"}}}},
      {{"name", "needs key"}, {"transport", "remote"}, {"url", web.url()},
       {"headers", {{"X-Key", "${TOLVO_TEST_MCP_UNSET}"}}}},
      {{"name", "missing"}, {"transport", "stdio"}, {"command", "no-such-mcp-server-command"}},
  });
  // "every-thing" and the workspace's "every thing" both become every_thing, so this one must lose
  // the name although its URL works.
  Json from_env = Json::array({{{"name", "every-thing"}, {"transport", "remote"}, {"url", other.url()}}});
  Config config;
  config.settings = config::Settings::load(std::make_shared<const config::Environment>(
      config::Environment{{"TOLVO_TEST_MCP_SECRET", "s3cret-value"}, {"MCP_SERVERS_JSON", from_env.dump()}}));

  proto::Connections c;
  c.set_mcp_servers_json(workspace.dump());
  fake_->set_replies("GetConnections", std::vector<proto::Connections>{c});
  make_runner(default_run_seams(), config);
  SessionTurn t = turn();
  t.session.project_id = "p1";
  const RunKind kind = RunKind::of(std::nullopt);
  auto setup = run(prepare_run_tool(*runner_, t.trace, kind.interactive, t.session_id, t.session.project_id, t.user_id));
  ASSERT_TRUE(setup.has_value());
  RunScope scope;
  scope.root = root();
  RunTools tools_of_run = run(resolve_run_tools(*runner_, std::move(setup), t, scope, kind));

  const ExternalMcp& mcp = tools_of_run.external_mcp;
  std::vector<std::string> names;
  for (const ConnectedMcpServer& s : mcp.servers) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mcp_every_thing", "mcp_web"}));
  std::vector<std::pair<std::string, std::string>> unavailable;
  for (const auto& u : mcp.unavailable) unavailable.emplace_back(u.name, u.reason);
  // The reasons differ by cause: a command that does not exist, a name already taken, and a header
  // whose variable is not in the environment given above. The expected order is not the order of
  // configuration, and these names lack the mcp_ prefix of the connected ones.
  EXPECT_EQ(unavailable, (std::vector<std::pair<std::string, std::string>>{
                             {"missing", "could not connect"},
                             {"every_thing", "its name clashes with another server"},
                             {"needs_key", "missing secret"},
                         }));
  ASSERT_FALSE(web.requests("initialize").empty());
  EXPECT_EQ(web.requests("initialize")[0].header("authorization"), "Bearer s3cret-value");
  // The secret was really sent in the header checked above, so this shows that sending it leaves
  // no trace in the captured log lines.
  for (const std::string& line : lines_.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

}  // namespace
}  // namespace tolvo::runner
