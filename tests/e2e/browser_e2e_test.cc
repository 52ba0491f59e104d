// The in-app browser and the user's Chrome end to end: agent-e2e-host and
// both fakes as processes (e2e_fixture.h), the fake in-app browser host in
// process, found through the state file in the host's home.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/fake_browser_host/fake_browser_host.h"

namespace tolvo {
namespace {

using e2e::events_of;
using e2e::project_session;
using e2e::text_then_tools;
using e2e::user_message;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;

// The names of the tools a model request offered.
std::vector<std::string> offered(const json& request) {
  std::vector<std::string> out;
  for (const json& t : request.value("tools", json::array())) out.push_back(t["function"]["name"]);
  return out;
}

// The request's tool messages by call id.
std::map<std::string, std::string> tool_results(const json& request) {
  std::map<std::string, std::string> out;
  for (const json& m : request["messages"]) {
    if (m.value("role", "") != "tool") continue;
    out[m["tool_call_id"]] = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  return out;
}

class BrowserE2e : public e2e::HostE2e {};

// A Chrome-extension session with the in-app browser on: one reply calls
// both tools; the host's page tree and the extension's outcome reach the
// model's next request, and each peer saw its call.
TEST_F(BrowserE2e, BrowserAndChromeResultsReachTheNextModelRequest) {
  fake_browser::FakeBrowserHost browser(
      fake_browser::Json{{"replies", {{"read_page", {{"text", "button ref_7 \"Send\""}}}}}},
      (dir_ / "home/.tolvo/browser-mcp.json").string());
  json seed = project_session({user_message("u1", "Check my inbox")});
  seed["sessions"][0]["client_kind"] = "chrome_extension";
  seed["connections"] = {{"p1", {{"browser_use_enabled", true}}}};
  seed["responses"] = {
      {"RequestClientTool", {{{"status", "paused"}, {"toolCallId", "tc-9"}}}},
      {"WaitForToolCallDecision", {{{"status", "completed"}, {"resultSummary", R"j({"title":"Inbox (3)"})j"}}}}};
  start_fakes({text_then_tools("Looking. ", {{"call-b", "browser", R"({"action":"read_page","tabId":"tab-1"})"},
                                             {"call-c", "chrome", R"({"action":"get_web_content","tabId":"t1"})"}}),
               fake_llm::text_stream({"Three unread."})},
              seed);
  start_host({{"BROWSER_MCP_URL", std::nullopt}, {"BROWSER_MCP_TOKEN", std::nullopt}});
  ping("s1");
  ASSERT_TRUE(reply("s1", "done")) << output();

  const std::vector<json> requests = llm_requests(2);
  ASSERT_EQ(requests.size(), 2u) << output();
  EXPECT_THAT(offered(requests[0]), Contains("browser"));
  EXPECT_THAT(offered(requests[0]), Contains("chrome"));
  const std::map<std::string, std::string> results = tool_results(requests[1]);
  ASSERT_EQ(results.size(), 2u) << requests[1].dump();
  EXPECT_THAT(results.at("call-b"), HasSubstr("ref_7"));
  EXPECT_THAT(results.at("call-c"), HasSubstr("Inbox (3)"));

  const std::vector<fake_browser::Call> reads = browser.tool_calls("read_page");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].params["arguments"], (fake_browser::Json{{"tabId", "tab-1"}}));
  const json records = this->records();
  const json& calls = records["calls"];
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "RequestClientTool"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WaitForToolCallDecision"), 1);
  bool announced = false;
  for (const json& e : events_of(records, "agent_tool_call")) {
    announced |= e["data"]["tool_name"] == "chrome" && e["data"]["tool_status"] == "paused" &&
                 e["data"]["tool_call_id"] == "tc-9";
  }
  EXPECT_TRUE(announced) << records["events"].dump();
}

// A stop while the set-up waits on a browser host that never answers its
// listing ends the set-up there: the turn is settled "stopped" at once, not
// after the listing's limit (whose warning never comes).
TEST_F(BrowserE2e, AStopEndsASetUpWaitingOnTheBrowserHost) {
  fake_browser::FakeBrowserHost browser(fake_browser::Json{{"replies", {{"tools/list", {{"delay_ms", 120000}}}}}},
                                        (dir_ / "home/.tolvo/browser-mcp.json").string());
  json seed = project_session({user_message("u1", "Check my inbox")});
  seed["sessions"][0]["client_kind"] = "chrome_extension";
  seed["connections"] = {{"p1", {{"browser_use_enabled", true}}}};
  start_fakes({fake_llm::text_stream({"Never asked."})}, seed);
  start_host({{"BROWSER_MCP_URL", std::nullopt}, {"BROWSER_MCP_TOKEN", std::nullopt}});
  ping("s1");
  ASSERT_TRUE(browser.wait_calls(1, e2e::kWait)) << output();
  ASSERT_EQ(browser.calls()[0].method, "tools/list");
  ASSERT_TRUE(host_->write(R"({"type":"stop","session_id":"s1"})" "\n"));
  ASSERT_TRUE(reply("s1", "stopped")) << output();
  EXPECT_THAT(output(), ::testing::Not(HasSubstr("browser MCP ListTools failed")));
  EXPECT_TRUE(llm_requests().empty());
}

}  // namespace
}  // namespace tolvo
