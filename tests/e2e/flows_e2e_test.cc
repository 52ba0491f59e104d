// Which runs get the build tools (canvas, flows, get_trigger_schema,
// schedules) and the canvas and flows skills: agent-e2e-host and both fakes
// as processes (e2e_fixture.h). The canvas setting is CanvasE2e's
// (road_e2e_test.cc).
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_fixture.h"

namespace tolvo {
namespace {

using e2e::project_session;
using e2e::user_message;
using nlohmann::json;

struct Case {
  const char* name;
  std::optional<std::string> kind;
  bool project;
  bool flows, schedules, trigger_schema;  // canvas and both skills go with flows
};

class FlowsE2e : public e2e::HostE2e {
 protected:
  void expect_tools(const Case& c);
};

void FlowsE2e::expect_tools(const Case& c) {
  json seed = project_session({user_message("u1", "Automate this")});
  json& session = seed["sessions"][0];
  if (c.kind) session["session_kind"] = *c.kind;
  if (!c.project) session.erase("project_id");
  const std::string project = c.project ? "p1" : "";
  seed["connections"] = {{project, {{"integrations", {{{"provider", "slack"}, {"connection_id", "c1"}}}}}}};
  seed["actions"] = {{"slack", {{"actions", {{{"id", "a1"}, {"name", "post-message"}, {"provider", "slack"}}}}}}};
  start_fakes({fake_llm::text_stream({"Done."})}, seed);
  start_host({{"TOLVO_CANVAS_ENABLED", std::nullopt}, {"TOLVO_ARTIFACTS_ENABLED", std::nullopt}});
  ping("s1");
  ASSERT_TRUE(reply("s1", "done")) << output();
  const std::vector<json> requests = llm_requests(1);
  ASSERT_FALSE(requests.empty()) << output();
  std::set<std::string> tools;
  for (const json& t : requests[0].value("tools", json::array())) tools.insert(t["function"]["name"]);
  EXPECT_EQ(tools.contains("flows"), c.flows);
  EXPECT_EQ(tools.contains("canvas"), c.flows);
  EXPECT_EQ(tools.contains("schedules"), c.schedules);
  EXPECT_EQ(tools.contains("get_trigger_schema"), c.trigger_schema);
  const std::string system = requests[0]["messages"][0].value("content", "");
  EXPECT_EQ(system.find("`__internal_flows`") != std::string::npos, c.flows);
  EXPECT_EQ(system.find("`__internal_canvas`") != std::string::npos, c.flows);
}

// Each run gets one fresh host and pair of fakes.
TEST_F(FlowsE2e, ProjectSessionGetsTheFourToolsAndBothSkills) { expect_tools({"project", std::nullopt, true, true, true, true}); }
TEST_F(FlowsE2e, NoSchedulesWithoutAProject) { expect_tools({"no project", std::nullopt, false, true, false, true}); }
TEST_F(FlowsE2e, FlowSessionGetsNone) { expect_tools({"flow kind", "flow", true, false, false, false}); }

}  // namespace
}  // namespace tolvo
