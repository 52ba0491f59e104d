// The `computer` tool the whole road: the host and both fakes as processes
// (e2e_fixture.h), the scripted desktop host in this process, found through
// the state file under the host's home folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/agent/checkpoint.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/fake_desktop_host/fake_desktop_host.h"

namespace tolvo {
namespace {

using e2e::events_of;
using e2e::project_session;
using e2e::text_then_tools;
using e2e::tool_texts;
using e2e::user_message;
using nlohmann::json;
using ::testing::HasSubstr;

fake_host::Json notes_world() {
  return fake_host::Json::parse(R"({
    "apps": [{"pid": 501, "name": "Notes", "bundle_id": "com.example.notes", "active": true}],
    "windows": [{"pid": 501, "window_id": 7, "title": "Notes",
                 "bounds": {"x": 0, "y": 0, "width": 800, "height": 600},
                 "elements": [{"role": "AXButton", "label": "Save draft",
                               "frame": {"x": 10, "y": 10, "w": 80, "h": 20}}]}]
  })");
}

// Session s1 of project p1 with computer use on and the manager's answer to
// every AuthorizeComputerApp.
json seed_with(const json& approval) {
  json seed = project_session({user_message("u1", "Save the note")});
  seed["connections"] = {{"p1", {{"integrations", json::array()}, {"computer_use_enabled", true}}}};
  seed["responses"] = {{"AuthorizeComputerApp", {approval}}};
  return seed;
}

class ComputerE2e : public e2e::HostE2e {
 protected:
  void start_desktop() {
    desktop_ = std::make_unique<fake_host::FakeDesktopHost>(notes_world(),
                                                            (dir_ / "home/.tolvo/computer-mcp.json").native());
  }
  std::unique_ptr<fake_host::FakeDesktopHost> desktop_;
};

const char* kReadWindow = R"({"action":"get_window_state","args":{"pid":501,"window_id":7}})";

// The model calls `computer`; the app is allowed; the host's answer reaches
// the next request.
TEST_F(ComputerE2e, ResultReachesTheNextRequest) {
  start_desktop();
  start_fakes({text_then_tools("Looking. ", {{"call_1", "computer", kReadWindow}}), fake_llm::text_stream({"Saved."})},
              seed_with({{"status", "allowed"}}));
  start_host();
  ping("s1");
  auto done = reply("s1", "done");
  ASSERT_TRUE(done) << output();
  const std::vector<json> requests = llm_requests(2);
  ASSERT_EQ(requests.size(), 2u) << output();
  bool offered = false;
  for (const json& t : requests[0]["tools"]) offered = offered || t["function"]["name"] == "computer";
  EXPECT_TRUE(offered) << requests[0]["tools"].dump();
  EXPECT_THAT(tool_texts(requests[1]), HasSubstr("of pid 501: 1 elements"));
  EXPECT_EQ(desktop_->tool_calls("get_window_state").size(), 1u);
}

// The manager holds the app for the user: the turn ends paused with the
// "computer" checkpoint and the waiting call announced; nothing reaches the app.
TEST_F(ComputerE2e, ApprovalPausesTheTurn) {
  start_desktop();
  start_fakes({text_then_tools("Looking. ", {{"call_1", "computer", kReadWindow}}), fake_llm::text_stream({"No."})},
              seed_with({{"status", "paused"}, {"tool_call_id", "tc-7"}}));
  start_host();
  ping("s1");
  auto partial = reply("s1", "paused");
  ASSERT_TRUE(partial) << output();
  EXPECT_EQ(*partial, "Looking. ");
  auto cp = agent::checkpoint::load_checkpoint_at(ws(), "s1");
  ASSERT_TRUE(cp && *cp) << output();
  EXPECT_EQ((*cp)->kind, "computer");
  EXPECT_EQ((*cp)->tool_call_id, "tc-7");
  bool announced = false;
  for (const json& e : events_of(records(), "agent_tool_call")) {
    announced = announced || (e["data"].value("tool_name", "") == "computer" &&
                              e["data"].value("tool_status", "") == "waiting_approval" &&
                              e["data"].value("tool_call_id", "") == "tc-7");
  }
  EXPECT_TRUE(announced);
  EXPECT_TRUE(desktop_->tool_calls("get_window_state").empty());
}

}  // namespace
}  // namespace tolvo
