#include "src/runner/external_mcp.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/runtime/test_support.h"
#include "src/telemetry/capture.h"
#include "tests/support/fake_mcp_server/fake_mcp_server.h"

namespace tolvo::runner {
namespace {

namespace fs = std::filesystem;
namespace mcp = agent::tools::mcp;
using fake_mcp::FakeMcpServer;
using fake_mcp::Json;

mcp::McpServerConfig remote(std::string name, std::string url, std::map<std::string, std::string> headers = {}) {
  mcp::McpServerConfig c;
  c.name = std::move(name);
  c.transport = mcp::RemoteServerConfig{std::move(url), std::move(headers), std::nullopt};
  return c;
}

mcp::McpServerConfig child(std::string name, std::string command, std::vector<std::string> args) {
  mcp::McpServerConfig c;
  c.name = std::move(name);
  c.transport = mcp::StdioServerConfig{std::move(command), std::move(args), {}};
  return c;
}

Json tools_named(std::initializer_list<const char*> names) {
  Json s = Json::object();
  s["tools"] = Json::array();
  for (const char* n : names) s["tools"].push_back(Json::parse(std::string(R"({"name":")") + n + "\"}"));
  return s;
}

TEST(ExternalMcp, SortsServersIntoUsableAndLeftOutInConfigurationOrder) {
  std::signal(SIGPIPE, SIG_IGN);
  static telemetry::CapturedLines lines;  // the pipeline keeps writing to it after the test
  telemetry::install_capture(lines, *telemetry::Filter::parse("debug"));

  const fs::path script = fs::temp_directory_path() / ("external-mcp-" + std::to_string(::getpid()) + ".json");
  std::ofstream(script) << tools_named({"b", "a", "b"}).dump();
  Json skilled = tools_named({"x"});
  skilled["skills"] = Json::array({Json::parse(R"({"name":"guide"})")});
  FakeMcpServer web(skilled);
  FakeMcpServer clashing(tools_named({"y"}));
  Json broken = Json::object();
  broken["replies"]["tools/list"] = Json::array({Json::parse(R"({"error":{"message":"listing broke"}})")});
  FakeMcpServer failing(broken);
  FakeMcpServer bare(Json::object());
  uint16_t closed;
  {
    FakeMcpServer gone;
    closed = gone.port();
  }

  std::vector<mcp::McpServerConfig> servers = {
      child("Stdio One", TOLVO_FAKE_MCP_SERVER, {"--stdio", "--script", script.string()}),
      remote("web", web.url()),
      remote("Stdio-One", clashing.url()),
      child("missing", "no-such-mcp-server-command", {}),
      remote("broken", failing.url(), {{"X-Secret", "s3cret-header"}}),
      remote("", web.url()),
      remote("bare", bare.url()),
      remote("bare", clashing.url()),
      remote("gone", "http://127.0.0.1:" + std::to_string(closed) + "/mcp", {{"Authorization", "Bearer s3cret-token"}}),
  };
  auto rt = runtime::testing::make_runtime(2);
  ExternalMcp got = rt->block_on(connect_external_mcp(servers));
  fs::remove(script);

  ASSERT_EQ(got.servers.size(), 2u);
  EXPECT_EQ(got.servers[0].name, "mcp_Stdio_One");
  ASSERT_EQ(got.servers[0].tools.size(), 2u);
  EXPECT_EQ(got.servers[0].tools[0].name, "a");
  EXPECT_EQ(got.servers[0].tools[1].name, "b");
  EXPECT_EQ(got.servers[1].name, "mcp_web");
  EXPECT_EQ(got.server_names, (std::vector<std::string>{"Stdio_One", "web"}));

  std::vector<std::pair<std::string, std::string>> unavailable;
  for (const auto& u : got.unavailable) unavailable.emplace_back(u.name, u.reason);
  EXPECT_EQ(unavailable, (std::vector<std::pair<std::string, std::string>>{
                             {"Stdio_One", "its name clashes with another server"},
                             {"missing", "could not connect"},
                             {"broken", "could not list its tools"},
                             {"bare", "its name clashes with another server"},
                             {"gone", "could not connect"},
                         }));
  std::vector<std::string> served;
  for (const auto& s : got.served_skills) served.push_back(s.name + ":" + std::to_string(s.skills.size()));
  EXPECT_EQ(served, (std::vector<std::string>{"Stdio_One:0", "web:1", "broken:0", "bare:0"}));

  EXPECT_EQ(lines.grep("duplicate MCP tool name; keeping the first").size(), 1u);
  EXPECT_EQ(lines.grep("MCP ListTools failed").size(), 1u);
  EXPECT_EQ(lines.grep("skipping MCP server with empty/invalid name").size(), 1u);
  for (const std::string& line : lines.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }

  const auto call = [&](const ConnectedMcpServer& s) {
    std::string name = "echo";
    json::OrderedJson args = json::OrderedJson::object();
    args["message"] = "hi";
    return rt->block_on(s.transport->call_tool(std::move(name), std::move(args)));
  };
  for (const ConnectedMcpServer& s : got.servers) {
    auto echoed = call(s);
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(echoed->first, "Echo: hi");
  }
}

}  // namespace
}  // namespace tolvo::runner
