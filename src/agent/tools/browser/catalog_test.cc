/*
 * Checks the embedded browser catalog from three sides: the parsed tools and their schemas, the
 * raw text, and the other lists that must name the same actions. The names written out below are
 * the common reference. The order-sensitive test compares them with the catalog's tools one by
 * one, and the last test compares them as sets with both allowlists and the action table. Adding
 * or renaming an action therefore means changing all of these together.
 */
#include "src/agent/tools/mcp/catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "src/agent/tools/browser/browser_actions.h"

namespace tolvo::agent::tools::mcp::catalog {
namespace {

using json::OrderedJson;

// The names the MCP client's listing keeps, as the MCP client documents them
// (in the order given there, which is the file's).
const std::vector<std::string> kListingNames = {
    "list_tabs",     "navigate", "switch_tab",     "close_tabs", "go_back_or_forward", "screenshot",  "get_web_content",
    "read_page",     "click_element", "hover",     "wait",       "fill_or_select",     "keyboard",    "scroll",
    "find_on_page",  "handle_dialog", "drag_and_drop", "file_upload", "evaluate",      "network_requests",
    "console_messages"};

// OrderedJson iterates in insertion order, so the result also shows the order in which the text
// lists its members.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(BrowserCatalog, ExactNamesOnly) {
  const auto& names = allowlist::get();
  EXPECT_EQ(names.size(), 21u);
  for (const char* name : {"navigate", "console_messages", "file_upload"}) EXPECT_TRUE(names.contains(name)) << name;
  // Lookup neither folds case nor trims: "navigate " with its trailing space is refused, as is the
  // empty name.
  for (const char* name : {"Navigate", "computer_click", "navigate ", ""}) EXPECT_FALSE(names.contains(name)) << name;
}

TEST(BrowserCatalog, ToolsInFileOrderWithClosedParameters) {
  EXPECT_EQ(catalog_version(), "6");
  std::vector<mcp::McpToolInfo> tools = catalog_tools();
  std::vector<std::string> names;
  for (const mcp::McpToolInfo& tool : tools) {
    names.push_back(tool.name);
    EXPECT_FALSE(tool.description.empty()) << tool.name;
    EXPECT_FALSE(tool.output_schema) << tool.name;
    const OrderedJson& p = tool.input_schema;
    ASSERT_TRUE(p.is_object()) << tool.name;
    std::vector<std::string> keys = keys_of(p);
    std::vector<std::string> want = {"type", "properties", "additionalProperties"};
    // `required` is optional, but when present it must stand third, between `properties` and
    // `additionalProperties`.
    if (p.contains("required")) want.insert(want.begin() + 2, "required");
    EXPECT_EQ(keys, want) << tool.name;
    EXPECT_EQ(p["type"], "object") << tool.name;
    EXPECT_TRUE(p["properties"].is_object()) << tool.name;
    EXPECT_EQ(p["additionalProperties"], false) << tool.name;
    // A required name that is missing from `properties` could never be supplied, because the
    // schema admits no additional properties.
    if (p.contains("required")) {
      for (const OrderedJson& r : p["required"]) EXPECT_TRUE(p["properties"].contains(r.get<std::string>())) << tool.name;
    }
  }
  EXPECT_EQ(names, kListingNames);
}

TEST(BrowserCatalog, RequiredParameters) {
  const std::map<std::string, std::vector<std::string>> want = {
      {"switch_tab", {"tabId"}},      {"close_tabs", {"tabIds"}}, {"go_back_or_forward", {"direction"}},
      {"fill_or_select", {"value"}},  {"keyboard", {"keys"}},     {"file_upload", {"paths"}},
      {"evaluate", {"expression"}},
  };
  std::map<std::string, std::vector<std::string>> got;
  for (const mcp::McpToolInfo& tool : catalog_tools()) {
    // Tools without `required` add no entry, so the equality below also proves that no tool
    // outside `want` demands a parameter.
    if (!tool.input_schema.contains("required")) continue;
    got[tool.name] = tool.input_schema["required"].get<std::vector<std::string>>();
  }
  EXPECT_EQ(got, want);
}

TEST(BrowserCatalog, FileIsPrettyPrintedAndEndsInNewline) {
  std::string_view text = embedded_text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 20), "{\n  \"version\": \"6\",\n");
  OrderedJson doc = OrderedJson::parse(text);
  // Parsing and dumping again must give the same bytes, so a hand edit with other spacing or
  // escaped characters fails here.
  EXPECT_EQ(doc.dump(2) + "\n", text) << "two-space indentation, members in their order, UTF-8 unescaped";
  for (const OrderedJson& tool : doc["tools"]) {
    EXPECT_EQ(keys_of(tool), (std::vector<std::string>{"name", "description", "parameters"}));
  }
}

TEST(BrowserCatalog, AllowlistsAgree) {
  // Only membership is compared here; the order is covered by the test of the tools in file order.
  NameSet listing(kListingNames.begin(), kListingNames.end());
  EXPECT_EQ(browser_tool_allowlist(), listing);
  EXPECT_EQ(allowlist::get(), listing);
  NameSet table;
  for (const browser::browser_actions::BrowserAction& a : browser::browser_actions::table()) {
    table.insert(std::string(a.name));
    EXPECT_EQ(a.host_tool, a.name);
    // Exactly one action, `screenshot`, may be marked as needing images.
    EXPECT_EQ(a.needs_images, a.name == "screenshot") << a.name;
  }
  EXPECT_EQ(table, listing);
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp::catalog
