// The `agent` binary with JSON nested far past the parse bound, from the model
// and from the workspace manager's stored rows (e2e_fixture.h): the host
// refuses the text with an error naming the limit, answers the tool call
// with it, and the turn goes on to its end.
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_fixture.h"

namespace tolvo {
namespace {

using e2e::kWait;
using e2e::project_session;
using e2e::text_then_tools;
using e2e::user_message;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr std::string_view kRefused = "JSON nested deeper than the limit of 256 levels";

// `levels` arrays, one inside the other.
std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct Case {
  const char* name;
  std::function<void(json& seed)> seed;  // adds the deep stored value
  std::string tool, arguments;            // the model's one call; none when empty
  std::string answer;                     // in the call's answer
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NestingE2e : public e2e::HostE2e, public ::testing::WithParamInterface<Case> {};

TEST_P(NestingE2e, DeepJsonIsRefusedAndTheTurnGoesOn) {
  const Case& c = GetParam();
  json seed = project_session({user_message("u1", "Go")});
  c.seed(seed);
  std::vector<fake_llm::ScriptedResponse> responses;
  if (!c.tool.empty()) responses.push_back(text_then_tools("", {{"call_1", c.tool, c.arguments}}));
  responses.push_back(fake_llm::text_stream({"Done."}));
  start_fakes(responses, seed);
  start_host_program(TOLVO_AGENT_BIN, {{"TOLVO_CANVAS_ENABLED", std::nullopt}, {"TOLVO_ARTIFACTS_ENABLED", std::nullopt}});
  ping("s1");
  const std::optional<json> content = reply("s1", "done");
  ASSERT_TRUE(content) << output();
  EXPECT_EQ(*content, "Done.");
  if (c.tool.empty()) return;
  // The call's answer, as the manager keeps it once the turn is settled.
  ASSERT_TRUE(host_->wait_for("queue drained; holding warm session", kWait)) << output();
  const std::vector<json> results = e2e::messages_of(records(), "s1", "tool_result");
  ASSERT_EQ(results.size(), 1u) << output();
  EXPECT_THAT(results[0]["content"].get<std::string>(), HasSubstr(c.answer));
}

const Case kCases[] = {
    {"ModelArguments", [](json&) {}, "read", nested(500000), std::string(kRefused)},
    {"HistoryRowArguments",
     [](json& seed) {
       json& messages = seed["sessions"][0]["messages"];
       const std::string row = R"({"tool_call_id":"old_1","tool_name":"read","arguments":)" + nested(60000) + "}";
       const json call = {{"id", "h1"}, {"role", "tool_call"}, {"content", row}, {"status", "done"}};
       messages.insert(messages.begin(), call);
     },
     "", "", ""},
    {"CanvasManifest",
     [](json& seed) {
       seed["canvases"] = {{{"canvas_id", "cv-1"}, {"name", "Deals"}, {"version", 1}, {"entry", "App.tsx"},
                            {"project_id", "p1"}, {"files", {{"App.tsx", "x"}}}, {"manifest_json", nested(100000)}}};
     },
     "canvas", R"({"action":"get","canvas_id":"cv-1"})", "stored canvas manifest is invalid: " + std::string(kRefused)},
    {"TriggerOutputSchema",
     [](json& seed) {
       seed["connections"] = {{"p1", {{"integrations", {{{"provider", "slack"}, {"connection_id", "c1"}}}}}}};
       seed["triggers"] = {{"slack",
                            {{{"id", "new-message"}, {"name", "New message"}, {"provider", "slack"},
                              {"output_schema", nested(200000)}}}}};
     },
     "get_trigger_schema", R"({"triggers":[{"provider":"slack","name":"new-message"}]})", std::string(kRefused)},
};

INSTANTIATE_TEST_SUITE_P(Sources, NestingE2e, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvo
