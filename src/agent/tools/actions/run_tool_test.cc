/*
 * Runs a gated RunTool against a fake workspace manager and two in-process MCP callers. A typical
 * test scripts the manager's reply, calls the tool with JSON arguments, and compares the answer
 * with what was sent, announced and left on disk. The fixture is built anew for each test, but
 * within one test the scripted replies, the recorded calls and the tool's paused state carry over
 * from call to call, so the order of calls matters.
 */
#include "src/agent/tools/actions/run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "lib/runtime/clock.h"
#include "src/agent/checkpoint.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/error_public/markers.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::tools::actions {
namespace {

using json::OrderedJson;
using test_support::FakeState;
using test_support::FakeWorkspaceManager;
using testing::Answer;
using testing::err;
using testing::ok;

// Held as a string so that an expected text can be made by adding the call id to it.
const std::string kPaused(PAUSED_MARKER);

proto::Connection connection(std::string provider, std::string id) {
  proto::Connection c;
  c.set_provider(std::move(provider));
  c.set_connection_id(std::move(id));
  return c;
}

// Without a schema an action has no required inputs, so it passes the input check with any
// `input`.
proto::Action action(std::string provider, std::string name, std::string input_schema = "") {
  proto::Action a;
  a.set_provider(std::move(provider));
  a.set_name(std::move(name));
  a.set_input_schema(std::move(input_schema));
  return a;
}

proto::RunActionResult run_result(std::string status, std::string result = "", std::string tool_call_id = "",
                                  std::string code = "", std::string message = "") {
  proto::RunActionResult r;
  r.set_status(std::move(status));
  r.set_result(std::move(result));
  r.set_tool_call_id(std::move(tool_call_id));
  r.set_decision_code(std::move(code));
  r.set_message(std::move(message));
  return r;
}

proto::AuthorizeMcpToolResult mcp_result(std::string status, std::string tool_call_id = "") {
  proto::AuthorizeMcpToolResult r;
  r.set_status(std::move(status));
  r.set_tool_call_id(std::move(tool_call_id));
  return r;
}

// Owns what one test needs: the fake manager, a client connected to it, a temporary folder for
// checkpoints, and the tool under test.
class RunToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake has to run first, since the client is made from its address.
    fake_ = FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, 
        fake_->address(), "tok", std::make_shared<runtime::ManualClock>());
    ASSERT_TRUE(client);
    client_ = *client;
    integrations::actions::ActionCatalog catalog;
    // The providers cover the combinations the checks tell apart: slack has actions and
    // connections, drive only a connection, empty a catalog entry without actions, mcp_notes a
    // server with an action but no connection, and both is a server and a connection provider at
    // once.
    catalog["slack"] = {action("slack", "list-channels"),
                        action("slack", "post-message", R"({"required":["text"],"properties":{"text":{}}})"),
                        action("slack", "post-reply")};
    catalog["mcp_notes"] = {action("mcp_notes", "add")};
    catalog["both"] = {action("both", "x")};
    catalog["empty"] = {};
    // c2 comes before c1 on purpose: the expected texts list "c1, c2", which shows that the ids
    // are sorted.
    connections_ = {connection("slack", "c2"), connection("slack", "c1"), connection("both", "b1"),
                    connection("drive", "d1")};
    // Records the name and arguments of each call. The answer is read when the call runs, so a
    // test can change mcp_answer_ after the tool has been built. The closure is kept inside the
    // tool, which keeps its captured `this` alive while the coroutine runs.
    auto notes = [this](std::string name, OrderedJson arguments) -> boost::asio::awaitable<Result<McpToolAnswer>> {
      mcp_calls_.push_back(name + " " + json::dump(arguments));
      co_return mcp_answer_;
    };
    // Its fixed text shows that an answer came from the server and not from RunAction.
    auto both = [this](std::string name, OrderedJson) -> boost::asio::awaitable<Result<McpToolAnswer>> {
      mcp_calls_.push_back("both " + name);
      co_return McpToolAnswer{"from mcp", false};
    };
    tool_ = std::make_shared<Gated<RunTool>>(
        RunTool(client_, connections_, std::make_shared<const integrations::actions::ActionCatalog>(catalog),
                {{"mcp_notes", notes}, {"both", both}}, {"s1", "am-1", "um-1"}, root_.path()),
        ToolGate());
  }

  Answer call(const std::string& arguments) { return runner_.call(*tool_, arguments); }

  // A load error fails the test, while nullopt simply means that there is no checkpoint.
  std::optional<checkpoint::PauseCheckpoint> checkpoint() {
    auto cp = checkpoint::load_checkpoint_at(root_.path(), "s1");
    EXPECT_TRUE(cp);
    return cp ? *cp : std::nullopt;
  }
  // Leaves an older checkpoint of another kind behind, so that a test can see whether a call
  // deletes it or leaves it alone.
  void write_checkpoint() {
    checkpoint::PauseCheckpoint cp{"s1", "am-0", "um-0", "tc-old", "ask", "", 0, false};
    ASSERT_TRUE(checkpoint::write_checkpoint_at(root_.path(), cp));
  }
  std::vector<std::string> events() {
    return fake_->with_state([](FakeState& st) { return st.events; });
  }
  // Decodes the latest recorded request of a method. If there is none, it records a failure and
  // returns an empty message, so the test goes on without reading past the end.
  template <class Request>
  Request last(std::string_view method) {
    Request r;
    auto calls = fake_->calls_of(method);
    EXPECT_FALSE(calls.empty()) << method;
    if (!calls.empty()) {
      EXPECT_TRUE(r.ParseFromString(calls.back().request));
    }
    return r;
  }

  // Members are destroyed in reverse order: the tool and the client go before the fake they talk
  // to, and the folder goes last.
  testing::TempRoot root_{"run_tool"};
  testing::ToolRunner runner_;
  std::unique_ptr<FakeWorkspaceManager> fake_;
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  integrations::actions::Connections connections_;
  std::shared_ptr<Gated<RunTool>> tool_;
  std::vector<std::string> mcp_calls_;
  Result<McpToolAnswer> mcp_answer_ = McpToolAnswer{"noted", false};
};

TEST_F(RunToolTest, ChecksBeforeAnythingIsSent) {
  struct Case {
    std::string args;
    Answer answer;
  };
  // This rendering is short enough to be sent in full. `text` shows as "any" because its schema is
  // {} and names no type.
  const std::string post_missing =
      "missing required input: `text`. Nothing was run. Every action argument goes inside `input`. The action's "
      "schema:\n\n## slack/post-message\n\n**Input:**\n\n- `text` any";
  // The cases follow the order of the checks: missing provider or name, unknown provider, unknown
  // action, missing input, connection id. Each one passes the earlier checks, so a changed order
  // would show up as another text. The case with " __internal_slack " also shows that trimming
  // comes before the prefix is removed.
  for (const Case& c : std::vector<Case>{
           {R"({"provider":"slack"})", err("provider and name are required")},
           {R"([1,2])", err("provider and name are required")},
           {R"({"provider":7,"name":"x"})", err("provider and name are required")},
           {R"({"provider":"slack","name":"   "})", err("provider and name are required")},
           {R"({"provider":"x","name":"y"})",
            err("provider `x` is not connected. Connected providers: both, drive, empty, mcp_notes, slack.")},
           {R"({"provider":"__internal_","name":"y"})",
            err("provider `__internal_` is not connected. Connected providers: both, drive, empty, mcp_notes, "
                "slack.")},
           {R"({"provider":"slack","name":"Post-Message","input":{"text":"a"}})",
            err("`slack` has no action `Post-Message`; the name is `post-message`.")},
           {R"({"provider":"slack","name":"post-mesage"})",
            err("`slack` has no action `post-mesage`. Closest names: `post-message`, `post-reply`.")},
           {R"({"provider":"slack","name":"zzz"})",
            err("`slack` has no action `zzz`. Find it with `tool_search` `query`.")},
           {R"({"provider":" __internal_slack ","name":"post-message","input":null})", err(post_missing)},
           {R"({"provider":"slack","name":"post-message","input":["text"]})", err(post_missing)},
           {R"({"provider":"slack","name":"post-message","input":{"text":"hi"}})",
            err("connection_id is required for `slack`; use one of: c1, c2")},
           {R"({"provider":"slack","name":"list-channels","connection_id":"  "})",
            err("connection_id is required for `slack`; use one of: c1, c2")},
           {R"({"provider":"empty","name":"anything"})", err("connection_id is required for `empty`; use one of:")},
           {R"({"provider":"drive","name":"anything","connection_id":"c1"})",
            err("connection_id `c1` belongs to provider `slack`, not `drive`. The connection_id is valid — change "
                "`provider` to `slack`, or pick a connection_id from the `drive` line. Valid connections:\nboth "
                "b1\ndrive d1\nslack c1, c2")},
       }) {
    EXPECT_EQ(call(c.args), c.answer) << c.args;
  }
  // Checked once after the loop, so it covers all the cases above: a refused call never reaches
  // the manager.
  EXPECT_TRUE(fake_->calls_of("RunAction").empty());
  EXPECT_TRUE(fake_->calls_of("AuthorizeMcpTool").empty());
  // Text that is not JSON fails while it is parsed. Only the start is compared, since the rest is
  // the parser's own wording.
  const Answer bad = call("{not json");
  EXPECT_TRUE(bad.is_error && bad.text.starts_with("failed to parse tool arguments: ")) << bad;
}

TEST_F(RunToolTest, MissingInputTextFallsBackToStayWithinTheLimit) {
  std::string wide = R"({"required":["k"],"properties":{)";
  // The descriptions alone make up 20 x 30 = 600 bytes here and 30 x 60 = 1800 in the output
  // schema below. Together they pass the limit of 2000, while the Input section by itself fits.
  for (int i = 0; i < 20; ++i) wide += fmt::format(R"("f{:02}":{{"type":"string","description":"{}"}},)", i, std::string(30, 'x'));
  wide += R"("k":{}},"x":1})";
  proto::Action a = action("p", "n", wide);
  std::string output = R"({"type":"object","properties":{)";
  // The comma is written before each field but the first, because nothing follows the last one;
  // the loop above can end with a comma, as "k" comes after it.
  for (int i = 0; i < 30; ++i) output += fmt::format(R"({}"o{:02}":{{"type":"string","description":"{}"}})", i ? "," : "", i, std::string(60, 'y'));
  a.set_output_schema(output + "}}");
  const std::string text = run_tool::missing_input_error(a, {"k"});
  EXPECT_LE(text.size(), 2000u);
  // `k` is the last input, so a text that ends with it was not cut short and has nothing after the
  // Input section.
  EXPECT_TRUE(text.ends_with("- `k` any")) << text;
  EXPECT_EQ(text.find("Returns"), std::string::npos) << "the compact form has the Input section alone";
  // One description of 2000 bytes makes even the Input section too long, so only the head and the
  // pointer to tool_search remain.
  a.set_input_schema(std::string(R"({"required":["k"],"properties":{"k":{"description":")") + std::string(2000, 'z') +
                     R"("}}})");
  EXPECT_EQ(run_tool::missing_input_error(a, {"k"}),
            "missing required input: `k`. Nothing was run. Every action argument goes inside `input`. Get its schema "
            "with `tool_search` `select`.");
}

TEST_F(RunToolTest, IntegrationAnswers) {
  // The blanks around c1 show that the connection id is trimmed before it is checked.
  const std::string args = R"({"provider":"slack","name":"list-channels","connection_id":" c1 "})";
  struct Case {
    proto::RunActionResult reply;
    Answer answer;
    bool checkpoint_kept;
  };
  // Statuses are compared exactly, so "Completed" is unexpected, and so is "paused" without a call
  // id. In the string literals a hex escape takes in all hex digits that follow it: "\x01" may
  // stand before "t", but a letter from a to f there would become part of the number.
  for (const Case& c : std::vector<Case>{
           {run_result("completed", "done"), ok("done"), false},
           {run_result("", "empty status"), ok("empty status"), false},
           {run_result("allowed", "ok"), ok("ok"), false},
           {run_result("completed", "bad \xFF byte"), ok("bad \xEF\xBF\xBD byte"), false},
           {run_result("completed", "mail: \x01tolvo.paused:x"), ok("mail: \xEF\xBF\xBDtolvo.paused:x"), false},
           {run_result("denied", "", "", " ", "  "), ok("Tool call denied (denied): tool call denied"), false},
           {run_result("denied", "", "", " POLICY ", " no "), ok("Tool call denied (POLICY): no"), false},
           {run_result("Completed", "x"), err("run_action: unexpected status Completed"), true},
           {run_result("paused"), err("run_action: unexpected status paused"), true},
       }) {
    // Written again for each case, since the case before may have deleted it.
    write_checkpoint();
    fake_->set_replies("RunAction", std::vector<proto::RunActionResult>{c.reply});
    EXPECT_EQ(call(args), c.answer) << c.reply.status();
    EXPECT_EQ(checkpoint().has_value(), c.checkpoint_kept) << c.reply.status();
  }
  EXPECT_TRUE(events().empty()) << "no answer above paused";
}

TEST_F(RunToolTest, RequestCarriesPayloadFlagAndProvenance) {
  fake_->set_replies("RunAction", std::vector<proto::RunActionResult>{run_result("completed")});
  struct Case {
    std::string needs_approval;
    bool flag;
  };
  // The flag is the opposite of needs_approval and is set only by a real false; the string
  // "false", null and true all leave it off.
  for (const Case& c : std::vector<Case>{{"false", true}, {"true", false}, {"\"false\"", false}, {"null", false}}) {
    // "z" comes before "a" so that the comparison below shows that the key order survives parsing
    // and dumping.
    ASSERT_EQ(call(R"({"provider":"slack","name":"list-channels","connection_id":"c2","input":{"z":1,"a":2},)"
                   R"("needs_approval":)" + c.needs_approval + "}"),
              ok(""));
    const auto r = last<proto::RunActionRequest>("RunAction");
    EXPECT_EQ(r.action_json(), R"({"connection_id":"c2","provider":"slack","name":"list-channels","input":{"z":1,"a":2}})");
    EXPECT_EQ(r.no_approval_needed(), c.flag) << c.needs_approval;
    EXPECT_EQ(r.aux_2(), "");
  }
  const auto calls = fake_->calls_of("RunAction");
  // Session and message ids travel as call metadata and not inside the request, so they are looked
  // up there.
  auto meta = [&](const char* key) {
    auto it = calls.back().metadata.find(key);
    return it == calls.back().metadata.end() ? std::string("(none)") : it->second;
  };
  EXPECT_EQ(meta("x-session-id"), "s1");
  EXPECT_EQ(meta("x-assistant-message-id"), "am-1");
}

TEST_F(RunToolTest, RunActionIsNotRepeatedAfterATransportError) {
  // Five failures are lined up, so a repeated call would fail too and show in the count. The
  // action may have run before the connection broke, and sending it again could run it twice.
  fake_->fail_next("RunAction", 5, grpc::StatusCode::UNAVAILABLE, "down");
  const Answer a = call(R"({"provider":"slack","name":"list-channels","connection_id":"c1"})");
  EXPECT_TRUE(a.is_error);
  EXPECT_TRUE(a.text.starts_with("run_action: ")) << a.text;
  EXPECT_EQ(fake_->calls_of("RunAction").size(), 1u);
}

TEST_F(RunToolTest, IntegrationPausePublishesWritesAndRefusesTheRest) {
  fake_->set_replies("RunAction", std::vector<proto::RunActionResult>{run_result("paused", "", "tc-9")});
  EXPECT_EQ(call(R"({"provider":"slack","name":"post-reply","connection_id":"c1"})"), err(kPaused + "tc-9"));
  // The arguments are a JSON text inside a JSON text, hence the escaped quotes. They hold
  // "input":{} although the call gave no input, because call puts an empty object in its place.
  EXPECT_THAT(events(), ::testing::ElementsAre(
                            R"({"type":"agent_tool_call","data":{"session_id":"s1","message_id":"am-1",)"
                            R"("tool_call_id":"tc-9","tool_name":"run_tool","tool_arguments":"{\"connection_id\":)"
                            R"(\"c1\",\"provider\":\"slack\",\"name\":\"post-reply\",\"input\":{}}",)"
                            R"("tool_status":"waiting_approval"}})"));
  const auto cp = checkpoint();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->kind, "run_tool");
  EXPECT_EQ(cp->tool_call_id, "tc-9");
  EXPECT_EQ(cp->user_message_id, "um-1");
  EXPECT_EQ(cp->assistant_message_id, "am-1");
  EXPECT_FALSE(cp->persisted);
  // The second call is turned down by the Gated wrapper, as RunTool itself keeps no paused state;
  // the count below shows that the manager was not asked again.
  EXPECT_EQ(call(R"({"provider":"slack","name":"post-reply","connection_id":"c1"})"),
            err(std::string(kPausedRefusal)));
  EXPECT_EQ(fake_->calls_of("RunAction").size(), 1u);
}

TEST_F(RunToolTest, PauseSurvivesAnUnwritableCheckpoint) {
  // A regular file at the folder's path makes the checkpoint write fail. The marker and the event
  // must come through all the same.
  root_.file(".tolvo/agent-state", "a regular file where the folder belongs");
  fake_->set_replies("RunAction", std::vector<proto::RunActionResult>{run_result("paused", "", "tc-5")});
  EXPECT_EQ(call(R"({"provider":"slack","name":"post-reply","connection_id":"c1"})"), err(kPaused + "tc-5"));
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(RunToolTest, McpPath) {
  struct Case {
    std::string name;
    std::function<void()> script;
    Answer answer;
    std::vector<std::string> mcp_calls;
  };
  // No connection has the id "zz", and the calls still go through, so the MCP path does not check
  // it.
  const std::string args = R"({"provider":"mcp_notes","name":"add","input":{"b":1,"a":"x"},"connection_id":"zz"})";
  // Only "allowed" and UNIMPLEMENTED reach the server; the other outcomes must leave the list of
  // MCP calls empty. The unavailable case has to stay last, because the count after the loop rests
  // on its repeated attempts.
  for (const Case& c : std::vector<Case>{
           {"allowed", [&] { fake_->set_replies("AuthorizeMcpTool", std::vector{mcp_result("allowed")}); },
            ok("noted"), {R"(add {"b":1,"a":"x"})"}},
           {"unimplemented",
            [&] { fake_->fail_next("AuthorizeMcpTool", 1, grpc::StatusCode::UNIMPLEMENTED, "no such method"); },
            ok("noted"), {R"(add {"b":1,"a":"x"})"}},
           {"denied", [&] { fake_->set_replies("AuthorizeMcpTool", std::vector{mcp_result("denied")}); },
            ok("Tool call denied (denied): tool call denied"), {}},
           {"empty status", [&] { fake_->set_replies("AuthorizeMcpTool", std::vector{mcp_result("")}); },
            err("mcp approval check: unexpected status"), {}},
           {"paused without id", [&] { fake_->set_replies("AuthorizeMcpTool", std::vector{mcp_result("paused")}); },
            err("mcp approval check: unexpected status paused"), {}},
           {"unavailable, every attempt",
            [&] { fake_->fail_next("AuthorizeMcpTool", 100, grpc::StatusCode::UNAVAILABLE, "gone"); },
            err("mcp approval check: workspace manager rpc failed: gone (The service is currently unavailable)"), {}},
       }) {
    // Both the record and the checkpoint are reset, so that each case is judged on its own call.
    mcp_calls_.clear();
    write_checkpoint();
    c.script();
    EXPECT_EQ(call(args), c.answer) << c.name;
    EXPECT_EQ(mcp_calls_, c.mcp_calls) << c.name;
    EXPECT_TRUE(checkpoint()) << c.name << ": the MCP path never deletes the checkpoint";
    fake_->on("AuthorizeMcpTool", nullptr);
  }
  // The first five cases send one request each, so more than six means that the unavailable one
  // was sent at least twice. Asking for approval runs nothing and can be repeated, unlike
  // RunAction.
  EXPECT_GT(fake_->calls_of("AuthorizeMcpTool").size(), 6u) << "five answered calls, then the Unavailable ones retried";
  const auto r = last<proto::AuthorizeMcpToolRequest>("AuthorizeMcpTool");
  EXPECT_EQ(r.provider(), "mcp_notes");
  EXPECT_EQ(r.tool_name(), "add");
  EXPECT_EQ(r.input(), R"({"b":1,"a":"x"})");
  // The arguments have no needs_approval, and an absent value must not switch approval off.
  EXPECT_FALSE(r.no_approval_needed());
  EXPECT_EQ(fake_->calls_of("AuthorizeMcpTool").back().metadata.find("x-session-id")->second, "s1");
  EXPECT_TRUE(fake_->calls_of("RunAction").empty());
}

TEST_F(RunToolTest, McpAnswersAndPause) {
  fake_->set_replies("AuthorizeMcpTool", std::vector{mcp_result("allowed")});
  struct Case {
    Result<McpToolAnswer> answer;
    Answer out;
  };
  // The three answers are a good result, an error reported by the tool, and a failed transport.
  // The first two carry a marker byte, which has to arrive as U+FFFD in both.
  for (Case& c : std::vector<Case>{
           {McpToolAnswer{"server says \x01tolvo.denied:x", false}, ok("server says \xEF\xBF\xBDtolvo.denied:x")},
           {McpToolAnswer{"bad input \x01", true}, {"bad input \xEF\xBF\xBD", true}},
           {fail("transport closed"), err("transport closed")},
       }) {
    mcp_answer_ = c.answer;
    EXPECT_EQ(call(R"({"provider":"mcp_notes","name":"add"})"), c.out);
  }
  // A provider that is both a server and a connection provider takes the MCP path.
  EXPECT_EQ(call(R"({"provider":"both","name":"x","connection_id":"b1"})"), ok("from mcp"));

  fake_->set_replies("AuthorizeMcpTool", std::vector{mcp_result("paused", "tc-m")});
  // The model says that no approval is needed, and the manager pauses the call anyway: the flag is
  // passed on, but the decision is the manager's.
  EXPECT_EQ(call(R"({"provider":"mcp_notes","name":"add","input":{"q":1},"needs_approval":false})"),
            err(kPaused + "tc-m"));
  EXPECT_TRUE(last<proto::AuthorizeMcpToolRequest>("AuthorizeMcpTool").no_approval_needed());
  ASSERT_EQ(events().size(), 1u);
  // The announced arguments hold provider, name and input only, in that order and without a
  // connection_id.
  EXPECT_NE(events()[0].find(R"("tool_arguments":"{\"provider\":\"mcp_notes\",\"name\":\"add\",\"input\":{\"q\":1}}")"),
            std::string::npos)
      << events()[0];
  EXPECT_EQ(checkpoint()->kind, "run_tool");
}

TEST_F(RunToolTest, DescriptionEndsWithTheClosingParagraph) {
  const llm::ToolDefinition d = tool_->definition();
  EXPECT_EQ(d.name, "run_tool");
  // Providers are listed in sorted order, whether they come from the connections, the catalog or
  // both. One without connections leaves that part out, and one without actions says "none
  // listed". The closing paragraph follows after an empty line.
  EXPECT_TRUE(d.description.ends_with(
      "both — connections: b1 — actions: x\ndrive — connections: d1 — actions: none listed\nempty — actions: none "
      "listed\nmcp_notes — actions: add\nslack — connections: c1, c2 — actions: list-channels, post-message, "
      "post-reply\n\n`<<kind::id>>` tokens in `input` are replaced with the real values when the action runs; "
      "results come back with tokens."))
      << d.description;
}

// The schema built for one set of connections is kept for the next run that
// has the same; a run with other connections or providers gets its own.
TEST_F(RunToolTest, SchemaFollowsTheConnections) {
  integrations::actions::ActionCatalog notes;
  notes["mcp_notes"] = {action("mcp_notes", "add")};
  const auto none = std::make_shared<const integrations::actions::ActionCatalog>();
  const auto with_notes = std::make_shared<const integrations::actions::ActionCatalog>(notes);
  // The second case repeats the first and may be served from the kept schema. The last one returns
  // to the same inputs after two others have taken that place, so it must be built again and still
  // come out the same. In the third case gmail is given last but listed first, as the providers
  // are sorted.
  const struct {
    integrations::actions::Connections connections;
    std::shared_ptr<const integrations::actions::ActionCatalog> catalog;
    const char* ids;
    const char* providers;
  } cases[] = {
      {{connection("slack", "c1")}, none, R"(["c1"])", R"(["slack"])"},
      {{connection("slack", "c1")}, none, R"(["c1"])", R"(["slack"])"},
      {{connection("slack", "c1"), connection("gmail", "g1")}, none, R"(["c1","g1"])", R"(["gmail","slack"])"},
      {{connection("slack", "c1")}, with_notes, R"(["c1"])", R"(["mcp_notes","slack"])"},
      {{connection("slack", "c1")}, none, R"(["c1"])", R"(["slack"])"},
  };
  for (const auto& c : cases) {
    // No servers are passed even where mcp_notes is expected: the provider list comes from the
    // connections and the catalog.
    const Gated<RunTool> tool(RunTool(client_, c.connections, c.catalog, {}, {"s1", "am-1", "um-1"}, root_.path()),
                              ToolGate());
    const llm::ToolDefinition d = tool.definition();
    const OrderedJson& properties = d.parameters.json()["properties"];
    EXPECT_EQ(json::dump(properties["connection_id"]["enum"]), c.ids);
    EXPECT_EQ(json::dump(properties["provider"]["enum"]), c.providers);
  }
}

}  // namespace
}  // namespace tolvo::agent::tools::actions
