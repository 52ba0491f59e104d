/*
 * Drives the transport against a fake MCP server and a fake desktop host, and checks both what the
 * caller gets back and what the servers received. The fixture's helpers build a handle for one
 * kind of payload, and the test blocks on the fixture's runtime until an operation ends. Scripted
 * replies are built with page and with_replies, which lets a test send malformed pages and
 * cursors. Request counts matter as much as results, since they show when paging stops and when
 * nothing is sent.
 */
#include "src/agent/tools/mcp/transport.h"

#include <chrono>

#include <gtest/gtest.h>

#include "lib/runtime/test_support.h"
#include "src/telemetry/capture.h"
#include "tests/support/fake_desktop_host/fake_desktop_host.h"
#include "tests/support/fake_mcp_server/fake_mcp_server.h"

namespace tolvo::agent::tools::mcp {
namespace {

namespace asio = boost::asio;
using fake_mcp::FakeMcpServer;
using fake_mcp::Json;
using json::OrderedJson;
using namespace std::chrono_literals;

// Handles are locals of a test body, so they are gone before the runtime that runs their
// operations is destroyed with the fixture.
class Transport : public ::testing::Test {
 protected:
  Transport() : rt_(runtime::testing::make_runtime(2)) {}

  // Connecting is itself an operation on the runtime, so the server has to be running before this
  // is called. Only the transport, the first half of the returned pair, is kept.
  std::shared_ptr<const McpToolTransport> remote(const FakeMcpServer& server) {
    auto t = rt_->block_on(RemoteMcpTransport::connect(rt_->executor(), server.url(), {}, 10s, {}));
    EXPECT_TRUE(t) << t.error().message();
    return make_transport(std::move(t->first));
  }

  // The alternative is named explicitly because this payload is a shared_ptr to the transport,
  // unlike the other kinds, which the variant holds directly.
  std::shared_ptr<const McpToolTransport> computer(const fake_host::FakeDesktopHost& host) {
    return make_transport(McpToolTransport::ComputerHttp(ComputerHttpMcpTransport::with_endpoint(
        rt_->executor(), BridgeEndpoint{host.url(), host.token()}, std::nullopt)));
  }

  std::shared_ptr<const McpToolTransport> local(const FakeMcpServer& server) {
    return make_transport(LocalHttpMcpTransport::make(rt_->executor(), server.url(), "tok"));
  }

  Result<std::vector<OrderedJson>> list_all(const McpToolTransport& t, std::string method, std::string key) {
    return rt_->block_on(t.list_all(std::move(method), std::move(key)));
  }

  std::unique_ptr<runtime::Runtime> rt_;
};

// One reply of a listing. The cursor is a Json value and not a string so that a case can send a
// wrong type; nullopt leaves the member out, while Json() sends an explicit null.
Json page(Json items, std::optional<Json> cursor = std::nullopt) {
  Json r = Json::object();
  r["result"]["tools"] = std::move(items);
  if (cursor) r["result"]["nextCursor"] = std::move(*cursor);
  return r;
}

// Scripts the replies to one method: the first entry of the array answers the first call, the
// second entry the next.
Json with_replies(const std::string& method, Json replies) {
  Json s = Json::object();
  s["replies"][method] = std::move(replies);
  return s;
}

// Compares items by their JSON text, so the number 1 is expected as "1".
std::vector<std::string> texts(const std::vector<OrderedJson>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(json::dump(i));
  return out;
}

TEST_F(Transport, ListingFollowsCursorsUntilTheyEnd) {
  // `want` holds either the items as text or the expected error, and `requests` is the number of
  // listing calls the server must have seen.
  struct Case {
    const char* name;
    Json pages;
    Result<std::vector<std::string>> want;
    size_t requests;
  };
  // In "empty cursor ends" the first page holds [1] and cursor "c", so a second request follows;
  // its page holds [2] and an empty cursor, which ends the listing with 1 and 2 after two
  // requests. The cases that fail on page 2 show that item 1, already gathered, is not returned
  // beside the error.
  const Case cases[] = {
      {"one empty page", Json::array({page(Json::array())}), std::vector<std::string>{}, 1},
      {"empty cursor ends", Json::array({page({1}, "c"), page({2}, "")}), std::vector<std::string>{"1", "2"}, 2},
      {"number cursor ends", Json::array({page({1}, 5)}), std::vector<std::string>{"1"}, 1},
      {"null cursor ends", Json::array({page({1}, Json())}), std::vector<std::string>{"1"}, 1},
      {"page 2 without its array drops page 1", Json::array({page({1}, "c"), [] {
         Json r = Json::object();
         r["result"]["other"] = Json::array();
         return r;
       }()}),
       fail("tools/list missing tools array"), 2},
      {"array result", Json::array({[] {
         Json r = Json::object();
         r["result"] = Json::array({1});
         return r;
       }()}),
       fail("tools/list missing tools array"), 1},
      {"error of a page", Json::array({page({1}, "c"), [] {
         Json r = Json::object();
         r["error"]["message"] = "boom";
         return r;
       }()}),
       fail("boom"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the request count and the position in the script from
    // carrying over.
    FakeMcpServer server(with_replies("tools/list", c.pages));
    auto t = remote(server);
    auto got = list_all(*t, "tools/list", "tools");
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(texts(*got), *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want.error().message());
    }
    auto seen = server.requests("tools/list");
    ASSERT_EQ(seen.size(), c.requests);
    // No case makes more than two requests, so checking the first two covers the parameters of
    // them all.
    EXPECT_EQ(seen[0].message["params"].dump(), "{}");
    if (seen.size() > 1) {
      EXPECT_EQ(seen[1].message["params"].dump(), R"({"cursor":"c"})");
    }
  }
}

TEST_F(Transport, EndlessCursorStopsAtTheLimitWithAWarning) {
  // Must exist before the listing runs, so that the warning falls within the capture.
  telemetry::LogCapture lines;
  Json pages = Json::array();
  // One page more than the limit, so that the stop comes from the limit and not from the script
  // running out.
  for (int i = 0; i < kMaxListPages + 1; ++i) pages.push_back(page({i}, "same"));
  FakeMcpServer server(with_replies("tools/list", pages));
  auto t = remote(server);
  auto got = list_all(*t, "tools/list", "tools");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), static_cast<size_t>(kMaxListPages));
  // The pages carry the items 0, 1, 2 and so on, one each, so the hundredth and last one read is
  // 99.
  EXPECT_EQ(json::dump(got->back()), std::to_string(kMaxListPages - 1));
  EXPECT_EQ(server.requests("tools/list").size(), static_cast<size_t>(kMaxListPages));
  auto warned = lines.grep("MCP list still paginating; truncated");
  ASSERT_EQ(warned.size(), 1u);
  // The number is written out, so a change of kMaxListPages has to be made here too.
  EXPECT_NE(warned[0].find("pages=100"), std::string::npos) << warned[0];
}

// The browser host is tried through request and the desktop host through list_all, which calls
// request for its first page and hands the refusal on unchanged.
TEST_F(Transport, LocalHostsTakeNoGenericRequests) {
  FakeMcpServer server;
  auto browser = local(server);
  fake_host::FakeDesktopHost host(fake_host::Json::object());
  auto desktop = computer(host);
  std::string method = "resources/read";
  auto got = rt_->block_on(browser->request(std::move(method), OrderedJson::object()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "MCP method resources/read is not supported on this transport");
  auto listed = list_all(*desktop, "skills/list", "skills");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "MCP method skills/list is not supported on this transport");
  // The refusal comes from the transport itself, before anything is sent to either host.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(host.calls().empty());
}

TEST_F(Transport, ToolCallsReachEachKindOfServer) {
  FakeMcpServer server;
  auto call = [&](const McpToolTransport& t, std::string name, OrderedJson args) {
    return rt_->block_on(t.call_tool(std::move(name), std::move(args)));
  };
  OrderedJson hi = OrderedJson::object();
  hi["message"] = "hi";
  // One fake server answers both kinds of HTTP transport, so the same three outcomes are expected
  // of each: a text, a failure reported by the tool as a success with the flag set, and an unknown
  // tool as an error.
  for (auto t : {remote(server), local(server)}) {
    auto echoed = call(*t, "echo", hi);
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(*echoed, std::make_pair(std::string("Echo: hi"), false));
    auto failed = call(*t, "fail", OrderedJson::object());
    ASSERT_TRUE(failed) << failed.error().message();
    EXPECT_EQ(*failed, std::make_pair(std::string("it failed"), true));
    auto unknown = call(*t, "nope", OrderedJson::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "Unknown tool: nope");
  }
  const auto calls = server.requests("tools/call");
  ASSERT_FALSE(calls.empty());
  // The first recorded call is the echo sent through the remote transport. The text is compared
  // whole, so the order of `name` and `arguments` counts.
  EXPECT_EQ(calls[0].message["params"].dump(), R"({"name":"echo","arguments":{"message":"hi"}})");

  // The host is given one window with the same pid and window id that the click below names.
  fake_host::FakeDesktopHost host(fake_host::Json::parse(R"({"windows":[{"pid":5,"window_id":1}]})"));
  OrderedJson window = OrderedJson::object();
  window["pid"] = 5;
  window["window_id"] = 1;
  auto got = call(*computer(host), "computer_click", window);
  ASSERT_TRUE(got) << got.error().message();
  // The desktop variant runs the action pipeline: its output is an object
  // with the host's text and the observed effect.
  const OrderedJson rendered = OrderedJson::parse(got->first);
  EXPECT_EQ(rendered["text"], "click at a point");
  EXPECT_EQ(rendered["tolvo_effect"]["observed"], "changed");
  EXPECT_FALSE(got->second);
  const auto clicks = host.tool_calls("click");
  ASSERT_EQ(clicks.size(), 1u);
  // The tool is called as `computer_click` but reaches the host as `click`, with the arguments
  // unchanged.
  EXPECT_EQ(clicks[0].params.dump(), R"({"name":"click","arguments":{"pid":5,"window_id":1}})");
}

TEST_F(Transport, BrowserHostListingKeepsCatalogToolsInOneRequest) {
  // Of these five entries two are dropped, the one outside the catalog and the one with an empty
  // name. The other three stay in the server's order.
  Json tools = Json::array({
      Json::parse(R"({"name":"navigate","description":"go","parameters":{"type":"object"}})"),
      Json::parse(R"({"name":"not_in_catalog"})"),
      Json::parse(R"({"name":"click_element","inputSchema":null,"parameters":{"x":1},"outputSchema":{}})"),
      Json::parse(R"({"name":""})"),
      Json::parse(R"({"name":"hover","description":7})"),
  });
  // The reply offers a further page through the cursor "more", which this listing must not follow.
  FakeMcpServer server(with_replies("tools/list", Json::array({page(tools, "more")})));
  auto got = rt_->block_on(local(server)->list_tools());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].name, "navigate");
  EXPECT_EQ((*got)[0].description, "go");
  EXPECT_EQ(json::dump((*got)[0].input_schema), R"({"type":"object"})");
  EXPECT_EQ((*got)[1].name, "click_element");
  // The null `inputSchema` wins over the `parameters` beside it.
  EXPECT_TRUE((*got)[1].input_schema.is_null());
  EXPECT_FALSE((*got)[1].output_schema.has_value());
  EXPECT_EQ((*got)[2].name, "hover");
  // A description that is a number does not drop the entry, and with neither schema member present
  // the default object schema is filled in.
  EXPECT_EQ(json::dump((*got)[2].input_schema), R"({"type":"object","properties":{}})");
  const auto seen = server.requests();
  // Counted over all methods, so this also shows that no handshake goes before the listing.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message.dump(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");

  Json odd = Json::object();
  odd["result"]["tools"] = Json::object();
  FakeMcpServer bad(with_replies("tools/list", Json::array({odd})));
  auto refused = rt_->block_on(local(bad)->list_tools());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "tools/list missing tools array");
}

TEST_F(Transport, ExternalServerListingReadsAllPages) {
  Json script = Json::object();
  script["tools"] = Json::array({Json::parse(R"({"name":"b"})"), Json::parse(R"({"name":"a","outputSchema":null})"),
                                 Json::parse(R"({"name":1})")});
  // With one tool to a page, three entries take three requests. The third, whose name is a number,
  // is fetched but left out of the parsed list.
  script["page_size"] = 1;
  FakeMcpServer server(script);
  auto got = rt_->block_on(remote(server)->list_tools());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "b");
  EXPECT_EQ((*got)[1].name, "a");
  // An explicit null output schema is kept as a present value holding null, which differs from an
  // absent one.
  ASSERT_TRUE((*got)[1].output_schema.has_value());
  EXPECT_TRUE((*got)[1].output_schema->is_null());
  EXPECT_EQ(server.requests("tools/list").size(), 3u);
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp
