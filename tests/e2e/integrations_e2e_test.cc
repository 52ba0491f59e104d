// Integration actions, MCP tools and connector cards the whole road: the
// host and both fakes as processes (e2e_fixture.h), with a scripted MCP
// server and a real npm one as the project's stdio children.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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
using e2e::tool_texts;
using e2e::user_message;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kMemoryServer =
    std::string(TOLVO_MCP_PEERS_DIR) + "/node_modules/@modelcontextprotocol/server-memory/dist/index.js";

// Session s1 of project p1 with one queued message, and p1's connections
// (`integrations`, and `mcp_servers` as its server list when not null).
json seed_with(const json& integrations, const json& mcp_servers = nullptr) {
  json seed = project_session({user_message("u1", "Go")});
  json connections = {{"integrations", integrations}};
  if (!mcp_servers.is_null()) connections["mcp_servers_json"] = mcp_servers;
  seed["connections"] = {{"p1", connections}};
  return seed;
}

json slack_actions() {
  return {{"slack",
           {{"actions",
             {{{"id", "slack-post"},
               {"name", "post-message"},
               {"provider", "slack"},
               {"description", "Post a message to a channel."},
               {"input_schema",
                {{"type", "object"}, {"required", {"text"}}, {"properties", {{"text", {{"type", "string"}}}}}}}}}}}}};
}

// The agent_tool_call events of `tool` with `status`, their data.
std::vector<json> tool_events(const json& records, const std::string& tool, const std::string& status) {
  std::vector<json> out;
  for (const json& e : events_of(records, "agent_tool_call")) {
    if (e["data"].value("tool_name", "") == tool && e["data"].value("tool_status", "") == status) {
      out.push_back(e["data"]);
    }
  }
  return out;
}

// The tool named `name` among a request's tools; null when absent.
json tool_of(const json& request, const std::string& name) {
  for (const json& t : request["tools"]) {
    if (t["function"]["name"] == name) return t["function"];
  }
  return nullptr;
}

class IntegrationsE2e : public e2e::HostE2e {
 protected:
  // The id of the run's assistant message.
  std::string assistant_id() { return messages_of(records(), "s1", "assistant").at(0)["id"]; }

  // The server list entry of a stdio child.
  json stdio_server(const std::string& name, const std::string& command, const json& args, const json& env = nullptr) {
    json s = {{"name", name}, {"transport", "stdio"}, {"command", command}, {"args", args}};
    if (!env.is_null()) s["env"] = env;
    return s;
  }

  // The scripted MCP server "notes" with one tool, `echo`.
  json notes_server() {
    std::ofstream(dir_ / "notes.json")
        << json{{"tools",
                 {{{"name", "echo"},
                   {"description", "Echoes a message."},
                   {"inputSchema", {{"type", "object"}, {"properties", {{"message", {{"type", "string"}}}}}}}}}}}
               .dump();
    return stdio_server("notes", TOLVO_FAKE_MCP_SERVER, {"--stdio", "--script", (dir_ / "notes.json").native()});
  }
};

// run_tool pauses on the manager's answer; tool_search of the same reply is
// refused; the decision and a ping resume the turn with the continuation
// prompt of that decision.
TEST_F(IntegrationsE2e, PausedActionResumesWithTheDecision) {
  struct Case {
    std::string status, summary, prompt;
  };
  const Case cases[] = {
      {"completed", "sent \"hi\"",
       "The previous `run_tool` tool call completed with: \"sent \\\"hi\\\"\". Continue using this result."},
      {"rejected", "", "The user rejected this tool call. Continue accordingly."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TearDown();
    SetUp();
    const std::string run_args =
        R"({"connection_id":"c1","provider":"slack","name":"post-message","input":{"text":"hi"},)"
        R"("needs_approval":true})";
    json seed = seed_with({{{"provider", "slack"}, {"connection_id", "c1"}}});
    seed["actions"] = slack_actions();
    seed["approvals"] = {
        {"RunAction",
         {{{"provider", "slack"}, {"name", "post-message"}, {"status", "paused"}, {"tool_call_id", "tc-9"}}}}};
    start_fakes({text_then_tools("Posting. ", {{"call_run", "run_tool", run_args},
                                               {"call_search", "tool_search", R"({"query":"post"})"}}),
                 fake_llm::text_stream({"Done."})},
                seed);
    start_host_with_waiting_call("tc-9");
    ping("s1");
    auto partial = reply("s1", "paused");
    ASSERT_TRUE(partial) << output();
    EXPECT_EQ(*partial, "Posting. ");
    ASSERT_TRUE(host_->wait_for("run_session: paused waiting for tool approval", kWait)) << output();

    json r = records();
    const std::string am = assistant_id();
    const std::vector<json> waiting = tool_events(r, "run_tool", "waiting_approval");
    ASSERT_EQ(waiting.size(), 1u) << r["events"].dump();
    const json announced = {
        {"session_id", "s1"},
        {"message_id", am},
        {"tool_call_id", "tc-9"},
        {"tool_name", "run_tool"},
        {"tool_arguments", R"({"connection_id":"c1","provider":"slack","name":"post-message","input":{"text":"hi"}})"},
        {"tool_status", "waiting_approval"}};
    EXPECT_EQ(waiting[0], announced);
    std::string results;
    for (const json& row : messages_of(r, "s1", "tool_result")) results += row["content"].get<std::string>();
    EXPECT_THAT(results, HasSubstr("Not run: an earlier call in this reply is waiting for the user.")) << results;
    auto cp = agent::checkpoint::load_checkpoint_at(ws(), "s1");
    ASSERT_TRUE(cp && *cp);
    EXPECT_EQ((*cp)->kind, "run_tool");
    EXPECT_EQ((*cp)->tool_call_id, "tc-9");

    ASSERT_TRUE(admin_->set_decision("tc-9", c.status, c.summary));
    ping("s1");
    auto done = reply("s1", "done");
    ASSERT_TRUE(done) << output();
    EXPECT_EQ(*done, "Done.");
    auto resumed = llm_->wait_for_line("request ", kWait, json(c.prompt).dump());
    ASSERT_TRUE(resumed) << llm_->out();
    const json last = json::parse(*resumed)["messages"].back();
    EXPECT_EQ(last["role"], "user");
    EXPECT_EQ(last["content"], c.prompt);
    EXPECT_FALSE(fs::exists(agent::checkpoint::checkpoint_path(ws(), "s1")));
  }
}

// A scripted stdio server of the project's list: its provider in both
// tools' enums, its tool's text in the next request, and a paused call
// announcing provider, name and input.
TEST_F(IntegrationsE2e, ProjectMcpServerRunsThenPauses) {
  json seed = seed_with(json::array(), json::array({notes_server()}));
  seed["approvals"] = {
      {"AuthorizeMcpTool", {{{"status", "allowed"}}, {{"status", "paused"}, {"tool_call_id", "tc-m"}}}}};
  start_fakes({fake_llm::tool_call_stream(
                   {{"call_1", "run_tool",
                     R"({"provider":"mcp_notes","name":"echo","input":{"message":"hi"},"needs_approval":false})"}}),
               fake_llm::tool_call_stream(
                   {{"call_2", "run_tool",
                     R"({"provider":"mcp_notes","name":"echo","input":{"message":"bye"},"needs_approval":true})"}})},
              seed);
  start_host_with_waiting_call("tc-m");
  ping("s1");
  ASSERT_TRUE(reply("s1", "paused")) << output();

  const std::vector<json> requests = llm_requests(2);
  ASSERT_EQ(requests.size(), 2u) << output();  // nothing is asked of the model after the pause
  const json run_tool = tool_of(requests[0], "run_tool");
  const json tool_search = tool_of(requests[0], "tool_search");
  ASSERT_FALSE(run_tool.is_null());
  ASSERT_FALSE(tool_search.is_null());
  EXPECT_EQ(run_tool["parameters"]["properties"]["provider"]["enum"], json::array({"mcp_notes"}));
  EXPECT_EQ(tool_search["parameters"]["properties"]["provider"]["enum"], json::array({"mcp_notes"}));
  EXPECT_THAT(run_tool["description"].get<std::string>(), HasSubstr("\nmcp_notes — actions: echo"));
  EXPECT_THAT(tool_texts(requests[1]), HasSubstr("Echo: hi"));

  const std::vector<json> waiting = tool_events(records(), "run_tool", "waiting_approval");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["tool_call_id"], "tc-m");
  EXPECT_EQ(waiting[0]["tool_arguments"], R"({"provider":"mcp_notes","name":"echo","input":{"message":"bye"}})");
  auto cp = agent::checkpoint::load_checkpoint_at(ws(), "s1");
  ASSERT_TRUE(cp && *cp);
  EXPECT_EQ((*cp)->kind, "run_tool");
}

// The npm memory server as the project's stdio child: an entity made with
// create_entities shows in read_graph.
TEST_F(IntegrationsE2e, MemoryServerKeepsWhatItWasGiven) {
  ASSERT_TRUE(fs::exists(kMemoryServer)) << "MCP peers are missing: run scripts/setup";
  const json server =
      stdio_server("memory", TOLVO_NODE, {kMemoryServer}, {{"MEMORY_FILE_PATH", (dir_ / "memory.jsonl").native()}});
  json seed = seed_with(json::array(), json::array({server}));
  seed["approvals"] = {{"AuthorizeMcpTool", {{{"status", "allowed"}}}}};
  const std::string create =
      R"({"provider":"mcp_memory","name":"create_entities","input":{"entities":[{"name":"Ada",)"
      R"("entityType":"person","observations":["writes the engine notes"]}]},"needs_approval":false})";
  start_fakes({fake_llm::tool_call_stream({{"call_1", "run_tool", create}}),
               fake_llm::tool_call_stream(
                   {{"call_2", "run_tool",
                     R"({"provider":"mcp_memory","name":"read_graph","input":{},"needs_approval":false})"}}),
               fake_llm::text_stream({"Noted."})},
              seed);
  start_host();
  ping("s1");
  auto done = reply("s1", "done");
  ASSERT_TRUE(done) << output();
  const std::vector<json> requests = llm_requests(3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(tool_of(requests[0], "run_tool").is_null());
  // The last tool message is read_graph's answer.
  std::string graph;
  for (const json& m : requests[2]["messages"]) {
    if (m.value("role", "") == "tool")
      graph = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  EXPECT_THAT(graph, HasSubstr("Ada"));
  EXPECT_THAT(graph, HasSubstr("writes the engine notes"));
}

// suggest_connectors shows the card through AskUser; a pending answer pauses
// the turn with an "ask" checkpoint.
TEST_F(IntegrationsE2e, SuggestedConnectorsCardPauses) {
  json seed = seed_with({{{"provider", "slack"}, {"connection_id", "c1"}}});
  seed["approvals"] = {{"AskUser", {{{"status", "paused"}, {"tool_call_id", "ask-1"}}}}};
  start_fakes({fake_llm::tool_call_stream(
                  {{"call_s", "suggest_connectors", R"({"ids":["integration:linear"],"reason":"Track the issues"})"}})},
              seed);
  start_host_with_waiting_call("ask-1");
  ping("s1");
  ASSERT_TRUE(reply("s1", "paused")) << output();
  EXPECT_TRUE(admin_->wait_for_calls("AskUser", 1, kWait, "Not now"));
  EXPECT_TRUE(admin_->wait_for_calls("AskUser", 1, kWait, "Done"));
  const std::vector<json> paused = tool_events(records(), "suggest_connectors", "paused");
  ASSERT_EQ(paused.size(), 1u) << records()["events"].dump();
  EXPECT_EQ(paused[0]["tool_call_id"], "ask-1");
  EXPECT_EQ(paused[0]["tool_arguments"], R"({"ids":["integration:linear"],"reason":"Track the issues"})");
  auto cp = agent::checkpoint::load_checkpoint_at(ws(), "s1");
  ASSERT_TRUE(cp && *cp);
  EXPECT_EQ((*cp)->kind, "ask");
  EXPECT_EQ((*cp)->tool_call_id, "ask-1");
}

// Providers are fetched once per trimmed name; tool_search comes right after
// run_tool; without connections run_tool lists "(none)" and tool_search is
// not offered.
TEST_F(IntegrationsE2e, ConnectionsDecideTheIntegrationTools) {
  struct Case {
    std::string name;
    json integrations;
    size_t get_actions;
    bool tool_search;
  };
  const Case cases[] = {
      {"slack twice",
       {{{"provider", "slack"}, {"connection_id", "c1"}}, {{"provider", " slack "}, {"connection_id", "c2"}}},
       1,
       true},
      {"none", json::array(), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    json seed = seed_with(c.integrations);
    seed["actions"] = slack_actions();
    start_fakes({fake_llm::text_stream({"Hi."})}, seed);
    start_host();
    ping("s1");
    ASSERT_TRUE(reply("s1", "done")) << output();
    json r = records();
    EXPECT_EQ(std::count(r["calls"].begin(), r["calls"].end(), "GetActions"), static_cast<long>(c.get_actions));
    const std::vector<json> requests = llm_requests(1);
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> names;
    for (const json& t : requests[0]["tools"]) names.push_back(t["function"]["name"]);
    auto run_tool = std::find(names.begin(), names.end(), "run_tool");
    ASSERT_NE(run_tool, names.end());
    if (c.tool_search) {
      ASSERT_NE(run_tool + 1, names.end());
      EXPECT_EQ(*(run_tool + 1), "tool_search");
      EXPECT_THAT(tool_of(requests[0], "run_tool")["description"].get<std::string>(),
                  HasSubstr("Connected:\nslack — connections: c1, c2 — actions: post-message"));
    } else {
      EXPECT_EQ(std::find(names.begin(), names.end(), "tool_search"), names.end());
      EXPECT_THAT(tool_of(requests[0], "run_tool")["description"].get<std::string>(), HasSubstr("Connected:\n(none)"));
    }
  }
}

}  // namespace
}  // namespace tolvo
