// The conversation tools end to end: agent-e2e-host and both fakes as
// processes (e2e_fixture.h). Cards pause the turn under the manager's call
// id and the decision resumes it; the session kind and onboarding decide
// which of the tools the model is offered.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/agent/checkpoint.h"
#include "tests/e2e/e2e_fixture.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using e2e::events_of;
using e2e::kWait;
using e2e::messages_of;
using e2e::project_session;
using e2e::text_then_tools;
using e2e::user_message;
using nlohmann::json;
using ::testing::Contains;
using ::testing::Not;

class ConversationE2e : public e2e::HostE2e {
 protected:
  // The tools of the model request `i`, by name.
  std::map<std::string, json> offered(size_t i = 0) {
    std::map<std::string, json> out;
    const std::vector<json> requests = llm_requests(i + 1);
    if (i >= requests.size()) return out;
    for (const json& t : requests[i].value("tools", json::array())) out[t["function"]["name"]] = t["function"];
    return out;
  }
  // Waits until the proxy printed the request holding `prompt`.
  bool continued_with(const std::string& prompt) {
    if (!llm_->wait_for_line("request ", kWait, json(prompt).dump())) return false;
    for (const json& request : llm_requests()) {
      const json& last = request["messages"].back();
      if (last.value("content", json()) == prompt && last["role"] == "user") return true;
    }
    return false;
  }
  // Pause on the manager's call `id`, decision "completed" with `answer`, ping,
  // and the turn's reply "done".
  void pause_then_complete(const std::string& tool, const std::string& id, const std::string& answer) {
    auto partial = reply("s1", "paused");
    ASSERT_TRUE(partial) << output();
    std::vector<json> paused;
    for (const json& e : events_of(records(), "agent_tool_call")) {
      if (e["data"]["tool_status"] == "paused") paused.push_back(e["data"]);
    }
    ASSERT_EQ(paused.size(), 1u) << records()["events"].dump();
    EXPECT_EQ(paused[0]["tool_name"], tool);
    EXPECT_EQ(paused[0]["tool_call_id"], id);
    auto cp = agent::checkpoint::load_checkpoint_at(ws(), "s1");
    ASSERT_TRUE(cp && *cp);
    EXPECT_EQ((*cp)->kind, "ask");
    EXPECT_EQ((*cp)->tool_call_id, id);

    ASSERT_TRUE(admin_->set_decision(id, "completed", answer));
    ping("s1");
    ASSERT_TRUE(reply("s1", "done")) << output();
    EXPECT_FALSE(fs::exists(agent::checkpoint::checkpoint_path(ws(), "s1")));
  }
};

TEST_F(ConversationE2e, AskPausesUnderTheManagersIdAndTheAnswerResumesTheTurn) {
  json seed = project_session({user_message("u1", "Pick a size")});
  seed["approvals"] = {{"AskUser", {{{"status", "paused"}, {"tool_call_id", "tc-7"}}}}};
  start_fakes({text_then_tools("", {{"call_q", "ask",
                                     R"({"questions":[{"question":"Size?","kind":"single_select","options":["S","M"]}]})"}}),
               fake_llm::text_stream({"M it is."})},
              seed);
  start_host_with_waiting_call("tc-7");
  ping("s1");
  pause_then_complete("ask", "tc-7", "M");
  EXPECT_TRUE(continued_with("The user answered the previous `ask` tool call with: \"M\". Treat these answers as "
                             "final. Do not ask again or request confirmation. Proceed with the task immediately."))
      << llm_->out();
  const std::vector<json> events = events_of(records(), "agent_tool_call");
  bool announced = false;
  for (const json& e : events) {
    if (e["data"]["tool_status"] != "paused") continue;
    announced = true;
    EXPECT_EQ(e["data"]["tool_arguments"],
              R"({"questions":[{"question":"Size?","kind":"single_select","options":["S","M"],"allow_custom":false}]})");
  }
  EXPECT_TRUE(announced);
}

// Two calls of one answer under one id, the second a card: each gets an id
// of its own, and the card still pauses the turn and its answer resumes it.
TEST_F(ConversationE2e, ACardSharingItsIdWithAnotherCallStillPauses) {
  json seed = project_session({user_message("u1", "Look, then pick a size")});
  seed["approvals"] = {{"AskUser", {{{"status", "paused"}, {"tool_call_id", "tc-7"}}}}};
  start_fakes({text_then_tools("", {{"call_q", "list_dir", "{}"},
                                    {"call_q", "ask",
                                     R"({"questions":[{"question":"Size?","kind":"single_select","options":["S","M"]}]})"}}),
               fake_llm::text_stream({"M it is."})},
              seed);
  start_host_with_waiting_call("tc-7");
  ping("s1");
  pause_then_complete("ask", "tc-7", "M");
}

// A post that the model asked for after a waiting card is never made: the
// pause ends the turn before it, and the answer resumes with the ask prompt.
TEST_F(ConversationE2e, PostAfterAPausedAskIsNotSent) {
  json seed = project_session({user_message("u1", "Pick a size, then tell the thread")});
  seed["approvals"] = {{"AskUser", {{{"status", "paused"}, {"tool_call_id", "tc-7"}}}}};
  start_fakes({text_then_tools("", {{"call_q", "ask",
                                     R"({"questions":[{"question":"Size?","kind":"single_select","options":["S","M"]}]})"},
                                    {"call_p", "project_chat",
                                     R"({"action":"post","thread_id":"th-1","content":"We picked a size."})"}}),
               fake_llm::text_stream({"M it is."})},
              seed);
  start_host_with_waiting_call("tc-7");
  ping("s1");
  ASSERT_TRUE(offered().contains("project_chat")) << output();
  pause_then_complete("ask", "tc-7", "M");
  EXPECT_TRUE(continued_with("The user answered the previous `ask` tool call with: \"M\". Treat these answers as "
                             "final. Do not ask again or request confirmation. Proceed with the task immediately."))
      << llm_->out();
  const json calls = records()["calls"];
  EXPECT_THAT(calls, Contains("AskUser"));
  EXPECT_THAT(calls, Not(Contains("PostProjectMessage"))) << calls.dump();
}

TEST_F(ConversationE2e, SkillCardPausesAndItsDecisionContinuesTheTurn) {
  json seed = project_session({user_message("u1", "Remember how we do weekly reports")});
  // A session key apart from the id, as the manager gives them: the paused
  // call's tool then comes from its row in the history.
  seed["sessions"][0]["session_key"] = "p1:s1";
  seed["approvals"] = {{"AskUser", {{{"status", "paused"}, {"tool_call_id", "tc-s"}}}}};
  start_fakes({text_then_tools("", {{"call_s", "save_skill",
                                     R"({"name":"weekly-report","description":"Weekly.","instructions":"1. Do."})"}}),
               fake_llm::text_stream({"Saved."})},
              seed);
  start_host_with_waiting_call("tc-s");
  ping("s1");
  pause_then_complete("save_skill", "tc-s", "Saved");
  EXPECT_TRUE(continued_with("The previous `save_skill` tool call completed with: \"Saved\". Continue using this "
                             "result."))
      << llm_->out();
  // The turn's first request offered the project's proposal tools.
  const auto tools = offered();
  for (const char* name : {"todo", "save_skill", "update_project_instructions", "suggest_action", "ask"}) {
    EXPECT_TRUE(tools.contains(name)) << name;
  }
  EXPECT_FALSE(tools.contains("save_project_instructions"));
  EXPECT_EQ(tools.at("ask")["parameters"]["properties"]["questions"]["maxItems"], 5);
  EXPECT_EQ(tools.at("suggest_action")["parameters"]["properties"]["action"]["enum"].size(), 3u);
}

TEST_F(ConversationE2e, OnboardingOffersOneQuestionCardsAndSavesInstructions) {
  json seed = project_session({user_message("u1", "Set this project up")});
  seed["sessions"][0]["onboarding"] = true;
  start_fakes({text_then_tools("", {{"call_i", "save_project_instructions", R"({"instructions":"# Demo\n- UTC"})"}}),
               fake_llm::text_stream({"Saved your instructions."})},
              seed);
  start_host();
  ping("s1");
  ASSERT_TRUE(reply("s1", "done")) << output();
  ASSERT_TRUE(host_->wait_for("queue drained; holding warm session", kWait)) << output();
  const auto tools = offered();
  EXPECT_TRUE(tools.contains("save_project_instructions"));
  ASSERT_TRUE(tools.contains("ask"));
  EXPECT_EQ(tools.at("ask")["parameters"]["properties"]["questions"]["maxItems"], 1);
  for (const char* name : {"save_skill", "update_project_instructions", "suggest_action", "todo", "bash"}) {
    EXPECT_FALSE(tools.contains(name)) << name;
  }
  const json r = records();
  bool saved = false;
  for (const json& row : messages_of(r, "s1", "tool_result")) {
    saved = saved || row["content"].get<std::string>().find("Saved. The project's agents now follow these "
                                                            "instructions.") != std::string::npos;
  }
  EXPECT_TRUE(saved) << json(messages_of(r, "s1", "tool_result")).dump();
}

TEST_F(ConversationE2e, FlowSessionGetsNoAsk) {
  json seed = project_session({user_message("u1", "Summarise")});
  seed["sessions"][0]["session_kind"] = "flow";
  start_fakes({fake_llm::text_stream({"Summary."})}, seed);
  start_host();
  ping("s1");
  ASSERT_TRUE(reply("s1", "done")) << output();
  EXPECT_TRUE(host_->wait_for("omitting ask tool for non-interactive session kind session_id=s1 session_kind=flow",
                              kWait))
      << output();
  const auto tools = offered();
  ASSERT_FALSE(tools.empty());
  for (const char* name : {"ask", "todo", "save_skill", "suggest_action"}) EXPECT_FALSE(tools.contains(name)) << name;
}

}  // namespace
}  // namespace tolvo
