/*
 * Runs connect_external_mcp against real fake servers, one a child process on stdio and the others
 * over local HTTP, and checks what a run gets from them. The first test mixes usable, clashing,
 * failing and unreachable servers in one call and compares the servers, reasons, skills and log
 * lines. The second checks that a cached remote connection works on after the executor of the run
 * that made it is gone.
 */
#include "src/runner/external_mcp.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/runtime/test_support.h"
#include "src/telemetry/capture.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/fake_mcp_skills/fake_mcp_skills.h"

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

// Builds the script of a fake server that lists the given tools: {"x"} gives
// {"tools":[{"name":"x"}]}. The names are pasted into JSON text as they are, so they must not need
// escaping.
Json tools_named(std::initializer_list<const char*> names) {
  Json s = Json::object();
  s["tools"] = Json::array();
  for (const char* n : names) s["tools"].push_back(Json::parse(std::string(R"({"name":")") + n + "\"}"));
  return s;
}

// Nine configurations go in. Two come out usable, five unavailable with a reason, the one with an
// empty name is only logged, and the first "bare" appears in neither list because it has no tools.
TEST(ExternalMcp, SortsServersIntoUsableAndLeftOutInConfigurationOrder) {
  // Writing to a pipe whose child has exited would otherwise raise SIGPIPE and end the whole test
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  telemetry::LogCapture lines(*telemetry::Filter::parse("debug"));

  const fs::path script = fs::temp_directory_path() / ("external-mcp-" + std::to_string(::getpid()) + ".json");
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // child reads it. The tools are out of order and "b" is there twice, to be sorted and reduced to
  // "a" and "b".
  std::ofstream(script) << tools_named({"b", "a", "b"}).dump();
  const auto add_pdf = [](Json& script) {
    fake_mcp::add_skill(script, "skill://pdf", {{"name", "pdf"}, {"description", "Read PDFs"}},
                        {{"SKILL.md", "---\nname: pdf\ndescription: Read PDFs\n---\nB\n"}});
  };
  Json skilled = tools_named({"x"});
  add_pdf(skilled);
  // An entry with nothing but a uri. It is skipped with a log line and does not keep the server's
  // good skill from being registered.
  skilled["skills"].push_back(Json::parse(R"({"uri":"skill://bad/SKILL.md"})"));
  skilled["instructions"] = "Use x.";
  FakeMcpServer web(skilled);
  FakeMcpServer clashing(tools_named({"y"}));
  Json broken = Json::object();
  add_pdf(broken);
  // Makes the tool listing fail on a server that connects and serves a skill, which is the case
  // where skills are kept although the tools are not.
  broken["replies"]["tools/list"] = Json::array({Json::parse(R"({"error":{"message":"listing broke"}})")});
  FakeMcpServer failing(broken);
  Json unlisted = Json::object();
  unlisted["skills"] = Json::array();
  unlisted["instructions"] = "Bare server.";
  // The skill listing fails here, but the instructions are enough for a guide, so "mcp_bare" is
  // still expected.
  unlisted["replies"]["skills/list"] = Json::array({Json::parse(R"({"error":{"message":"no skills today"}})")});
  FakeMcpServer bare(unlisted);
  // Borrows a port from a fake that is destroyed at the end of the block, so that a connection to
  // it finds no server.
  uint16_t closed;
  {
    FakeMcpServer gone;
    closed = gone.port();
  }

  // "Stdio One" and "Stdio-One" both sanitize to "Stdio_One", so the second one clashes. The
  // second "bare" clashes as well, because the first keeps the name even without tools.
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
  ExternalMcp got = rt->block_on(connect_external_mcp(rt->executor(), servers, config::Settings{}));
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
  // Guides first per server, a failed tool listing still registers; the
  // clashing "bare" gets neither a second guide nor skills.
  std::vector<std::string> skills;
  for (const auto& s : got.skills) skills.push_back(s.name + " " + s.path.string());
  EXPECT_EQ(skills, (std::vector<std::string>{"mcp_web mcp://web", "mcp_web_pdf mcp://web#skill://pdf/SKILL.md",
                                              "mcp_broken mcp://broken",
                                              "mcp_broken_pdf mcp://broken#skill://pdf/SKILL.md",
                                              "mcp_bare mcp://bare"}));
  ASSERT_TRUE(got.skill_sources);
  EXPECT_TRUE(got.skill_sources->contains("mcp_broken_pdf"));
  EXPECT_TRUE(rt->block_on(got.skill_sources->fetch_body("mcp_web_pdf")));
  // The guide's text ends with the server's instructions and then its served skills by their full
  // names, which is why it can be built only after they are registered.
  EXPECT_TRUE(got.skills[0].body.ends_with("\n\nUse x.\n\nSkills from this server (`load_skill` the ones that match "
                                           "the task):\n- `mcp_web_pdf` \u2014 Read PDFs"))
      << got.skills[0].body;
  EXPECT_EQ(lines.grep("skipping MCP skill").size(), 1u);
  EXPECT_EQ(lines.grep("MCP skills/list failed").size(), 1u);

  EXPECT_EQ(lines.grep("duplicate MCP tool name; keeping the first").size(), 1u);
  EXPECT_EQ(lines.grep("MCP ListTools failed").size(), 1u);
  EXPECT_EQ(lines.grep("skipping MCP server with empty/invalid name").size(), 1u);
  // The header values of the two servers that fail are secrets to the log: neither their error
  // lines nor any other line may show them.
  for (const std::string& line : lines.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }

  // Calls a tool through the transport after connecting has finished, which shows that the child
  // process and the remote connection are both still usable.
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

// Two runs with the same configuration have to share one connection. The connection is made on the
// runtime's executor and not on that of the calling run.
TEST(ExternalMcp, ACachedRemoteConnectionOutlivesTheRunThatMadeIt) {
  FakeMcpServer web(tools_named({"x"}));
  auto rt = runtime::testing::make_runtime(2);
  std::shared_ptr<const agent::tools::mcp::McpToolTransport> first;
  {
    // The first run's own executor ends with it.
    boost::asio::io_context run;
    // The coroutine runs on the short-lived context while the connection gets the runtime's
    // executor. run() returns once the coroutine is done, so get() does not block.
    auto made = boost::asio::co_spawn(run, connect_external_mcp(rt->executor(), {remote("cached", web.url())}, config::Settings{}),
                                      boost::asio::use_future);
    run.run();
    ExternalMcp got = made.get();
    ASSERT_EQ(got.servers.size(), 1u);
    first = got.servers[0].transport;
  }
  ExternalMcp again = rt->block_on(connect_external_mcp(rt->executor(), {remote("cached", web.url())}, config::Settings{}));
  ASSERT_EQ(again.servers.size(), 1u);
  // Compares the pointers: the second run gets the very same transport, not an equal new one.
  EXPECT_EQ(again.servers[0].transport, first);
  std::string name = "echo";
  json::OrderedJson args = json::OrderedJson::object();
  args["message"] = "later";
  auto echoed = rt->block_on(first->call_tool(std::move(name), std::move(args)));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->first, "Echo: later");
  // One handshake for both runs and the later call.
  EXPECT_EQ(web.requests("initialize").size(), 1u);
}

}  // namespace
}  // namespace tolvo::runner
