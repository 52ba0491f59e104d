/*
 * Checks the cache key, the expiry and replacement of cached connections, and the removal of
 * duplicate tools. A manual clock moves only when a test advances it, so ages are exact and no
 * test waits.
 */
#include "src/agent/tools/mcp/connection_cache.h"

#include <gtest/gtest.h>

#include "src/telemetry/capture.h"

namespace tolvo::agent::tools::mcp {
namespace {

using std::chrono::seconds;

McpServerConfig remote(std::string name, std::map<std::string, std::string> headers, std::uint64_t timeout = 0) {
  return McpServerConfig{std::move(name), timeout, RemoteServerConfig{"http://h/mcp", std::move(headers), {}}};
}

TEST(RemoteCacheKey, FourPartsOnly) {
  EXPECT_EQ(remote_cache_key(remote("n\"1", {{"b", "2"}, {"a", "1"}})),
            R"(["n\"1","http://h/mcp",{"a":"1","b":"2"},0])");
  const std::string base = *remote_cache_key(remote("n", {{"X", "1"}}));
  // `same` tells whether the key must equal `base`. Each differing case changes one part, and "X"
  // against "x" shows that header names are compared with their case.
  const struct {
    McpServerConfig config;
    bool same;
  } cases[] = {
      {remote("n", {{"X", "1"}}), true},
      {remote("n", {{"X", "2"}}), false},
      {remote("n", {{"x", "1"}}), false},
      {remote("n", {{"X", "1"}}, 60), false},  // 0 and 60 mean the same, keyed apart
      {remote("m", {{"X", "1"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(*remote_cache_key(c.config) == base, c.same);
  // A child-process configuration has no key, so it cannot enter the cache.
  EXPECT_FALSE(remote_cache_key(McpServerConfig{"s", 0, StdioServerConfig{"cmd", {}, {}}}));
}

TEST(ConnectionCache, FreshStrictlyBeforeTheTimeToLive) {
  runtime::ManualClock clock;
  ConnectionCache cache(clock, seconds(10));
  CachedServer server;
  server.initialize_result = {{"v", 1}};
  cache.store("k", server);
  clock.advance(seconds(9));
  auto hit = cache.find("k");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->initialize_result["v"], 1);
  EXPECT_FALSE(cache.find("other"));
  clock.advance(seconds(1));  // a hit did not renew it; exactly the TTL is stale
  EXPECT_FALSE(cache.find("k"));
  EXPECT_EQ(cache.size(), 1u);  // stale entries stay until a store
  cache.store("k2", CachedServer{});
  // Storing "k2" swept out the stale "k"; without the sweep the size would be 2.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.find("k2"));
}

TEST(ConnectionCache, StoreReplacesAndReleasesTheOldTransport) {
  runtime::ManualClock clock;
  ConnectionCache cache(clock, seconds(10));
  auto first = std::make_shared<int>(1);
  CachedServer a;
  a.transport = std::shared_ptr<const McpToolTransport>(first, nullptr);  // aliasing: counts `first`
  cache.store("k", std::move(a));
  // One count is `first` itself and the other the cached entry; moving `a` into the store leaves
  // no third owner.
  EXPECT_EQ(first.use_count(), 2);
  cache.store("k", CachedServer{});
  // The count falls as soon as the store returns, which shows that the replaced entry was released
  // then and not kept until it expired.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_FALSE(cache.find("k")->transport);
}

TEST(DedupeTools, SortsAndKeepsTheFirstOfEachName) {
  telemetry::LogCapture lines;
  // The repeated "b" entries are apart and differ in description, so the result shows both the
  // sorting and which one was kept.
  std::vector<McpToolInfo> tools = {{"b", "first b", {}, {}}, {"a", "", {}, {}}, {"b", "second b", {}, {}}};
  dedupe_tools(tools);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].name, "a");
  EXPECT_EQ(tools[1].description, "first b");
  // One tool was dropped, so exactly one warning is expected; the capture has to exist before
  // dedupe_tools runs.
  EXPECT_EQ(lines.grep("duplicate MCP tool name; keeping the first").size(), 1u);
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp
