/*
 * Pins the catalog functions to exact results, including the full wording of messages and the
 * byte-for-byte schema. Small builders create connections and actions with only the fields a case
 * needs, and the tests pass them straight to the functions without a server or any shared fixture.
 * Most inputs are chosen to sit on an edge: blank or padded names, duplicates, lists at or one
 * over the display limit, and nesting at or one past the depth bound. A change to any wording the
 * model sees must be matched by a change here.
 */
#include "src/agent/tools/integrations/actions.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvo::agent::tools::integrations::actions {
namespace {

using json::OrderedJson;

// Values are stored untrimmed, so tests can pass padded or blank text and see how the code under
// test handles it.
proto::Connection connection(std::string provider, std::string id, std::string label = "",
                             std::vector<std::string> disabled = {}) {
  proto::Connection c;
  c.set_provider(std::move(provider));
  c.set_connection_id(std::move(id));
  c.set_label(std::move(label));
  for (std::string& d : disabled) c.add_disabled_action_i_ds(std::move(d));
  return c;
}

// The schema and id default to empty, which is also the state of an action that carries neither.
proto::Action action(std::string provider, std::string name, std::string input_schema = "", std::string id = "") {
  proto::Action a;
  a.set_provider(std::move(provider));
  a.set_name(std::move(name));
  a.set_input_schema(std::move(input_schema));
  a.set_id(std::move(id));
  return a;
}

// Renders each action as `name#id`, or just the name when there is no id, so that the order of
// equally named actions is visible. An action with an id but no name shows as `#a4`.
std::vector<std::string> names(const std::vector<proto::Action>& list) {
  std::vector<std::string> out;
  for (const proto::Action& a : list) out.push_back(a.name() + (a.id().empty() ? "" : "#" + a.id()));
  return out;
}

// Two-digit padding makes byte order agree with numeric order, for up to 100 names; without it
// `a10` would sort before `a2`.
std::vector<proto::Action> numbered(const std::string& provider, int n) {
  std::vector<proto::Action> out;
  for (int i = 0; i < n; ++i) out.push_back(action(provider, fmt::format("a{:02}", i)));
  return out;
}

TEST(ActionCatalog, AggregateSortsKeepsDuplicatesAndDropsDisabledForTheWholeProvider) {
  // Only c1 disables a2, and with padding around the id, yet a2 must vanish for slack as a whole.
  // The third connection has a blank provider, so its disabled id applies to nothing.
  const Connections conns = {connection("slack", "c1", "", {" a2 "}), connection("slack", "c2"),
                             connection(" ", "c3", "", {"x"})};
  const ActionCatalog catalog = aggregate_actions(
      conns, {{"slack", {action("slack", "post", "", "a1"), action("slack", "list", "", "a2"),
                         action("slack", "post", "", "a3"), action("slack", "", "", "a4")}},
              {"gmail", {}},
              {"  ", {action("x", "y")}}});
  // The blank key is dropped, while gmail stays with an empty list: that leaves two entries.
  EXPECT_THAT(catalog, ::testing::SizeIs(2));
  // The empty name sorts first, and the two `post` actions keep their fetched order, a1 before a3.
  EXPECT_THAT(names(catalog.at("slack")), ::testing::ElementsAre("#a4", "post#a1", "post#a3"));
  EXPECT_TRUE(catalog.at("gmail").empty());
}

TEST(ActionCatalog, McpToolsBecomeActionsWithCompactSchemas) {
  tools::mcp::McpToolInfo t{"notes", "Take notes", OrderedJson::parse(R"({"type": "object", "properties": {}})"),
                            OrderedJson::parse(R"({"type":  "string"})")};
  OrderedJson deep = OrderedJson::array();
  // One starting array plus 200 wraps gives 201 levels, well past the bound of 128. Calling
  // array() explicitly makes each pass add exactly one level.
  for (int i = 0; i < 200; ++i) deep = OrderedJson::array({std::move(deep)});
  tools::mcp::McpToolInfo too_deep{"deep", "", deep, std::nullopt};
  const std::vector<proto::Action> out = mcp_tool_actions("mcp_x", {t, too_deep});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].provider(), "mcp_x");
  EXPECT_EQ(out[0].id(), "");
  // Whitespace is gone but the keys keep their source order, `type` before `properties`.
  EXPECT_EQ(out[0].input_schema(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(out[0].output_schema(), R"({"type":"string"})");
  // The tool that is too deep still yields an action; only its schema is empty.
  EXPECT_EQ(out[1].input_schema(), "");
  EXPECT_EQ(out[1].output_schema(), "");
}

TEST(ActionCatalog, ConnectionCheckMessages) {
  // Padded and plain `slack` merge into one entry with c1 and c2. The id c9 belongs to two
  // providers on purpose, and gmail's blank id leaves it out of the index.
  const ConnectionIndex index = connections_by_provider(
      {connection("slack", "c2"), connection(" slack ", " c1 "), connection("asana", "c9"), connection("zoom", "c9"),
       connection("gmail", " ")});
  const std::string list = "asana c9\nslack c1, c2\nzoom c9";
  struct Case {
    std::string provider, id;
    std::optional<std::string> message;
  };
  // The cases follow the order of the checks: an exact pair after trimming, a prefixed provider,
  // an id held elsewhere, an unknown id. For gmail with c9 both asana and zoom qualify, and asana
  // is named because it comes first in the map.
  for (const Case& c : std::vector<Case>{
           {" slack ", " c1 ", std::nullopt},
           {"__internal_slack", "c2",
            "provider `__internal_slack` is a skill name, not a provider. Use provider `slack` (connection_id `c2` is "
            "correct). Valid connections:\n" + list},
           {"gmail", "c9",
            "connection_id `c9` belongs to provider `asana`, not `gmail`. The connection_id is valid — change "
            "`provider` to `asana`, or pick a connection_id from the `gmail` line. Valid connections:\n" + list},
           {"slack", "c7",
            "Unknown connection_id `c7` for provider `slack`. Copy connection_id character-for-character from the "
            "Connections list. Valid connections:\n" + list},
       }) {
    EXPECT_EQ(validate_run_tool_connection(c.provider, c.id, index), c.message) << c.provider << " " << c.id;
  }
  // With an empty index the list in the message reads `(none)` instead of being blank.
  EXPECT_EQ(validate_run_tool_connection("slack", "c1", {}),
            "Unknown connection_id `c1` for provider `slack`. Copy connection_id character-for-character from the "
            "Connections list. Valid connections:\n(none)");
}

TEST(ActionCatalog, NullRules) {
  struct Case {
    const char* schema;
    bool allows;
  };
  // The false cases mark the limits of the rule: `nullable` must be a boolean, allOf, enum and
  // const are not read even when they mention null, and a schema that is not an object admits
  // nothing.
  for (const Case& c : std::vector<Case>{
           {R"({"nullable": true})", true},
           {R"({"nullable": "true"})", false},
           {R"({"type": "null"})", true},
           {R"({"type": ["string", "null"]})", true},
           {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})", true},
           {R"({"oneOf": [{"oneOf": [{"nullable": true}]}]})", true},
           {R"({"allOf": [{"type": "null"}]})", false},
           {R"({"enum": [null]})", false},
           {R"({"const": null})", false},
           {R"(true)", false},
       }) {
    EXPECT_EQ(allows_null(OrderedJson::parse(c.schema)), c.allows) << c.schema;
  }
  // A union nested beyond the schema bound admits nothing instead of recursing on.
  OrderedJson deep = {{"type", "null"}};
  // The null type ends up at depth 301, while the walk gives up at 129, so it is never reached.
  for (int i = 0; i < 300; ++i) deep = {{"anyOf", OrderedJson::array({std::move(deep)})}};
  EXPECT_FALSE(allows_null(deep));
}

TEST(ActionCatalog, MissingRequiredInputs) {
  // `to` is listed twice and 7 is not a string, so `to` can be reported twice and 7 never. The
  // properties n and s have empty schemas, which do not admit null.
  const proto::Action a = action(
      "p", "n",
      R"({"type":"object","required":["to","body","cc","to",7,"flag","n","s"],"properties":{
          "to":{"type":"string"},"body":{"type":["string","null"]},"cc":{"anyOf":[{"type":"null"}]},
          "flag":{"type":"boolean"},"n":{},"s":{}}})");
  struct Case {
    const char* input;
    std::vector<std::string> missing;
  };
  // false, 0 and an empty string count as supplied. In the first case body and cc are null and
  // still pass, one through its type list and the other through anyOf; in the second, `to` is null
  // without permission and is reported twice. An array or a string as input lacks all seven string
  // keys.
  for (const Case& c : std::vector<Case>{
           {R"({"to":"a","body":null,"cc":null,"flag":false,"n":0,"s":""})", {}},
           {R"({"to":null,"body":"x","cc":1,"flag":false,"n":0,"s":""})", {"to", "to"}},
           {R"({"flag":false,"n":0,"s":""})", {"to", "body", "cc", "to"}},
           {R"([1,2])", {"to", "body", "cc", "to", "flag", "n", "s"}},
           {R"("text")", {"to", "body", "cc", "to", "flag", "n", "s"}},
       }) {
    EXPECT_EQ(missing_required_inputs(a, OrderedJson::parse(c.input)), c.missing) << c.input;
  }
  // Empty bytes, invalid JSON, a schema that is not an object, and a `required` that is not an
  // array each report nothing, even though the input is empty.
  for (const char* schema : {"", "not json", "[]", R"({"required":"to"})"}) {
    EXPECT_TRUE(missing_required_inputs(action("p", "n", schema), OrderedJson::object()).empty()) << schema;
  }
}

TEST(ActionCatalog, DescriptionGolden) {
  ActionCatalog catalog;
  catalog["slack"] = {action("slack", "list-channels"), action("slack", "post-message"), action("slack", "post-message")};
  catalog["gmail"] = {};  // GetActions failed
  // The sizes sit around the limits: 21 is one over the integration limit of 20, asana's 20 is
  // exactly at it, and 60 exceeds the MCP limit of 50.
  catalog["linear"] = numbered("linear", 21);
  catalog["asana"] = numbered("asana", 20);
  catalog["mcp_notes"] = numbered("mcp_notes", 60);
  const Connections conns = {connection("slack", "c2"), connection("slack", "c1", " Team "),
                             connection("gmail", "g1", "  "), connection("linear", "l1"), connection("asana", "s1")};
  const std::string d = build_run_tool_description(conns, catalog);
  // Searching for a preceding line break matches the head only at the start of a line. The last
  // line has no closing break, so a failed search for its end means the rest of the text.
  auto line_of = [&](const std::string& head) {
    size_t at = d.find("\n" + head);
    EXPECT_NE(at, std::string::npos) << head;
    size_t end = d.find('\n', at + 1);
    return d.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  };
  EXPECT_TRUE(d.starts_with("Run one action of a connected integration or MCP server (`mcp_<server>`).\n"));
  EXPECT_NE(d.find("bare name that starts the line.\n\nConnected:\nasana"), std::string::npos);
  // Ids come out sorted although c2 was given first, the padded label is trimmed, and the repeated
  // action name is kept.
  EXPECT_EQ(line_of("slack"), "slack — connections: c1 (Team), c2 — actions: list-channels, post-message, post-message");
  // A label of spaces counts as no label, so no parentheses follow g1.
  EXPECT_EQ(line_of("gmail"), "gmail — connections: g1 — actions: none listed");
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(fmt::format("a{:02}", i));
  EXPECT_EQ(line_of("asana"), fmt::format("asana — connections: s1 — actions: {}", fmt::join(twenty, ", ")));
  EXPECT_EQ(line_of("linear"),
            fmt::format("linear — connections: l1 — actions: {}, … (21 total; find the rest with `tool_search` "
                        "`query` + `provider`)",
                        fmt::join(twenty, ", ")));
  const std::string mcp = line_of("mcp_notes");
  EXPECT_TRUE(mcp.starts_with("mcp_notes — actions: a00, ")) << mcp;
  // Names start at a00, so a49 is the fiftieth and last one shown.
  EXPECT_TRUE(mcp.ends_with("a49, … (60 total; find the rest with `tool_search` `query` + `provider`)")) << mcp;
  EXPECT_TRUE(d.ends_with("post-message, post-message")) << "no line break after the last line";

  const OrderedJson schema = build_run_tool_schema(conns, catalog);
  // Ids of all providers appear in one sorted list. mcp_notes adds a provider below but no id
  // here.
  EXPECT_EQ(schema["properties"]["connection_id"]["enum"], OrderedJson::parse(R"(["c1","c2","g1","l1","s1"])"));
  EXPECT_EQ(schema["properties"]["provider"]["enum"],
            OrderedJson::parse(R"(["asana","gmail","linear","mcp_notes","slack"])"));
}

TEST(ActionCatalog, NothingConnected) {
  const std::string d = build_run_tool_description({}, {});
  EXPECT_TRUE(d.ends_with("bare name that starts the line.\n\nConnected:\n(none)")) << d;
  // 471 is the intro's length in bytes, including its two closing line breaks; each of its two
  // dashes takes three bytes in UTF-8.
  EXPECT_EQ(d.size(), 471u + std::string_view("Connected:\n(none)").size());
  // Comparing the dumped text also pins the key order and shows that neither `connection_id` nor
  // `provider` gets an enum when nothing is connected.
  EXPECT_EQ(json::dump(build_run_tool_schema({}, {})),
            R"({"type":"object","properties":{"connection_id":{"type":"string","description":"Integrations only: a )"
            R"(connection ID from the provider's line in this tool description (not provider-prefixed). Omit for )"
            R"(`mcp_` providers. If the user tagged <<connection:PROVIDER:CONNECTION_ID>>, use CONNECTION_ID here )"
            R"(and PROVIDER in `provider`."},"provider":{"type":"string","description":"Provider name as it starts )"
            R"(its line in this tool description, e.g. `google-drive` or `mcp_github`. If the user tagged )"
            R"(<<connection:PROVIDER:CONNECTION_ID>>, use PROVIDER here."},"name":{"type":"string","description":)"
            R"("Action name, exactly as listed for the provider."},"input":{"type":"object","description":"Action )"
            R"(input object, per the action's Input fields from `tool_search`.","additionalProperties":true},)"
            R"("needs_approval":{"type":"boolean","description":"Whether a person should approve this call before )"
            R"(it runs. true for anything that sends, publishes, deletes, pays, shares outside the workspace, )"
            R"(changes access, or that the user did not clearly ask for. false for reads and for changes the user )"
            R"(asked for. Only takes effect when the project's tool approvals are set to Auto."}},"required":)"
            R"(["provider","name","input","needs_approval"],"additionalProperties":false})");
}

TEST(ActionCatalog, SchemaParseBoundsNesting) {
  // Builds a valid array with exactly `depth` levels, so 128 is the last accepted and 129 the
  // first refused. The input with 100000 levels checks that a huge depth is refused without
  // exhausting the stack.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_schema(nested(128)));
  EXPECT_FALSE(parse_schema(nested(129)));
  EXPECT_FALSE(parse_schema(nested(100000)));
  EXPECT_FALSE(parse_schema(""));
  // This one is within the depth bound and fails as broken JSON, which takes the other catch
  // clause.
  EXPECT_FALSE(parse_schema("{"));
}

}  // namespace
}  // namespace tolvo::agent::tools::integrations::actions
