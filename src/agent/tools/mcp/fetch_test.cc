/*
 * Drives fetch_server against a fake MCP server, reached by URL or started as a child process, and
 * checks what is returned, cached and logged. The fixture's runtime runs each coroutine to its
 * end, and its cache and the fetch share one manual clock, so expiry is stepped by hand instead of
 * waited for. The number of `initialize` requests the fake server saw tells a reused connection
 * from a new one.
 */
#include "src/agent/tools/mcp/fetch.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/runtime/test_support.h"
#include "src/telemetry/capture.h"
#include "tests/support/fake_mcp_server/fake_mcp_server.h"

namespace tolvo::agent::tools::mcp {
namespace {

namespace fs = std::filesystem;
using fake_mcp::FakeMcpServer;
using fake_mcp::Json;
using json::OrderedJson;
using namespace std::chrono_literals;

constexpr auto kTtl = 600s;

// Leaves timeout_secs at 0, which the cache key test below contrasts with an explicit 60.
McpServerConfig remote_config(const std::string& name, const std::string& url) {
  McpServerConfig c;
  c.name = name;
  c.transport = RemoteServerConfig{url, {}, std::nullopt};
  return c;
}

class Fetch : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a write to a peer that has gone returns an error instead of ending the
  // test process.
  Fetch() : rt_(runtime::testing::make_runtime(2)), cache_(clock_, kTtl) { ::signal(SIGPIPE, SIG_IGN); }

  // Reads host_ at each call, so a test can swap the environment between two fetches.
  std::optional<FetchedServer> fetch(McpServerConfig config) {
    return rt_->block_on(fetch_server(rt_->executor(), std::move(config), host_, cache_, clock_));
  }

  // Declared first and so destroyed last: the transports that cache_ holds were made on this
  // runtime's executor.
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<const config::Environment> host_ = std::make_shared<const config::Environment>();
  // Must stay above cache_, whose constructor receives it; members are initialized in the order of
  // declaration.
  runtime::ManualClock clock_;
  ConnectionCache cache_;
};

Json tools_ab() {
  Json s = Json::object();
  s["tools"] = Json::array({Json::parse(R"({"name":"b"})"), Json::parse(R"({"name":"a"})")});
  return s;
}

TEST_F(Fetch, RemoteConnectionIsReusedWithinItsTimeToLive) {
  FakeMcpServer server(tools_ab());
  auto first = fetch(remote_config("My Server", server.url()));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "My_Server");
  ASSERT_TRUE(first->tools);
  ASSERT_EQ(first->tools->size(), 2u);
  EXPECT_FALSE(first->skills.has_value());
  EXPECT_EQ(cache_.size(), 1u);

  // The entry is now 599.999 s old and still fresh. This hit does not renew it: were its age
  // counted from here, the 1 ms step below would not make it stale.
  clock_.advance(kTtl - 1ms);
  auto second = fetch(remote_config("My Server", server.url()));
  ASSERT_TRUE(second);
  // Compares pointers: the hit hands out the very same transport, not an equal one.
  EXPECT_EQ(second->transport, first->transport);
  EXPECT_EQ(server.requests("initialize").size(), 1u);

  clock_.advance(1ms);  // exactly the time to live: stale
  auto third = fetch(remote_config("My Server", server.url()));
  ASSERT_TRUE(third);
  EXPECT_NE(third->transport, first->transport);
  EXPECT_EQ(server.requests("initialize").size(), 2u);

  // The clock has not moved since the third fetch stored its entry, so a new handshake here can
  // come from the key alone, in which 0 and 60 differ although both give 60 s.
  McpServerConfig longer = remote_config("My Server", server.url());
  longer.timeout_secs = 60;  // the same time-out in effect, another key
  ASSERT_TRUE(fetch(longer));
  EXPECT_EQ(server.requests("initialize").size(), 3u);
}

// Remote servers are reached through the host environment's proxy: one that
// refuses connections fails the fetch unless no_proxy names the server.
TEST_F(Fetch, RemoteServersGoThroughTheHostsProxy) {
  FakeMcpServer server(tools_ab());
  uint16_t port;
  {
    // The inner scope ends this server at once, leaving a port number on which it no longer
    // listens.
    FakeMcpServer gone;
    port = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(port);
  host_ = std::make_shared<const config::Environment>(config::Environment{{"http_proxy", dead}});
  EXPECT_FALSE(fetch(remote_config("proxied", server.url())));
  // Shows that the failed proxy was not followed by a direct attempt to the server.
  EXPECT_TRUE(server.requests("initialize").empty());
  host_ = std::make_shared<const config::Environment>(
      config::Environment{{"http_proxy", dead}, {"no_proxy", "127.0.0.1"}});
  EXPECT_TRUE(fetch(remote_config("direct", server.url())));
  EXPECT_EQ(server.requests("initialize").size(), 1u);
}

// Each row scripts the server's replies and states which listings succeed and whether the
// connection is then cached. One failed listing is enough to keep it out, yet the result still
// carries the other listing.
TEST_F(Fetch, SkillsAndWhatIsCached) {
  struct Case {
    const char* name;
    Json script;
    bool tools_ok;
    std::optional<bool> skills_ok;  // none: not asked
    bool cached;
  };
  // Takes `base` by value, so a row changes its own copy and `skilled` can serve several rows.
  auto with = [](Json base, const std::string& method, Json reply) {
    base["replies"][method] = Json::array({std::move(reply)});
    return base;
  };
  Json announce_false = Json::object();
  announce_false["result"]["capabilities"]["extensions"]["io.modelcontextprotocol/skills"] = false;
  Json no_caps = Json::object();
  no_caps["result"]["serverInfo"]["name"] = "x";
  Json broken = Json::object();
  broken["error"]["message"] = "nope";
  Json skilled = tools_ab();
  skilled["skills"] = Json::array({Json::parse(R"({"name":"guide"})")});
  const Case cases[] = {
      {"no capabilities: no skills, cached", with(tools_ab(), "initialize", no_caps), true, std::nullopt, true},
      {"extension false is still asked", with(tools_ab(), "initialize", announce_false), true, true, true},
      {"skills listed", skilled, true, true, true},
      {"tools fail, skills listed: not cached", with(skilled, "tools/list", broken), false, true, false},
      {"skills fail: not cached", with(skilled, "skills/list", broken), true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMcpServer server(c.script);
    // A cache of its own per row, so that the size checked below is 0 or 1 whatever earlier rows
    // stored.
    ConnectionCache cache(clock_, kTtl);
    auto got = rt_->block_on(fetch_server(rt_->executor(), remote_config("s", server.url()), host_, cache, clock_));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->tools.has_value(), c.tools_ok);
    // The outer level says whether skills were asked for and the inner one whether the listing
    // succeeded. The outer check is an ASSERT because the next step dereferences it.
    ASSERT_EQ(got->skills.has_value(), c.skills_ok.has_value());
    if (c.skills_ok) {
      EXPECT_EQ(got->skills->has_value(), *c.skills_ok);
    }
    EXPECT_EQ(cache.size(), c.cached ? 1u : 0u);
    if (c.cached) {
      // A second fetch must be answered from the cache: the handshake count stays at 1, and
      // "skills not announced" must not come back as an empty list.
      auto hit = rt_->block_on(fetch_server(rt_->executor(), remote_config("s", server.url()), host_, cache, clock_));
      ASSERT_TRUE(hit);
      EXPECT_EQ(hit->skills.has_value(), got->skills.has_value());
      EXPECT_EQ(server.requests("initialize").size(), 1u);
    }
  }
}

TEST_F(Fetch, NamesAndFailedConnectionsAreLogged) {
  // Captures from debug level up because the "connected and listed" line is logged at debug; the
  // skip and failure lines are warnings.
  telemetry::LogCapture lines(*telemetry::Filter::parse("debug"));
  FakeMcpServer server(tools_ab());
  EXPECT_FALSE(fetch(remote_config("", server.url())));
  EXPECT_EQ(lines.grep("skipping MCP server with empty/invalid name").size(), 1u);
  // Three characters become three underscores, which is not empty, so this name passes the check
  // that stopped "" and the fetch goes on to connect.
  auto bangs = fetch(remote_config("!!!", server.url()));
  ASSERT_TRUE(bangs);
  EXPECT_EQ(bangs->name, "___");
  EXPECT_EQ(lines.grep("MCP server connected and listed").size(), 1u);

  uint16_t port;
  {
    FakeMcpServer gone;
    port = gone.port();
  }
  EXPECT_FALSE(fetch(remote_config("gone", "http://127.0.0.1:" + std::to_string(port) + "/mcp")));
  auto failed = lines.grep("failed to connect to MCP server");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("MCP remote request failed"), std::string::npos) << failed[0];
  // The one entry belongs to "!!!"; neither the skipped name nor the failed connection left
  // anything behind.
  EXPECT_EQ(cache_.size(), 1u);
}

TEST_F(Fetch, ChildProcessServersStartForEveryRun) {
  // The process id in the name keeps test processes that run at the same time off each other's
  // record.
  const fs::path record = fs::temp_directory_path() / ("fetch-record-" + std::to_string(::getpid()));
  // A record left under the same name would add its handshakes to the count below.
  fs::remove(record);
  McpServerConfig c;
  c.name = "local";
  c.transport = StdioServerConfig{TOLVO_FAKE_MCP_SERVER, {"--stdio", "--record", record.string()}, {}};
  auto first = fetch(c);
  auto second = fetch(c);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first->transport, second->transport);
  ASSERT_TRUE(first->tools);
  EXPECT_EQ(first->tools->size(), 0u);
  EXPECT_EQ(cache_.size(), 0u);
  size_t handshakes = 0;
  // The comparison adds 1 for an initialize message and 0 for others. Both children write to the
  // same record, so two separate starts give 2.
  for (const auto& m : fake_mcp::read_record(record.string())) handshakes += m.value("method", "") == "initialize";
  EXPECT_EQ(handshakes, 2u);
  fs::remove(record);

  McpServerConfig missing = c;
  missing.transport = StdioServerConfig{"no-such-mcp-server-command", {}, {}};
  // A command that cannot be run ends like a refused connection: no result rather than an
  // exception.
  EXPECT_FALSE(fetch(missing));
}

TEST_F(Fetch, ReleasingAChildServerEndsItsWholeGroup) {
  const fs::path script = fs::temp_directory_path() / ("fetch-grandchild-" + std::to_string(::getpid()) + ".json");
  std::ofstream(script) << R"({"replies":{"tools/list":[{"grandchild":true}]}})";
  McpServerConfig c;
  c.name = "local";
  c.transport = StdioServerConfig{TOLVO_FAKE_MCP_SERVER, {"--stdio", "--script", script.string()}, {}};
  auto fetched = fetch(c);
  fs::remove(script);
  ASSERT_TRUE(fetched);
  ASSERT_TRUE(fetched->tools) << fetched->tools.error().message();
  // Read before the reset below, after which the transport is no longer there to ask.
  const std::int32_t pgid = std::get<StdioMcpTransport>(fetched->transport->payload()).pgid();
  // A negative id addresses the whole process group, and signal 0 delivers nothing but reports
  // whether the group still has a process.
  ASSERT_EQ(::kill(-pgid, 0), 0);
  // Stdio servers are not cached, so this drops the last reference and destroys the transport.
  fetched.reset();
  // Processes end in real time, so the wait uses the steady clock and not clock_. The group may
  // take a moment to vanish; the loop polls for up to 2.5 s and stops as soon as the probe fails.
  const auto deadline = std::chrono::steady_clock::now() + 2500ms;
  while (::kill(-pgid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(::kill(-pgid, 0), -1) << "the group outlived its transport";
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp
