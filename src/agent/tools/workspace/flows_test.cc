/*
 * Checks the flows tool from its pure text helpers up to whole calls, and then its definition and
 * built-in skill. The helper tests call the `flows::` functions directly and pin their exact
 * texts. The call tests use a fixture that puts the tool behind its gate and points a real client
 * at a fake manager: a test queues replies or failures, sends raw argument text, then compares the
 * answer with the request the fake recorded. Replies therefore have to be queued before the call,
 * and a recorded request can be read only after it.
 */
#include "src/agent/tools/workspace/flows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/utf8.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::tools::workspace {
namespace {

using json::OrderedJson;
using test_support::FakeWorkspaceManager;
using testing::Answer;
using testing::err;
using testing::ok;

// Shared by the helper test and the call tests, so `create` and `update` are held to the same
// refusal text that `ops_json` gives.
const std::string kOpsRequired = "ops is required: a non-empty array of graph ops (see load_skill __internal_flows)";

// Gives empty arguments after a failed parse, so a loop over cases reports the bad one and goes on
// to the next.
FlowsArgs args_of(std::string_view text) {
  Result<FlowsArgs> a = FlowsTool::parse_text(text);
  // The streamed part of a failed expectation runs only on failure, so `a.error()` is not touched
  // when `a` holds a value.
  EXPECT_TRUE(a) << text << ": " << a.error().message();
  return a ? *a : FlowsArgs{};
}

TEST(FlowsText, OpsAndInput) {
  struct Case {
    std::string args;
    std::string ops;  // the ops text, or the error
    std::string input;
  };
  // A string passes through as it came: the ops text `" [ ] "` counts as present because only
  // blankness is tested, while a real empty array is refused. Other JSON is written compactly, so
  // the input `[1, true]` becomes `[1,true]`, and `z` stays ahead of `a` because member order is
  // kept.
  for (const Case& c : std::vector<Case>{
           {R"({"action":"x","ops":" [ ] ","input":"{ \"a\" : 1 }"})", " [ ] ", R"({ "a" : 1 })"},
           {R"({"action":"x","ops":[{"z":1,"a":{"y":2,"b":3}}],"input":{"z":1,"a":2}})",
            R"([{"z":1,"a":{"y":2,"b":3}}])", R"({"z":1,"a":2})"},
           {R"({"action":"x","ops":[],"input":null})", kOpsRequired, ""},
           {R"({"action":"x","ops":{"kind":"create_node"},"input":[1, true]})", kOpsRequired, "[1,true]"},
           {R"({"action":"x","ops":" \t","input":7})", kOpsRequired, "7"},
           {R"({"action":"x","ops":null})", kOpsRequired, ""},
           {R"({"action":"x","ops":3})", kOpsRequired, ""},
           {R"({"action":"x","ops":false,"input":"plain"})", kOpsRequired, "plain"},
       }) {
    FlowsArgs a = args_of(c.args);
    ToolResult<std::string> ops = flows::ops_json(a.ops);
    EXPECT_EQ(ops ? *ops : ops.error().text(), c.ops) << c.args;
    EXPECT_EQ(flows::input_json(a.input), c.input) << c.args;
  }
  // In order: a repeated key, a string where a list is needed, a number inside a string list, no
  // action, and an array record whose first position, `action`, holds a number.
  for (const char* bad : {R"({"action":"a","action":"b"})", R"({"action":"a","providers":"slack"})",
                          R"({"action":"a","id":[1]})", R"({"flow_id":"f"})", "[1]"}) {
    EXPECT_FALSE(FlowsTool::parse_text(bad)) << bad;
  }
  // An empty `ops` does not matter at this stage: parsing reports only the missing action, and
  // emptiness is left to `ops_json`.
  EXPECT_EQ(FlowsTool::parse_text(R"({"ops":[]})").error().message(), "missing field `action`");
}

TEST(FlowsText, RpcErrors) {
  const auto error = [](std::string text) { return Error::msg(std::move(text)); };
  const std::string may_have_saved =
      "flows(action=update): request timed out and may have saved. Check with workspace action=flows or action=flow "
      "before retrying.";
  // The time-out wording is found in any letter case and anywhere in the text, both as one word
  // and as `timed out`.
  for (const char* text : {"workspace manager request timed out", "upstream TimeOut", "x: TIMED OUT"}) {
    const ToolError e = flows::map_flow_rpc_error("update", error(text));
    EXPECT_EQ(e.kind(), ToolError::Kind::kVerbatim) << text;
    EXPECT_EQ(e.text(), may_have_saved) << text;
  }
  // The words "Deadline Exceeded" alone do not count as a time-out, so this text keeps the
  // ordinary prefix. The hex escape ends after `01` because `x` is not a hex digit, which leaves
  // one control byte followed by the letter x.
  const ToolError other = flows::map_flow_rpc_error("update", error("Deadline Exceeded: gone\x01x"));
  EXPECT_EQ(other.kind(), ToolError::Kind::kMsg);
  EXPECT_EQ(other.text(), "flows(action=update): Deadline Exceeded: gone\xEF\xBF\xBDx");
  EXPECT_EQ(flows::require_nonempty("connection_id", " \n").error().text(), "connection_id is required");
  EXPECT_TRUE(flows::require_nonempty("connection_id", "c"));
}

// Builds a manager answer with a fixed id and name. `published` stays false unless a test sets it,
// and an empty message or ops summary yields no line in the formatted text.
proto::FlowToolResult result(bool applied, std::string message = "", std::string ops_summary = "") {
  proto::FlowToolResult r;
  r.set_flow_id("fl-1");
  r.set_display_name("Gmail to Slack");
  r.set_applied(applied);
  r.set_message(std::move(message));
  r.set_ops_summary(std::move(ops_summary));
  return r;
}

TEST(FlowsText, ResultText) {
  const std::string tag = "\n\nTag this flow in your reply with <<flow:fl-1>> so the user can preview it.";
  struct Case {
    proto::FlowToolResult r;
    std::string text;
  };
  // Covers the applied layout with its optional lines. A message of one space still gets its
  // `summary:` line, since only an empty one is left out. The capitalised "Skipped" in the ops
  // summary is enough to add the `incomplete: true` advice. The node index loses its trailing
  // newlines but keeps its leading spaces.
  proto::FlowToolResult full = result(true, " ", "3 applied, 1 Skipped");
  full.set_published(true);
  full.set_detail("d");
  full.set_trigger_input_help("Input: name");
  full.set_node_index("  a | A | ACTION\nb | B | AI\n\n");
  // Whitespace in the trigger help and the node index must leave neither a line nor a heading
  // behind.
  proto::FlowToolResult blanks = result(false);
  blanks.set_trigger_input_help(" \n");
  blanks.set_node_index("\t");
  // An empty id is printed as it is, giving `id: ` and `<<flow:>>`; the formatter does not refuse
  // it.
  proto::FlowToolResult no_id = result(true);
  no_id.set_flow_id("");
  for (const Case& c : std::vector<Case>{
           {full,
            "Head\nid: fl-1\nname: Gmail to Slack\napplied: true\npublished: true\ndetail: d\nops: 3 applied, 1 "
            "Skipped\nsummary:  \nincomplete: true\nretry update with only the skipped ops, fixed — do not treat "
            "this flow as finished.\nInput: name\nnodes (id | name | type):\n  a | A | ACTION\nb | B | AI" +
                tag},
           {result(false, "bad op", "1 skipped"),
            "Flow update did not apply — draft unchanged.\nid: fl-1\nname: Gmail to Slack\napplied: false\nreason: "
            "bad op\nattempted ops (not saved): 1 skipped" +
                tag},
           {blanks, "Flow update did not apply — draft unchanged.\nid: fl-1\nname: Gmail to Slack\napplied: false" + tag},
           {no_id,
            "Head\nid: \nname: Gmail to Slack\napplied: true\npublished: false\n\nTag this flow in your reply with "
            "<<flow:>> so the user can preview it."},
       }) {
    // The same head is passed for each case, so the cases that were not applied also prove that
    // the fixed "did not apply" sentence replaces it.
    EXPECT_EQ(flows::format_flow_tool_result("Head", c.r), c.text);
  }
}

// googletest builds a new fixture object for each test, so queued replies and recorded calls do
// not carry over from one test to the next.
class FlowsCall : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeWorkspaceManager::start();
    // A fatal failure here ends SetUp and googletest then skips the test body, so `fake_` is not
    // dereferenced when it is null.
    ASSERT_TRUE(fake_);
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
    ASSERT_TRUE(client);
    // The ids `u-1` and `s-1` are the values the tests look for in requests and metadata; change
    // them together.
    tool_ = std::make_unique<Gated<FlowsTool>>(FlowsTool(*client, "u-1", "s-1"), ToolGate());
  }
  // Takes the raw argument text, so parsing is part of what the call tests cover.
  Answer call(const std::string& args) { return runner_.call(*tool_, args); }
  // Decodes the newest request recorded for `method`. At least one such call must have reached the
  // fake, because `back()` on an empty list is undefined. The caller also has to name the message
  // type that belongs to the method, as nothing ties the two together.
  template <class Request>
  Request last(std::string_view method) {
    Request r;
    EXPECT_TRUE(r.ParseFromString(fake_->calls_of(method).back().request));
    return r;
  }

  // Members are destroyed in reverse order, so the tool goes first, then the fake it was talking
  // to, then the runner.
  testing::ToolRunner runner_;
  std::unique_ptr<FakeWorkspaceManager> fake_;
  std::unique_ptr<Gated<FlowsTool>> tool_;
};

TEST_F(FlowsCall, RefusalsSendNothing) {
  struct Case {
    std::string args;
    std::string error;
  };
  // The action is trimmed and lower-cased before it is matched, and an unknown one is quoted with
  // JSON escapes, so `del"ete` shows as `del\"ete`. For `test_trigger` the fields are checked in
  // the order provider, tool, connection_id: with all three blank only the provider is reported.
  for (const Case& c : std::vector<Case>{
           {R"({"action":" GET "})", "action=get moved: use the workspace tool (action=flow with flow_id, or action=flows)"},
           {R"({"action":"List"})", "action=list moved: use the workspace tool (action=flow with flow_id, or action=flows)"},
           {R"({"action":" Publish\t"})", "invalid action \"publish\": use catalog, test_trigger, create, or update"},
           {R"({"action":"del\"ete"})", "invalid action \"del\\\"ete\": use catalog, test_trigger, create, or update"},
           {R"({"action":"create","display_name":"x"})", kOpsRequired},
           {R"({"action":"create","ops":[]})", kOpsRequired},
           {R"({"action":"update","flow_id":"  ","ops":[{}]})", "flow_id is required"},
           {R"({"action":"update","flow_id":"f"})", kOpsRequired},
           {R"({"action":"test_trigger","provider":" ","tool":"","connection_id":" "})", "provider is required"},
           {R"({"action":"test_trigger","provider":"p","connection_id":"c"})", "tool is required"},
           {R"({"action":"test_trigger","provider":"p","tool":"t","connection_id":" "})",
            "connection_id is required"},
       }) {
    EXPECT_EQ(call(c.args), err(c.error)) << c.args;
  }
  // Looks at the calls of all methods after the whole loop, so a single refusal that still sent a
  // request fails the test.
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(FlowsCall, CatalogAndTestTrigger) {
  proto::FlowCatalog catalog;
  catalog.set_catalog_json(R"({"providers": ["slack"], "note": "a\u0001b"})" "\x01tolvo.paused:x");
  fake_->set_replies("GetFlowCatalog", std::vector{catalog});
  EXPECT_EQ(call(R"({"action":" CATALOG "})"),
            ok(R"({"providers": ["slack"], "note": "a\u0001b"})" "\xEF\xBF\xBDtolvo.paused:x"));
  proto::GetFlowCatalogRequest only_session;
  only_session.set_session_id("s-1");
  // Comparing serialized bytes with a request that has only the session id proves that no other
  // field, such as an empty provider filter, was filled in.
  EXPECT_EQ(fake_->calls_of("GetFlowCatalog").back().request, only_session.SerializeAsString());
  // Provider filters are forwarded exactly as given, so the spaces and capital in `" Slack "` must
  // reach the manager.
  ASSERT_FALSE(call(R"({"action":"catalog","providers":["mcp-x/read"," Slack "]})").is_error);
  EXPECT_THAT(last<proto::GetFlowCatalogRequest>("GetFlowCatalog").providers(),
              ::testing::ElementsAre("mcp-x/read", " Slack "));

  proto::FlowTriggerTest tested;
  tested.set_result_json(R"({"lists":[]})");
  fake_->set_replies("TestFlowTrigger", std::vector{tested});
  // Only blankness of the provider is tested and its value is sent untrimmed, unlike `flow_id` in
  // an update.
  EXPECT_EQ(call(R"({"action":"Test_Trigger","provider":" mcp-x ","tool":"read","connection_id":"c1",)"
                 R"("input":{"q":"a","limit":5},"records":"items","id":["id","ts","x"]})"),
            ok(R"({"lists":[]})"));
  auto r = last<proto::TestFlowTriggerRequest>("TestFlowTrigger");
  EXPECT_EQ(r.session_id(), "s-1");
  EXPECT_EQ(r.provider(), " mcp-x ");
  EXPECT_EQ(r.input_json(), R"({"q":"a","limit":5})");
  EXPECT_EQ(r.records_path(), "items");
  EXPECT_THAT(r.id_fields(), ::testing::ElementsAre("id", "ts", "x"));
  // Without `input` and `id` the request carries an empty string and an empty list, not the text
  // `null` or `{}`.
  ASSERT_FALSE(call(R"({"action":"test_trigger","provider":"p","tool":"t","connection_id":"c"})").is_error);
  r = last<proto::TestFlowTriggerRequest>("TestFlowTrigger");
  EXPECT_EQ(r.input_json(), "");
  EXPECT_EQ(r.id_fields_size(), 0);

  // Reads are retried on Unavailable; a failure names the action.
  fake_->fail_next("GetFlowCatalog", 1, grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(call(R"({"action":"catalog"})").is_error);
  // Only one failure is queued, so a second attempt would have got past it. The error below
  // therefore also shows that this status is not retried.
  fake_->fail_next("TestFlowTrigger", 1, grpc::StatusCode::PERMISSION_DENIED, "not yours");
  const Answer denied = call(R"({"action":"test_trigger","provider":"p","tool":"t","connection_id":"c"})");
  EXPECT_TRUE(denied.is_error && denied.text.starts_with("flows(action=test_trigger): ")) << denied;
}

TEST_F(FlowsCall, CreateAndUpdate) {
  fake_->set_replies("CreateFlow", std::vector{result(true, "saved")});
  // Ops given as a string are sent byte for byte, including the two leading spaces and the space
  // after the colon.
  const std::string created = call(R"({"action":"create","ops":"  [{\"kind\": \"set_flow_name\"}]"})").text;
  // The body is built with the formatter, whose wording another test pins, so this comparison is
  // about the text `create` adds after it. The flow id in that text comes from the manager's
  // answer, since a create call has none of its own.
  EXPECT_EQ(created, flows::format_flow_tool_result("Created flow.", result(true, "saved")) +
                         "\n\nFurther edits: flows(action=\"update\", flow_id=\"fl-1\", ops=...). Do not call create "
                         "again for this automation.");
  auto c = last<proto::CreateFlowRequest>("CreateFlow");
  EXPECT_EQ(c.display_name(), "");
  EXPECT_EQ(c.ops_json(), R"(  [{"kind": "set_flow_name"}])");
  EXPECT_EQ(c.session_id(), "s-1");
  const auto md = fake_->calls_of("CreateFlow").back().metadata;
  EXPECT_EQ(md.find("x-session-id")->second, "s-1");
  // A missing header and an empty one are both accepted; what must not appear is a message id.
  const auto amid = md.find("x-assistant-message-id");
  EXPECT_TRUE(amid == md.end() || amid->second.empty());

  // Even when the ops were not applied, the answer names an existing flow, so the model must still
  // be sent to `update` and away from a second create.
  fake_->set_replies("CreateFlow", std::vector{result(false, "no steps")});
  EXPECT_TRUE(call(R"({"action":"create","display_name":" A ","ops":[{"kind":"x"}]})")
                  .text.ends_with("<<flow:fl-1>> so the user can preview it.\n\nFurther edits: flows(action=\"update\", "
                                  "flow_id=\"fl-1\", ops=...). Do not call create again for this automation."));
  EXPECT_EQ(last<proto::CreateFlowRequest>("CreateFlow").display_name(), "A");

  // The replies are used in order: the first update below is applied, the second is turned down.
  fake_->set_replies("UpdateFlow", std::vector{result(true), result(false, "bad")});
  EXPECT_EQ(call(R"({"action":"update","flow_id":" fl-1 ","ops":[{"b":1,"a":2}]})"),
            ok(flows::format_flow_tool_result("Updated flow draft.", result(true))));
  auto u = last<proto::UpdateFlowRequest>("UpdateFlow");
  EXPECT_EQ(u.flow_id(), "fl-1");
  EXPECT_EQ(u.ops_json(), R"([{"b":1,"a":2}])");
  EXPECT_EQ(u.session_id(), "s-1");
  // An update that was not applied is still a normal answer and not a tool error. The head can be
  // empty here because the formatter ignores it in that case.
  EXPECT_EQ(call(R"({"action":"update","flow_id":"fl-1","ops":[{}]})"),
            ok(flows::format_flow_tool_result("", result(false, "bad")) +
               "\n\nThe draft was not modified. Fix the ops and retry flows(action=\"update\", flow_id=\"fl-1\", "
               "ops=...) — do not create another flow."));
}

// An array holds the fields by position, in declaration order, and reads as
// the object with the same fields: same answer, same requests.
TEST_F(FlowsCall, ArrayRecordReadsAsTheObject) {
  // An unapplied update is queued on purpose: it does not count as an error, so its pair must show
  // a request that was sent.
  fake_->set_replies("CreateFlow", std::vector{result(true, "saved")});
  fake_->set_replies("UpdateFlow", std::vector{result(false, "bad")});
  proto::FlowTriggerTest tested;
  tested.set_result_json(R"({"lists":[]})");
  fake_->set_replies("TestFlowTrigger", std::vector{tested});
  // In the array form null fills a skipped position and the tail may be left off. `providers` is
  // the fifth field, so three nulls stand between it and the action. The last pair has a blank
  // flow id and covers the case where both forms are refused.
  const std::vector<testing::CallEffect> effects = testing::expect_arrays_read_as_objects(runner_, *tool_, *fake_, {
      {R"({"action":"catalog","providers":["slack","mcp-x/read"]})",
       R"(["catalog",null,null,null,["slack","mcp-x/read"]])"},
      {R"({"action":"test_trigger","provider":"mcp-x","tool":"read","connection_id":"c1",)"
       R"("input":{"q":"a","limit":5},"records":"items","id":["id","ts"]})",
       R"(["test_trigger",null,null,null,null,"mcp-x","read","c1",{"q":"a","limit":5},"items",["id","ts"]])"},
      {R"({"action":"create","display_name":" D ","ops":[{"z":1,"a":{"y":2,"b":3}}]})",
       R"(["create"," D ",null,[{"z":1,"a":{"y":2,"b":3}}]])"},
      {R"({"action":"update","flow_id":"fl-1","ops":" [] "})", R"(["update",null,"fl-1"," [] "])"},
      {R"({"action":"update","flow_id":" "})", R"(["update",null," "])"},
  });
  // A request goes out exactly when the answer is not an error: the first four pairs must each
  // send something, and the blank flow id nothing.
  for (const testing::CallEffect& e : effects) EXPECT_EQ(e.sent.empty(), e.answer.is_error) << e;
}

TEST_F(FlowsCall, RecordsThatDoNotParse) {
  struct Case {
    std::string args;
    std::string error;  // after "failed to parse tool arguments: "
  };
  // Nulls count towards the length, so twelve positions are too many for eleven fields. Type
  // errors in an array name the field at that position: index 4 is `providers`, index 7 is
  // `connection_id`. For the required action a null is a wrong type, while an empty array makes it
  // missing. A repeated key is an error even though its last value would be usable.
  for (const Case& c : std::vector<Case>{
           {R"(["catalog",null,null,null,null,null,null,null,null,null,null,null])",
            "invalid length 12, expected struct FlowsArgs with 11 elements"},
           {R"(["catalog",null,null,null,"slack"])", "invalid type: string, expected a sequence for field `providers`"},
           {R"(["test_trigger",null,null,null,null,"p","t",7])",
            "invalid type: integer `7`, expected a string for field `connection_id`"},
           {R"([null])", "invalid type: null, expected a string for field `action`"},
           {R"([])", "missing field `action`"},
           {R"("catalog")", "invalid type: string, expected struct FlowsArgs"},
           {R"({"action":"create","ops":[],"ops":[{}]})", "duplicate field `ops`"},
       }) {
    EXPECT_EQ(call(c.args), err("failed to parse tool arguments: " + c.error)) << c.args;
  }
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(FlowsCall, WritesAreNotRepeatedAndTimeOutsMayHaveSaved) {
  // Five failures are queued so that repeated attempts would fail too and be recorded; the count
  // of one then proves a single attempt. The text has no time-out wording, so the plain prefix is
  // expected.
  fake_->fail_next("CreateFlow", 5, grpc::StatusCode::UNAVAILABLE, "connection reset");
  const Answer failed = call(R"({"action":"create","ops":[{}]})");
  EXPECT_TRUE(failed.is_error && failed.text.starts_with("flows(action=create): ")) << failed;
  EXPECT_EQ(fake_->calls_of("CreateFlow").size(), 1u);

  // The message carries the word "timeout", which is what selects the "may have saved" text.
  fake_->fail_next("UpdateFlow", 1, grpc::StatusCode::DEADLINE_EXCEEDED, "upstream timeout");
  EXPECT_EQ(call(R"({"action":"update","flow_id":"f","ops":[{}]})"),
            err("flows(action=update): request timed out and may have saved. Check with workspace action=flows or "
                "action=flow before retrying."));
  EXPECT_EQ(fake_->calls_of("UpdateFlow").size(), 1u);
}

TEST(FlowsDefinition, TextsAndSchema) {
  // A null client is enough because only the description and the schema are read and no call is
  // made.
  const FlowsTool tool(nullptr, "u", "s");
  // Pins the length in bytes, so an edit of the description that changes its length has to update
  // this number.
  EXPECT_EQ(tool.description().size(), 991u);
  const OrderedJson schema = tool.parameters();
  std::vector<std::string> keys;
  for (const auto& [k, v] : schema["properties"].items()) {
    // Writes each property as its name followed by its keys, for example `ops type description
    // items`, so the match below checks the order of the properties and of the keys inside them.
    std::string line = k;
    for (const auto& [kk, _] : v.items()) line += " " + kk;
    keys.push_back(line);
  }
  EXPECT_THAT(keys, ::testing::ElementsAre(
                        "action type enum description", "display_name type description", "flow_id type description",
                        "ops type description items", "providers type description items", "provider type description",
                        "tool type description", "connection_id type description", "input type description",
                        "records type description", "id type description items"));
  EXPECT_EQ(json::dump(schema["properties"]["ops"]),
            R"({"type":"array","description":"action=create or update. Graph ops in order: create_node, )"
            R"(update_node, delete_node, connect_nodes, disconnect_nodes, set_flow_name. Shapes are in the )"
            R"(__internal_flows skill. Max 30 per call.","items":{"type":"object"}})");
  EXPECT_EQ(json::dump(schema["properties"]["action"]["enum"]), R"(["catalog","test_trigger","create","update"])");
  // Only the action can be required by the schema, because the other fields depend on which action
  // is chosen; the calls check those themselves.
  EXPECT_EQ(json::dump(schema["required"]), R"(["action"])");
}

TEST(FlowsSkill, ParsedDocument) {
  agent::skills::Skill skill = flows::flows_skill();
  EXPECT_EQ(skill.name, "__internal_flows");
  EXPECT_EQ(skill.path, "internal://flows");
  // Counts characters, not bytes, so a non-ASCII character adds one.
  EXPECT_EQ(utf8::char_count(skill.description), 292u);
  EXPECT_EQ(skill.description.find('\n'), std::string::npos);
  // The body must be an unaltered tail of the embedded document, with the front matter cut off in
  // front of it.
  EXPECT_TRUE(flows::skill_markdown().ends_with(skill.body));
  const std::string body = skill.body;
  // Changes this copy to show that the skill parsed once per process is not reached through it.
  skill.body = "changed";
  EXPECT_EQ(flows::flows_skill().body, body) << "each call returns its own copy";

  // The headings stand in their order; every json block parses.
  const std::string lines = "\n" + body;
  // Each search starts where the last heading was found, so a heading in the wrong place is not
  // found and fails the test.
  size_t at = 0;
  for (std::string_view heading : {"# Flows (internal)\n", "## Workflow\n", "## Ops\n",
                                   "## Node configs (exact shapes — match these keys)\n",
                                   "### TRIGGER (update_node only — never create/delete)\n", "#### manual / webhook\n",
                                   "#### integration\n", "### ACTION\n", "### ROUTER\n", "### AI (Run Agent)\n",
                                   "### Utility nodes (HTTP / WEBSEARCH / WEBFETCH / DELAY / SUB_FLOW / LOOP / STORE / "
                                   "CODE / MESSAGE)\n",
                                   "#### HTTP\n", "#### Exa web search (billed per call)\n",
                                   "#### Exa page fetch (billed per call)\n", "#### DELAY\n", "#### SUB_FLOW\n",
                                   "#### LOOP\n", "#### STORE\n", "#### CODE\n", "#### MESSAGE\n", "## Templates\n",
                                   "## Rules\n"}) {
    // The newline in front ties the match to the start of a line, so `## Ops` cannot match inside
    // `### Ops`. The newline put before the body lets its very first line match too.
    const size_t found = lines.find("\n" + std::string(heading), at);
    ASSERT_NE(found, std::string::npos) << heading;
    // Steps past the leading newline only, so the newline that ends this heading can still begin
    // the next match when two headings follow each other directly.
    at = found + 1;
  }
  int blocks = 0;
  for (size_t open = body.find("```json\n"); open != std::string::npos; open = body.find("```json\n", open + 1)) {
    // Eight is the length of the opening fence: three backticks, `json` and the newline.
    const size_t start = open + 8;
    const size_t close = body.find("\n```", start);
    // Must be fatal, since the length computed below would be meaningless without a closing fence.
    ASSERT_NE(close, std::string::npos);
    Result<json::Json> parsed = json::parse(body.substr(start, close - start));
    EXPECT_TRUE(parsed) << body.substr(start, close - start);
    ++blocks;
  }
  // Keeps the loop from passing without having found any blocks.
  EXPECT_GE(blocks, 3);
}

}  // namespace
}  // namespace tolvo::agent::tools::workspace
