// dispatch_subagents end to end: agent-e2e-host runs a turn of session s1
// whose model dispatches an explore and a coder child; the proxy answers the
// parent (its prompt-cache key "s1") and each child (its prompt) on routes of
// their own, so the three interleave freely.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace tolvo::e2e {
namespace {

using fake_llm::ScriptedResponse;
using nlohmann::json;

constexpr const char* kDispatch =
    R"({"agents":[{"name":"explore","title":"Look","prompt":"List the files"},)"
    R"({"name":"coder","title":"Write","prompt":"Create hello.txt with hello"}]})";

json on_route(const ScriptedResponse& r, json match) {
  json entry = script_entry(r);
  entry["match"] = std::move(match);
  return entry;
}

const json kParent = {{"prompt_cache_key", "s1"}};
const json kExplore = {{"contains", "List the files"}};
const json kCoder = {{"contains", "Create hello.txt"}};

ScriptedResponse stalled() {
  ScriptedResponse r = fake_llm::text_stream({"never sent"});
  r.stall_after = 1;
  return r;
}

// The request bodies of the parent's route, in order.
std::vector<json> parent_requests(const std::vector<json>& all) {
  std::vector<json> out;
  for (const json& r : all) {
    if (r.value("prompt_cache_key", "") == "s1") out.push_back(r);
  }
  return out;
}

class SubagentsE2e : public HostE2e {};

TEST_F(SubagentsE2e, AParentGetsTheResultsOfTwoChildren) {
  const json script = {
      on_route(fake_llm::tool_call_stream({{"call_d", "dispatch_subagents", kDispatch}}), kParent),
      on_route(fake_llm::text_stream({"Both helpers are done."}), kParent),
      on_route(fake_llm::text_stream({"The folder is empty."}), kExplore),
      on_route(fake_llm::tool_call_stream({{"call_w", "write", R"({"path":"hello.txt","content":"hello\n"})"}}), kCoder),
      on_route(fake_llm::text_stream({"Created hello.txt."}), kCoder),
  };
  start_fakes_with_script(script, project_session({user_message("u1", "Ask two helpers")}));
  start_host();
  ping("s1");
  auto content = reply("s1", "done");
  ASSERT_TRUE(content) << output();
  EXPECT_EQ(*content, "Both helpers are done.");

  // The children's results reached the parent's next model request, in order.
  const std::vector<json> parent = parent_requests(llm_requests(5));
  ASSERT_EQ(parent.size(), 2u);
  json results;
  for (const json& m : parent[1]["messages"]) {
    if (m["role"] == "tool") results = json::parse(m["content"].get<std::string>(), nullptr, false);
  }
  ASSERT_TRUE(results.is_array() && results.size() == 2) << parent[1].dump();
  EXPECT_EQ(results[0]["name"], "explore");
  EXPECT_EQ(results[0]["result"], "The folder is empty.");
  EXPECT_EQ(results[1]["name"], "coder");
  EXPECT_EQ(results[1]["result"], "Created hello.txt.");

  // All three finalised; the children linked to the parent's turn; the
  // coder's file came back to the project with the parent's turn.
  ASSERT_TRUE(host_->wait_for("queue drained; holding warm session", kWait)) << output();
  const json r = records();
  const std::string parent_message = messages_of(r, "s1", "assistant").at(0)["id"];
  ASSERT_EQ(r["subagent_sessions"].size(), 2u);
  for (const json& created : r["subagent_sessions"]) {
    EXPECT_EQ(created["parent_session_id"], "s1");
    EXPECT_EQ(created["parent_message_id"], parent_message);
  }
  for (const std::string& session : {std::string("s1"), results[0]["session_id"].get<std::string>(),
                                    results[1]["session_id"].get<std::string>()}) {
    const std::vector<json> replies = messages_of(r, session, "assistant");
    ASSERT_EQ(replies.size(), 1u) << session;
    EXPECT_EQ(replies[0]["status"], "done") << session;
  }
  EXPECT_EQ(r["project_files"]["p1"]["hello.txt"].value("content", ""), "aGVsbG8K");  // "hello\n" in base64
}

TEST_F(SubagentsE2e, AStopMidWayStopsTheParentAndBothChildren) {
  const json script = {
      on_route(fake_llm::tool_call_stream({{"call_d", "dispatch_subagents", kDispatch}}), kParent),
      on_route(stalled(), kExplore),
      on_route(stalled(), kCoder),
  };
  start_fakes_with_script(script, project_session({user_message("u1", "Ask two helpers")}));
  start_host();
  ping("s1");
  ASSERT_EQ(llm_requests(3).size(), 3u) << output();  // the parent's, then both children's
  ASSERT_TRUE(host_->write(R"({"type":"stop","session_id":"s1"})" "\n"));
  ASSERT_TRUE(reply("s1", "stopped")) << output();
  ASSERT_TRUE(wm_->wait_for(" status=stopped ", kWait, 3)) << wm_->out();

  const json r = records();
  ASSERT_EQ(r["subagent_sessions"].size(), 2u);
  ASSERT_EQ(r["sessions"].size(), 3u);  // the parent's and the children's
  for (const auto& [session, ignored] : r["sessions"].items()) {
    const std::vector<json> replies = messages_of(r, session, "assistant");
    ASSERT_EQ(replies.size(), 1u) << session;
    EXPECT_EQ(replies[0]["status"], "stopped") << session;
  }
}

}  // namespace
}  // namespace tolvo::e2e
