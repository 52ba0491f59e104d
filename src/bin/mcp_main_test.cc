/*
 * Runs the built tolvo-mcp binary as a child process and judges it only by its exit status and its
 * two output streams. The first test drives a scripted fake server over HTTP and over stdio, the
 * second walks through usage and connection failures, and the last answers with JSON nested far
 * too deep. All of them go through one helper that starts the binary with a given argument list.
 */
#include <gtest/gtest.h>

#include "tests/support/fake_mcp_server/fake_mcp_server.h"
#include "tests/support/run_process.h"

namespace tolvo::bin {
namespace {

using fake_mcp::FakeMcpServer;
using fake_mcp::Json;
using test_support::ProcessResult;
using test_support::run_process;

ProcessResult tolvo_mcp(std::vector<std::string> args) {
  test_support::ProcessSpec spec;
  spec.program = TOLVO_MCP_BINARY;
  spec.args = std::move(args);
  return run_process(spec);
}

TEST(TolvoMcp, ListsToolsAndCallsOneOverEitherTransport) {
  Json script = Json::object();
  // The second tool has no description, which covers the case of a name followed by a tab and
  // nothing else.
  script["tools"] = Json::array({Json::parse(R"({"name":"echo","description":"Echoes.\nMore."})"),
                                 Json::parse(R"({"name":"fail"})")});
  FakeMcpServer server(script);
  const std::string call[] = {"--call", "echo", "--args", R"({"message":"hi"})"};
  std::vector<std::string> http(std::begin(call), std::end(call));
  http.push_back(server.url());
  ProcessResult over_http = tolvo_mcp(http);
  EXPECT_EQ(over_http.exit_status, 0) << over_http.err;
  EXPECT_NE(over_http.out.find("\"serverInfo\""), std::string::npos) << over_http.out;
  // One search string pins both order and adjacency: the initialize JSON ends its line, the two
  // tools follow with "More." cut off, and the call's output comes straight after them.
  EXPECT_NE(over_http.out.find("\necho\tEchoes.\nfail\t\nEcho: hi\n"), std::string::npos) << over_http.out;

  std::vector<std::string> stdio(std::begin(call), std::end(call));
  // The call options stay in front of --, while --stdio after it goes to the fake server and not
  // to tolvo-mcp.
  for (const char* a : {"--", TOLVO_FAKE_MCP_SERVER, "--stdio"}) stdio.emplace_back(a);
  ProcessResult over_stdio = tolvo_mcp(stdio);
  EXPECT_EQ(over_stdio.exit_status, 0) << over_stdio.err;
  EXPECT_TRUE(over_stdio.out.ends_with("Echo: hi\n")) << over_stdio.out;

  ProcessResult failed = tolvo_mcp({"--call", "fail", server.url()});
  EXPECT_EQ(failed.exit_status, 3);
  EXPECT_TRUE(failed.out.ends_with("it failed\n")) << failed.out;
}

TEST(TolvoMcp, ExitStatusNamesTheFault) {
  uint16_t port;
  {
    // Destroyed at the end of this block, so the port number was valid a moment ago but no longer
    // has this server behind it.
    FakeMcpServer gone;
    port = gone.port();
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  const Case cases[] = {
      {{}, 2, "tolvo-mcp: no server given"},
      {{"http://a", "--", "cmd"}, 2, "tolvo-mcp: give a URL or a command, not both"},
      {{"--args", "{}", "http://a"}, 2, "tolvo-mcp: --args needs --call"},
      {{"--call", "echo", "--args", "{", "http://a"}, 2, "tolvo-mcp: --args is not JSON"},
      {{closed}, 1, "MCP remote request failed: "},
      {{"--", "no-such-mcp-command"}, 1, "failed to spawn MCP server 'no-such-mcp-command': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err_start);
    ProcessResult r = tolvo_mcp(c.args);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    // The first newline must be the last character, so the error is a single line. Empty output
    // would pass this comparison too, as npos equals 0 - 1 in size_t, but the check above rejects
    // it.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

// A stdio server whose answer nests 100,000 arrays, in the tool's schema or
// in the call's result: the answer is refused with the limit named, and
// tolvo-mcp ends with a transport error instead of a crash.
TEST(TolvoMcp, DeeplyNestedAnswerIsRefused) {
  static constexpr char kServer[] = R"(
import json, sys
deep = "[" * 100000 + "]" * 100000
schema = deep if sys.argv[1] == "schema" else '{"type":"object"}'
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    result = {
        "initialize": '{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"deep"}}',
        "tools/list": '{"tools":[{"name":"t","inputSchema":%s}]}' % schema,
        "tools/call": '{"content":[],"structuredContent":%s}' % deep,
    }.get(message["method"], "{}")
    sys.stdout.write('{"jsonrpc":"2.0","id":%s,"result":%s}\n' % (json.dumps(message["id"]), result))
    sys.stdout.flush()
)";
  // With "schema" the listing fails, before any call is made. With "result" the listing succeeds
  // and the call's answer fails. Both paths must end in status 1.
  for (const char* deep_in : {"schema", "result"}) {
    SCOPED_TRACE(deep_in);
    ProcessResult r = tolvo_mcp({"--call", "t", "--", "/usr/bin/python3", "-c", kServer, deep_in});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("JSON nested deeper than the limit of 256 levels"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tolvo::bin
