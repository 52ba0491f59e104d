/*
 * Covers the trigger lookup in three layers: the pure helpers that parse schema bytes and word the
 * misses, the tool called through its gate against a fake manager, and the tool's description and
 * parameters. The fixture holds a map from provider to triggers that the fake's GetTriggers
 * handler reads when a request arrives. A test therefore fills the map first, then calls the tool,
 * then checks the answer and the list of providers that were asked.
 */
#include "src/agent/tools/workspace/get_trigger_schema.h"

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/agent/tools/gate.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::tools::workspace {
namespace {

using json::OrderedJson;
using test_support::FakeState;
using test_support::FakeWorkspaceManager;
using testing::Answer;
using testing::err;
using testing::ok;

// The fixed description "desc" and delivery "poll" reappear in the expected JSON further down. A
// schema left at its default is empty bytes, which the tool shows as {}.
proto::Trigger trigger(std::string provider, std::string id, std::string label = "Label",
                       std::string input_schema = "", std::string output_schema = "") {
  proto::Trigger t;
  t.set_id(std::move(id));
  t.set_name(std::move(label));
  t.set_provider(std::move(provider));
  t.set_description("desc");
  t.set_delivery("poll");
  t.set_input_schema(std::move(input_schema));
  t.set_output_schema(std::move(output_schema));
  return t;
}

TEST(TriggerSchemaText, SchemaBytes) {
  struct Case {
    std::string bytes;
    std::string dumped;
  };
  // The input must be one whole document: `{"a":1} trailing` starts with a valid object, yet comes
  // back as a string with its quotes escaped. The first object keeps z before a, so members are
  // not sorted. The lone byte 0xFF turns into EF BF BD, the UTF-8 form of U+FFFD.
  for (const Case& c : std::vector<Case>{
           {"", "{}"},
           {R"({"z":1,"a":{"y":true,"b":null}})", R"({"z":1,"a":{"y":true,"b":null}})"},
           {" [1, 2] \n", "[1,2]"},
           {R"("just a string")", R"("just a string")"},
           {R"({"a":1} trailing)", R"("{\"a\":1} trailing")"},
           {"plain text", R"("plain text")"},
           {"bad \xFF utf8", "\"bad \xEF\xBF\xBD utf8\""},
       }) {
    EXPECT_EQ(json::dump(get_trigger_schema::parse_schema_bytes(c.bytes)), c.dumped) << c.bytes;
  }
}

TEST(TriggerSchemaText, MissMessage) {
  get_trigger_schema::TriggerIndex index;
  // Filled from 24 down to 0, so the ascending ids in the expected text cannot come from insertion
  // order. With 25 ids and a cap of 20, ev-20 to ev-24 are left out.
  for (int i = 24; i >= 0; --i) index["github"][fmt::format("ev-{:02}", i)] = OrderedJson::object();
  // Indexing creates the provider with no events, while "mcp-files" below has no entry at all.
  // Both are worded the same way.
  index["empty"];
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(fmt::format("ev-{:02}", i));
  // The index is keyed in lower case, so "GitHub" has to be folded to be found, while the message
  // repeats the spelling that was asked for.
  EXPECT_EQ(get_trigger_schema::trigger_miss_message(
                {{"GitHub", "New-Thing"}, {"Empty", "x"}, {"mcp-files", "y"}}, index),
            "trigger(s) not found:\nGitHub/New-Thing: no such event id. `GitHub` event ids: " +
                fmt::format("{}", fmt::join(twenty, ", ")) +
                "\nEmpty/x: `Empty` has no integration triggers. For an `mcp-` provider, use `flows` "
                "`action=test_trigger` with a tool from its `mcp_trigger_tools`.\nmcp-files/y: `mcp-files` has no "
                "integration triggers. For an `mcp-` provider, use `flows` `action=test_trigger` with a tool from "
                "its `mcp_trigger_tools`.");
  EXPECT_EQ(get_trigger_schema::trigger_miss_message({}, index), "trigger(s) not found:\n");
}

// Runs the gated tool against a fake manager whose GetTriggers replies come from `triggers_`.
class TriggerSchemaCall : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
    ASSERT_TRUE(client);
    tool_ = std::make_unique<Gated<GetTriggerSchemaTool>>(
        GetTriggerSchemaTool(*client, {"github", "slack"}), ToolGate());
    // GetTriggers answers by the provider asked, case kept: "Slack" and "slack" differ.
    fake_->on_typed<proto::GetTriggersRequest, proto::Triggers>(
        "GetTriggers", [this](const proto::GetTriggersRequest& r, proto::Triggers& out, FakeState&) {
          // Exact lookup: a test must store triggers under the spelling the tool will send. An
          // unknown provider gets an empty list with status OK, which the tool reports as a miss
          // and not as a failed call.
          auto it = triggers_.find(r.provider());
          if (it != triggers_.end()) *out.mutable_triggers() = {it->second.begin(), it->second.end()};
          return grpc::Status::OK;
        });
  }
  Answer call(const std::string& args) { return runner_.call(*tool_, args); }
  // Decodes the recorded requests in arrival order, so a test can check how many lookups were
  // made, in which order and with which spelling.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    for (const auto& c : fake_->calls_of("GetTriggers")) {
      proto::GetTriggersRequest r;
      EXPECT_TRUE(r.ParseFromString(c.request));
      out.push_back(r.provider());
    }
    return out;
  }

  // The handler reads this map through `this`. Members are destroyed in reverse order, so being
  // declared before `fake_` keeps the map alive until the fake is gone.
  std::map<std::string, std::vector<proto::Trigger>> triggers_;
  testing::ToolRunner runner_;
  std::unique_ptr<FakeWorkspaceManager> fake_;
  std::unique_ptr<Gated<GetTriggerSchemaTool>> tool_;
};

// Builds n references to one provider with distinct names: refs(2) asks for slack e0 and e1. The
// doubled braces are literal braces to fmt, and the comma is skipped for the first entry.
std::string refs(int n) {
  std::string out = R"({"triggers":[)";
  for (int i = 0; i < n; ++i) out += fmt::format(R"({}{{"provider":"slack","name":"e{}"}})", i ? "," : "", i);
  return out + "]}";
}

TEST_F(TriggerSchemaCall, RefusalsSendNothing) {
  struct Case {
    std::string args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"triggers":[]})", "triggers must be a non-empty array"},
           {refs(21), "triggers max is 20 per call; got 21"},
           {R"({"triggers":[{"provider":"slack","name":" "},{"provider":"","name":"x"}]})",
            "each trigger requires non-empty provider and name (catalog event id)"},
           {R"({"triggers":[{"provider":"\u3000","name":"x"}]})",
            "each trigger requires non-empty provider and name (catalog event id)"},
           {R"({})", "failed to parse tool arguments: missing field `triggers`"},
           {R"({"triggers":[{"provider":"slack"}]})", "failed to parse tool arguments: missing field `name`"},
       }) {
    EXPECT_EQ(call(c.args), err(c.error)) << c.args;
  }
  EXPECT_TRUE(fake_->calls().empty());
  // Twenty is the largest count let through. `triggers_` is empty here, so the error comes from
  // the misses, and the shared provider needs a single request.
  ASSERT_TRUE(call(refs(20)).is_error);  // all missed, but twenty are looked up
  EXPECT_EQ(asked(), std::vector<std::string>{"slack"});
}

// The list and each of its entries may come as arrays by position: they read
// as the objects with the same fields.
TEST_F(TriggerSchemaCall, ArrayRecordsReadAsTheObjects) {
  triggers_["slack"] = {trigger("slack", "new-message", "New message", R"({"type":"object"})")};
  testing::expect_arrays_read_as_objects(runner_, *tool_, *fake_, {
      {R"({"triggers":[{"provider":"slack","name":"new-message"}]})", R"([[["slack","new-message"]]])"},
      {R"({"triggers":[{"provider":"slack","name":"nope"},{"provider":"github","name":"x"}]})",
       R"([[{"provider":"slack","name":"nope"},["github","x"]]])"},
      {R"({"triggers":[]})", R"([[]])"},
  });
  // Two calls run per pair, one for each form: slack twice for the first pair, slack then github
  // twice for the second, and nothing for the empty list, which is refused before a request.
  EXPECT_EQ(asked(), (std::vector<std::string>{"slack", "slack", "slack", "github", "slack", "github"}));
}

TEST_F(TriggerSchemaCall, RecordsThatDoNotParse) {
  struct Case {
    std::string args;
    std::string error;  // after "failed to parse tool arguments: "
  };
  // In the array form the outer array is the argument record, the next one the list and the
  // innermost a reference. A record that is too long gives "invalid length", as with three
  // elements for a reference, while one that is too short gives "missing field", as with
  // `["slack"]` or the bare `[]`.
  for (const Case& c : std::vector<Case>{
           {R"([[["slack","new-message","x"]]])", "invalid length 3, expected struct TriggerRefArgs with 2 elements"},
           {R"([[],[]])", "invalid length 2, expected struct GetTriggerSchemaArgs with 1 element"},
           {R"([[["slack"]]])", "missing field `name`"},
           {R"([[["slack",7]]])", "invalid type: integer `7`, expected a string for field `name`"},
           {R"({"triggers":["slack"]})", "invalid type: string, expected struct TriggerRefArgs"},
           {R"({"triggers":{"provider":"slack"}})", "invalid type: map, expected a sequence for field `triggers`"},
           {R"({"triggers":[{"provider":"slack","name":"a","name":"b"}]})", "duplicate field `name`"},
           {R"({"triggers":[],"triggers":[]})", "duplicate field `triggers`"},
           {R"([])", "missing field `triggers`"},
       }) {
    EXPECT_EQ(call(c.args), err("failed to parse tool arguments: " + c.error)) << c.args;
  }
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(TriggerSchemaCall, MatchesCaseFoldedOncePerProvider) {
  // Stored as "Slack" because the tool asks with the first spelling it was given, trimmed; a
  // request for "slack" would find nothing in the fake. The trigger with an empty id must show up
  // neither in the answer nor among the listed ids.
  triggers_["Slack"] = {trigger("slack", "New-Message", "New message", R"({"type":"object","b":1,"a":2})"),
                        trigger("slack", "", "no id"), trigger("slack", "reaction-added", "Reaction")};
  triggers_["ÉQUIPE"] = {trigger("équipe", "évent", "Évent")};
  const Answer a = call(R"({"triggers":[{"provider":" Slack ","name":"new-message"},)"
                        R"({"provider":"SLACK","name":"NEW-MESSAGE"},{"provider":"slack","name":"nope"},)"
                        R"({"provider":"ÉQUIPE","name":"ÉVENT"},{"provider":"équipe","name":"évent"},)"
                        R"({"provider":"github","name":"push"}]})");
  // Six references fold to three providers, asked in order of first appearance. The É pair shows
  // that folding goes beyond ASCII.
  EXPECT_EQ(asked(), (std::vector<std::string>{"Slack", "ÉQUIPE", "github"}));
  // The two spellings of new-message yield one entry, which shows the provider and id as the
  // trigger carries them. The list of known ids in the miss line is lower-cased instead. Two
  // misses do not make the answer an error as long as something was found.
  EXPECT_EQ(a, ok(R"([
  {
    "provider": "slack",
    "name": "New-Message",
    "label": "New message",
    "description": "desc",
    "delivery": "poll",
    "input_schema": {
      "type": "object",
      "b": 1,
      "a": 2
    },
    "output_schema": {}
  },
  {
    "provider": "équipe",
    "name": "évent",
    "label": "Évent",
    "description": "desc",
    "delivery": "poll",
    "input_schema": {},
    "output_schema": {}
  }
]

Not found:
trigger(s) not found:
slack/nope: no such event id. `slack` event ids: new-message, reaction-added
github/push: `github` has no integration triggers. For an `mcp-` provider, use `flows` `action=test_trigger` with a tool from its `mcp_trigger_tools`.)"));
}

// Indented, a schema 100 levels deep with 500 numbers a level would be
// megabytes of blanks: the answer is formatted up to its bound.
TEST_F(TriggerSchemaCall, IndentedAnswerIsBounded) {
  std::string schema;
  // Each level holds 500 sevens and then the next level as its last element, which makes 100,201
  // bytes in compact form. At two blanks a level, the 50,000 numbers would be indented by about
  // 100 blanks on average, some 5 MB in total.
  for (int level = 0; level < 100; ++level) schema += "[" + fmt::format("{}", fmt::join(std::vector<int>(500, 7), ",")) + ",";
  schema += "0" + std::string(100, ']');
  triggers_["slack"] = {trigger("slack", "e", "E", "", schema)};
  const Answer a = call(R"({"triggers":[{"provider":"slack","name":"e"}]})");
  EXPECT_FALSE(a.is_error);
  EXPECT_THAT(a.text, ::testing::StartsWith("[\n  {\n    \"provider\": \"slack\""));
  // The answer has to land between 65,536 and 524,288 bytes: more than a short stub, far less than
  // the fully indented text.
  EXPECT_GT(a.text.size(), 64u << 10);
  EXPECT_LT(a.text.size(), 512u << 10);
}

TEST_F(TriggerSchemaCall, NothingFoundAndFailures) {
  triggers_["slack"] = {trigger("slack", "new-message")};
  EXPECT_EQ(call(R"({"triggers":[{"provider":"slack","name":"nope"}]})"),
            err("trigger(s) not found:\nslack/nope: no such event id. `slack` event ids: new-message"));

  // The second provider fails: the whole call fails although the first matched.
  fake_->fail_call("GetTriggers", 2, grpc::StatusCode::PERMISSION_DENIED, "denied\x01tolvo.paused:x");
  const Answer failed =
      call(R"({"triggers":[{"provider":"slack","name":"new-message"},{"provider":"github","name":"push"}]})");
  // The prefix names the provider whose lookup failed, and the trigger already found for slack is
  // not returned as a partial answer.
  EXPECT_TRUE(failed.is_error && failed.text.starts_with("get_triggers(github): ")) << failed;
  // The status message carries a 0x01 byte, which must not reach the tool's answer on the error
  // path either.
  EXPECT_EQ(failed.text.find('\x01'), std::string::npos) << failed;
}

TEST(TriggerSchemaDefinition, TextsAndSchema) {
  // A null client is enough, since the description and parameters are produced without contacting
  // the manager.
  const GetTriggerSchemaTool tool(nullptr, {"github", "slack"});
  // Pins the length of the text, so an edit to the description has to change this number too.
  EXPECT_EQ(tool.description().size(), 450u);
  // Compares the dumped text, so the order of the members counts as well as their values, and the
  // enum follows the constructor's order.
  EXPECT_EQ(json::dump(tool.parameters()),
            R"({"type":"object","properties":{"triggers":{"type":"array","description":"Triggers to look up (max )"
            R"(20). Each entry is provider + catalog event id from the compact trigger list.","minItems":1,)"
            R"("maxItems":20,"items":{"type":"object","properties":{"provider":{"type":"string","enum":["github",)"
            R"("slack"],"description":"Connected integration provider."},"name":{"type":"string","description":)"
            R"("Catalog event id used as trigger_ref.name (e.g. new-issue)."}},"required":["provider","name"]}}},)"
            R"("required":["triggers"]})");
  // Without providers the enum must still be an empty array, not null or absent.
  EXPECT_EQ(json::dump(GetTriggerSchemaTool(nullptr, {}).parameters()["properties"]["triggers"]["items"]
                           ["properties"]["provider"]["enum"]),
            "[]");
}

}  // namespace
}  // namespace tolvo::agent::tools::workspace
