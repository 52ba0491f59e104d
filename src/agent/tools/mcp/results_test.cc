/*
 * Pins down how the two readers treat odd input: which listed tools survive and with what schemas,
 * and when a call result falls back to its own JSON.
 */
#include <gtest/gtest.h>

#include "src/agent/tools/mcp/results.h"

namespace tolvo::agent::tools::mcp::results {
namespace {

using json::OrderedJson;

TEST(ParseToolsList, TakesNamedObjectsWithTheirSchemasAsSent) {
  const OrderedJson entries = OrderedJson::parse(R"([
    {"name": "a", "description": "d", "inputSchema": {"z": 1, "a": 2}, "outputSchema": null},
    {"name": "", "description": 5, "inputSchema": null},
    {"name": "b"},
    {"name": 1}, "c", {"description": "no name"}
  ])");
  // The reader takes a mutable span and moves schemas out, so it gets a copy of the const array.
  std::vector<OrderedJson> list(entries.begin(), entries.end());
  const std::vector<McpToolInfo> tools = parse_tools_list(list);
  // Kept are "a", the empty name and "b"; the numeric name, the bare string and the nameless
  // object are dropped.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].description, "d");
  EXPECT_EQ(json::dump(tools[0].input_schema), R"({"z":1,"a":2})");
  ASSERT_TRUE(tools[0].output_schema);
  // A null outputSchema counts as present, unlike the absent one of "b" below.
  EXPECT_TRUE(tools[0].output_schema->is_null());
  EXPECT_EQ(tools[1].name, "");
  EXPECT_EQ(tools[1].description, "");
  EXPECT_TRUE(tools[1].input_schema.is_null());
  EXPECT_EQ(json::dump(tools[2].input_schema), R"({"type":"object","properties":{}})");
  EXPECT_FALSE(tools[2].output_schema);
}

TEST(ParseToolCallResult, ContentTextElseTheWholeResult) {
  // The third and fourth cases fall back to the whole result: an empty array gives no text, and an
  // object is not an array.
  const struct {
    const char* result;
    const char* text;
    bool is_error;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"Echo: hi"}]})", "Echo: hi", false},
      {R"({"content":[{"type":"text","text":"bad"}],"isError":true})", "bad", true},
      {R"({"content":[],"isError":"true","z":1})", R"({"content":[],"isError":"true","z":1})", false},
      {R"({"content":{"text":"x"},"isError":null})", R"({"content":{"text":"x"},"isError":null})", false},
      {R"([1,2])", "[1,2]", false},
  };
  for (const auto& c : cases) {
    const auto [text, is_error] = parse_tool_call_result(OrderedJson::parse(c.result));
    EXPECT_EQ(text, c.text) << c.result;
    EXPECT_EQ(is_error, c.is_error) << c.result;
  }
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp::results
