/*
 * Tests how set-up builds the `browser` tool and what it logs about the host's listing. Each test
 * that needs a host scripts a fake one, points a local HTTP transport at it and blocks on the
 * fixture's runtime until the coroutine under test ends. The outcome is then read in two places:
 * the returned tool or error, and the lines caught by a debug-level log capture. The last test
 * skips the registry and asks the transport for its filtered listing directly.
 */
#include "src/agent/tools/browser/browser_registry.h"

#include <gtest/gtest.h>

#include "lib/runtime/test_support.h"
#include "src/agent/tools/browser/no_host.h"
#include "tests/support/fake_browser_host/fake_browser_host.h"
#include "src/agent/tools/mcp/transport.h"
#include "src/telemetry/capture.h"

namespace tolvo::agent::tools::browser::registry {
namespace {

using fake_browser::FakeBrowserHost;

// A host whose listing holds exactly `names`.
fake_browser::Json listing(const std::vector<std::string>& names) {
  // The array is created before the loop so that an empty `names` still gives {"tools": []} rather
  // than an object without `tools`.
  fake_browser::Json s = fake_browser::Json::object();
  s["tools"] = fake_browser::Json::array();
  for (const std::string& n : names) s["tools"].push_back({{"name", n}});
  return s;
}

class BrowserRegistry : public ::testing::Test {
 protected:
  BrowserRegistry() : rt_(runtime::testing::make_runtime(2)) {}

  // Uses the default time limit and allows no images; the test thread blocks until the tool or the
  // error is there.
  Result<std::shared_ptr<llm::Tool>> load(std::optional<mcp::LocalHttpMcpTransport> host) {
    return rt_->block_on(load_browser_mcp_surface(std::move(host), false, std::filesystem::temp_directory_path(), {}));
  }
  // An empty `token` stands for the host's own token, so a refusal needs a wrong but non-empty
  // one.
  mcp::LocalHttpMcpTransport host_of(const FakeBrowserHost& host, std::string token = "") {
    return mcp::LocalHttpMcpTransport::make(rt_->executor(), host.url(), token.empty() ? host.token() : token);
  }
  // The capture's lines since `from` that name `needle`.
  std::vector<std::string> logged(std::string_view needle, size_t from) {
    std::vector<std::string> lines = lines_.lines();
    std::vector<std::string> out;
    // Starting at `from` leaves out what earlier steps of the same test logged, since the capture
    // keeps growing.
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) out.push_back(lines[i]);
    }
    return out;
  }

  std::unique_ptr<runtime::Runtime> rt_;
  telemetry::LogCapture lines_{*telemetry::Filter::parse("debug")};
};

TEST_F(BrowserRegistry, NoHostNoTool) {
  Result<std::shared_ptr<llm::Tool>> got = load(std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kNoBrowserHost);
}

TEST_F(BrowserRegistry, ToolRegisteredWhateverTheListingSays) {
  struct Case {
    std::string name;
    std::vector<std::string> listed;
    bool wrong_token;
    std::string log;  // the one listing line, with its fields
  };
  // In the last case four tools are listed, but `browser_prepare` and `newer_tool` are not in the
  // catalog, which leaves `navigate` and `read_page`: host_tools=2.
  const std::vector<Case> cases = {
      {"empty listing", {}, false, "WARN"},
      {"only tools outside the catalog", {"browser_prepare", "zoom_page"}, false, "WARN"},
      {"listing refused", {"navigate"}, true, "browser MCP unauthorized (token mismatch)"},
      {"catalog tools counted, others dropped", {"browser_prepare", "navigate", "read_page", "newer_tool"}, false,
       "host_tools=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowserHost host(listing(c.listed));
    // Taken before the load, so that the count below sees this case's lines alone.
    const size_t from = lines_.lines().size();
    Result<std::shared_ptr<llm::Tool>> got = load(host_of(host, c.wrong_token ? "nope" : ""));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)->definition().name, "browser");
    std::vector<std::string> lines = logged("browser MCP", from);
    // One load gives exactly one line about the listing, whether it was refused, empty or counted.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
  }
  std::vector<std::string> registered = logged("registered browser MCP dispatcher", 0);
  ASSERT_FALSE(registered.empty());
  EXPECT_NE(registered.back().find("catalog=6"), std::string::npos) << registered.back();
}

// A host that does not answer its listing: the set-up waits only for the
// limit, then registers the tool over the embedded catalog.
TEST_F(BrowserRegistry, AListingWithoutAnAnswerEndsAtTheLimit) {
  fake_browser::Json script = fake_browser::Json::object();
  // The reply is held back for 60 s against a limit of 200 ms, so the test can only pass quickly
  // if the limit ends the wait.
  script["replies"]["tools/list"] = {{"delay_ms", 60000}};
  FakeBrowserHost host(script);
  Result<std::shared_ptr<llm::Tool>> got = rt_->block_on(load_browser_mcp_surface(
      host_of(host), false, std::filesystem::temp_directory_path(), {}, std::chrono::milliseconds(200)));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)->definition().name, "browser");
  EXPECT_EQ(logged("browser MCP tools/list gave no answer within 200 ms", 0).size(), 1u);
}

TEST_F(BrowserRegistry, ListingNeverOffersToolsOutsideTheCatalog) {
  FakeBrowserHost standard;
  auto all = rt_->block_on(mcp::make_transport(host_of(standard))->list_tools());
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 21u) << "the host's own browser_prepare is never listed";

  // `Navigate` differs from a catalog name only by its capital and is dropped like the unknown
  // names; the two kept names stay in the host's order.
  FakeBrowserHost host(listing({"browser_prepare", "navigate", "Navigate", "screenshot", "newer_tool"}));
  auto transport = mcp::make_transport(host_of(host));
  Result<std::vector<mcp::McpToolInfo>> tools = rt_->block_on(transport->list_tools());
  ASSERT_TRUE(tools) << tools.error().message();
  std::vector<std::string> names;
  for (const mcp::McpToolInfo& t : *tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"navigate", "screenshot"}));
}

}  // namespace
}  // namespace tolvo::agent::tools::browser::registry
