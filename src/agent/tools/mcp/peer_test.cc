// The transports against a real MCP server (the peers that scripts/setup
// installs); these tests fail when the peers are missing.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "lib/runtime/test_support.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "src/agent/tools/mcp/fetch.h"
#include "src/agent/tools/mcp/skills.h"
#include "src/sandbox/child.h"
#include "src/agent/tool_media/store_testing.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tolvo::agent::tools::mcp {
namespace {

namespace fs = std::filesystem;
using json::OrderedJson;
using namespace std::chrono_literals;

// Run as a script by node; its folder also holds the `docs` file that a test below compares with.
const std::string kEverything =
    std::string(TOLVO_MCP_PEERS_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// A port nothing listens on right now.
uint16_t free_port() {
  // Binding to port 0 lets the system choose. The acceptor closes on return, so another process
  // may take the port before the caller uses it; start() therefore tries again.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// `node EV streamableHttp` on a free port, serving /mcp.
class HttpPeer {
 public:
  // The work is in a void function because ASSERT and FAIL return from the function they are in,
  // which a constructor does not allow.
  HttpPeer() { start(); }

  // Ends the server and starts a new one on the same port.
  void restart() {
    // Replacing the child lets go of the old server. Its port can be taken for a moment longer, so
    // the wait must come before the new start.
    child_ = sandbox::Child();
    ASSERT_TRUE(wait_port_free());
    start();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  void start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      // The first start picks a port, and a restart keeps the old one for its first attempt. Later
      // attempts move to a new port, and url() follows.
      if (port_ == 0 || attempt > 0) port_ = free_port();
      sandbox::Command c;
      c.program = TOLVO_NODE;
      c.args = {kEverything, "streamableHttp"};
      c.env = {{"PATH", "/usr/bin:/bin"}, {"PORT", std::to_string(port_)}};
      // Nothing here reads the server's standard output, so it is not given a pipe that could fill
      // up and block it.
      c.stdout_mode = sandbox::Stdio::kNull;
      auto child = sandbox::spawn(c);
      ASSERT_TRUE(child) << child.error().message();
      // The server writes its port on standard error once it listens, or
      // exits 1 on a taken port.
      const int out = child->take_stderr().release();
      std::string seen;
      char buf[512];
      for (;;) {
        const ssize_t n = ::read(out, buf, sizeof buf);
        // Zero means that the server closed its standard error, as it does on exit, and a negative
        // count is a read error. Both lead to the next attempt.
        if (n <= 0) break;
        // Collected across reads, because the phrase may be split between two of them.
        seen.append(buf, static_cast<size_t>(n));
        if (seen.find("listening on port") != std::string::npos) break;
      }
      ::close(out);
      if (seen.find("listening on port") != std::string::npos) {
        // Only a server that has announced itself is kept; the child of a failed attempt goes away
        // with its loop iteration.
        child_ = std::move(*child);
        return;
      }
    }
    FAIL() << "the HTTP peer did not start: " << kEverything;
  }

  bool wait_port_free() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
      // A failed connect is taken to mean that nothing listens there any more; a successful one
      // means that the old server still holds the port.
      if (ec) return true;
      std::this_thread::yield();
    }
    return false;
  }

  uint16_t port_ = 0;
  sandbox::Child child_;
};

// Shared by the tests over both transports: a runtime to block on, and helpers that connect and
// call tools.
class Peer : public ::testing::Test {
 protected:
  // Writing to the pipe of a server that has ended raises SIGPIPE, which would by default kill the
  // test process. Ignored, the write fails with an error instead.
  Peer() : rt_(runtime::testing::make_runtime(2)) { ::signal(SIGPIPE, SIG_IGN); }

  // Fails rather than skips, so that a machine without the peers does not look as if it had
  // passed.
  void SetUp() override { ASSERT_TRUE(fs::exists(kEverything)) << "MCP peers are missing: run scripts/setup"; }

  std::optional<std::pair<McpToolTransport, OrderedJson>> connect_to(McpServerConfig config,
                                                                     const config::Environment& host = {}) {
    auto got = rt_->block_on(connect(rt_->executor(), config, host, 30s));
    // EXPECT rather than ASSERT, since ASSERT cannot leave a function that returns a value. The
    // caller has to test the optional itself.
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  Result<std::pair<std::string, bool>> call(const McpToolTransport& t, std::string name, std::string args = "{}") {
    // This parse throws on malformed text, so `args` must be valid JSON.
    OrderedJson arguments = OrderedJson::parse(args);
    return rt_->block_on(t.call_tool(std::move(name), std::move(arguments)));
  }

  // `env` holds the variables configured for the server, as distinct from the host environment
  // passed to connect_to.
  static McpServerConfig stdio_peer(std::map<std::string, std::string> env = {}) {
    McpServerConfig c;
    c.name = "everything";
    c.transport = StdioServerConfig{TOLVO_NODE, {kEverything, "stdio"}, std::move(env)};
    return c;
  }

  std::unique_ptr<runtime::Runtime> rt_;
  agent::tool_media::testing::TempStoreHome store_;
};

bool has_tool(const std::vector<McpToolInfo>& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t.name == name) return true;
  }
  return false;
}

TEST_F(Peer, ChildProcessServer) {
  // The canary exists only in the host environment given here. It must not show up in what the
  // server reports as its own environment.
  auto connected = connect_to(stdio_peer(), config::Environment{{"TOLVO_PEER_CANARY", "host-only"}});
  ASSERT_TRUE(connected);
  EXPECT_TRUE(connected->second.contains("serverInfo"));
  // Held by a shared pointer so that the test can destroy the transport at a chosen point and
  // watch what becomes of the server.
  auto transport = std::make_shared<const McpToolTransport>(std::move(connected->first));
  auto tools = rt_->block_on(transport->list_tools());
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_TRUE(has_tool(*tools, "echo"));

  auto echoed = call(*transport, "echo", R"({"message":"hi"})");
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, std::make_pair(std::string("Echo: hi"), false));
  auto image = call(*transport, "get-tiny-image");
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_NE(image->first.find(R"("image_attached":true)"), std::string::npos) << image->first;

  auto env = call(*transport, "get-env");
  ASSERT_TRUE(env) << env.error().message();
  // Finding PATH shows that the tool really listed its variables, which gives the absence of the
  // canary its meaning.
  EXPECT_NE(env->first.find("\"PATH\""), std::string::npos) << env->first;
  EXPECT_EQ(env->first.find("TOLVO_PEER_CANARY"), std::string::npos) << env->first;

  const std::int32_t pgid = std::get<StdioMcpTransport>(transport->payload()).pgid();
  // A negative id addresses the whole process group, and signal 0 delivers nothing but reports
  // whether the group exists. This shows that it was alive before the reset.
  ASSERT_EQ(::kill(-pgid, 0), 0);
  transport.reset();
  // The group may take a moment to end after the reset, so it is polled for up to 2.5 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 2500ms;
  while (::kill(-pgid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // ESRCH tells that no process is left in the group. A bare -1 would not do, as a lack of
  // permission gives that too. errno must be read before another call can change it.
  EXPECT_EQ(::kill(-pgid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The peer has no skills extension: no listing, a guide from its
// instructions, and its resources verify against the files it serves.
TEST_F(Peer, GuideAndVerifiedResourceOfAServerWithoutSkills) {
  auto fetched = rt_->block_on(fetch_server(rt_->executor(), stdio_peer(), config::Settings{}));
  ASSERT_TRUE(fetched);
  EXPECT_FALSE(fetched->skills) << "skills/list is only asked of servers that announce the extension";
  // Read from the peer's own installation, in binary, so that the bytes, their count and their
  // digest can be compared with what the server sends.
  std::ifstream in(fs::path(kEverything).parent_path() / "docs/instructions.md", std::ios::binary);
  const std::string instructions((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(instructions.empty());
  auto guide = skills::guide_skill(fetched->name, fetched->configured_name, fetched->initialize_result, {});
  ASSERT_TRUE(guide);
  EXPECT_EQ(guide->name, "mcp_everything");
  // The body may open with other text, but has to close with the server's instructions, trimmed
  // and set off by a blank line.
  EXPECT_TRUE(guide->body.ends_with("\n\n" + std::string(utf8::trim(instructions)))) << guide->body;

  const std::string uri = "demo://resource/static/document/instructions.md";
  skills::McpSkill skill{"everything", {}, fetched->transport};
  // Size and digest come from the file on disk, not from the server, so a successful read ties the
  // served bytes to that file.
  const skills::SkillFile file{uri, "sha256:" + crypto::sha256_hex(instructions), instructions.size()};
  auto read = rt_->block_on(skill.read(file));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, instructions);
  skills::SkillFile lying = file;
  // The digest still matches and the size is off by one, so the refusal can only come from the
  // size.
  lying.size += 1;
  EXPECT_TRUE(rt_->block_on(skill.read(lying)).error().message().ends_with("; not loaded"));
}

TEST_F(Peer, ConfiguredVariablesReplaceTheHostOnes) {
  auto connected = connect_to(stdio_peer({{"HOME", "/nonexistent-home"}, {"PATH", "/usr/bin:/bin"}}));
  ASSERT_TRUE(connected);
  auto env = call(connected->first, "get-env");
  ASSERT_TRUE(env) << env.error().message();
  // The pattern has a blank after the colon because the tool's reply is matched as printed text,
  // not parsed as JSON.
  EXPECT_NE(env->first.find(R"("HOME": "/nonexistent-home")"), std::string::npos) << env->first;
  EXPECT_NE(env->first.find(R"("PATH": "/usr/bin:/bin")"), std::string::npos) << env->first;
}

TEST_F(Peer, StreamableHttpServer) {
  // Declared before the transport, so it is destroyed after it and the server is there for as long
  // as the transport is.
  HttpPeer peer;
  McpServerConfig config;
  config.name = "everything";
  config.transport = RemoteServerConfig{peer.url(), {}, std::nullopt};
  auto connected = connect_to(config);
  ASSERT_TRUE(connected);
  auto transport = std::make_shared<const McpToolTransport>(std::move(connected->first));
  auto tools = rt_->block_on(transport->list_tools());
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_TRUE(has_tool(*tools, "echo"));
  auto echoed = call(*transport, "echo", R"({"message":"hi"})");
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->first, "Echo: hi");
  auto image = call(*transport, "get-tiny-image");
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_NE(image->first.find(R"("image_attached":true)"), std::string::npos) << image->first;

  // A restarted server does not know the old session and answers 400, not
  // 404: the session is not renewed.
  peer.restart();
  // The same transport is used on purpose: it connected to the first server, and its session means
  // nothing to the new one.
  auto stale = call(*transport, "echo", R"({"message":"again"})");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "MCP remote HTTP 400 Bad Request");
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp
