// The embedded desktop action catalog, the action traits and signatures.
#include "src/agent/tools/mcp/computer_catalog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/agent/tool_media/vision_tools.h"
#include "src/agent/tools/mcp/computer_actions.h"

namespace tolvo::agent::tools::mcp {
namespace {

using json::OrderedJson;

// Pins the embedded file by byte size, version, tool count, first and last names and one
// description, so a change to the JSON has to be matched here.
TEST(ComputerCatalog, EmbeddedFileParsesToTheAllowlist) {
  EXPECT_EQ(computer_catalog::embedded_text().size(), 5652u);
  EXPECT_TRUE(computer_catalog::embedded_text().ends_with("}\n"));
  const computer_catalog::CatalogFile& file = computer_catalog::load();
  EXPECT_EQ(computer_catalog::catalog_version(), "8");
  EXPECT_EQ(file.prefix, "computer_");
  // ASSERT rather than EXPECT, because the next line dereferences the note; the tool count below
  // guards the indexing in the same way.
  ASSERT_TRUE(file.note.has_value());
  EXPECT_TRUE(file.note->starts_with("Agent allowlist for Computer Use (Cua MCP)."));
  ASSERT_EQ(file.tools.size(), 32u);
  EXPECT_EQ(file.tools.front().name, "list_apps");
  // This entry has quotes and an en dash in its text, so it also shows that escapes and non-ASCII
  // characters come through parsing intact.
  EXPECT_EQ(file.tools[11].description,
            "Scroll the target window / element. Prefer by:\"page\" for large jumps; by:\"line\" only for fine "
            "nudges. amount 1\u201350.");
  EXPECT_EQ(file.tools.back().name, "set_agent_cursor_enabled");
  // The set is as large as the 32-entry list, so no tool name occurs twice.
  EXPECT_EQ(computer_catalog::allowlist().size(), 32u);
  EXPECT_EQ(computer_catalog::bare_allowlist(), computer_catalog::allowlist());
}

// Separates the two outcomes of stripping: the bare prefix "computer_" leaves an empty name, while
// "computer", lacking the underscore, gives none.
TEST(ComputerCatalog, PrefixAndAllowlistTests) {
  EXPECT_EQ(computer_catalog::with_prefix("click"), "computer_click");
  EXPECT_EQ(computer_catalog::strip_prefix("computer_"), "");
  EXPECT_EQ(computer_catalog::strip_prefix("computer_zoom"), "zoom");
  EXPECT_EQ(computer_catalog::strip_prefix("computer"), std::nullopt);
  EXPECT_EQ(computer_catalog::strip_prefix("zoom"), std::nullopt);
  struct Case {
    const char* name;
    bool allowed;
  };
  // Bare and prefixed spellings are both allowed. The refused rows cover letter case, a leading
  // space, a doubled prefix, nothing after the prefix, and names the catalog does not list.
  const Case cases[] = {
      {"click", true},           {"computer_click", true},           {"Click", false},
      {" click", false},         {"computer_computer_click", false}, {"computer_", false},
      {"", false},               {"type_text_chars", false},         {"wait", true},
      {"computer_wait", true},   {"browser_prepare", false},         {"screenshot", false},
  };
  for (const Case& c : cases) EXPECT_EQ(computer_catalog::is_allowed(c.name), c.allowed) << c.name;
}

// Unlike is_allowed, which refuses " click", the action traits trim, so " scroll " counts as
// mutating. They strip no prefix, though: "computer_click" has neither trait, while the vision
// test accepts "computer_zoom" as well as "zoom".
TEST(ComputerActions, NameSetsTrimAndCompareExactly) {
  struct Case {
    const char* name;
    bool mutating, session, vision;
  };
  const Case cases[] = {
      {"click", true, false, false},          {" scroll ", true, false, false},
      {"launch_app", false, false, false},    {"bring_to_front", false, false, false},
      {"computer_click", false, false, false}, {"browser_click", true, true, false},
      {"get_browser_state", false, true, false}, {"set_agent_cursor_enabled", false, true, false},
      {"invoke_menu", true, false, false},    {"zoom", false, false, true},
      {"computer_zoom", false, false, true},  {"screenshot", false, false, true},
      {"get_window_state", false, false, false}, {"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(computer_actions::is_mutating_action(c.name), c.mutating) << c.name;
    EXPECT_EQ(computer_actions::needs_auto_session(c.name), c.session) << c.name;
    EXPECT_EQ(tool_media::vision_tools::is_vision_required_tool(c.name), c.vision) << c.name;
  }
}

TEST(ComputerActions, ArgumentSignatures) {
  // Zero-padded numbers make byte order equal numeric order; without the padding "k10" would sort
  // before "k2" and the expected strings would differ.
  auto schema_with = [](int n) {
    OrderedJson props = OrderedJson::object();
    for (int i = 0; i < n; ++i) props[fmt::format("k{:02}", i)] = OrderedJson::object();
    return OrderedJson{{"type", "object"}, {"properties", props}};
  };
  struct Case {
    OrderedJson schema;
    std::optional<std::string> want;
  };
  // In the first row `session` is hidden, the two required keys lead, and the rest follow by name.
  // In the second, `a` has too few enum values, `b` too many and `c` a non-string, so only `d`
  // gets a suffix; "z" is no property and 5 no string, so all four keys stay optional. An object
  // without visible keys gives "", a missing or mistyped `properties` gives none, and the last two
  // rows sit on either side of the 14-key cap.
  const Case cases[] = {
      {OrderedJson::parse(R"({"properties":{"pid":{},"window_id":{},"element_token":{},
          "by":{"enum":["line","page"]},"amount":{},"session":{}},"required":["pid","window_id"]})"),
       "pid, window_id, amount?, by?=line|page, element_token?"},
      {OrderedJson::parse(R"({"properties":{"a":{"enum":["x"]},"b":{"enum":["1","2","3","4","5","6"]},
          "c":{"enum":["x",1]},"d":{"enum":["1","2","3","4","5"]}},"required":["z", 5]})"),
       "a?, b?, c?, d?=1|2|3|4|5"},
      {OrderedJson::parse(R"({"properties":{"session":{},"capture_mode":{}}})"), ""},
      {OrderedJson::parse(R"({"properties":{}})"), ""},
      {OrderedJson::parse(R"({"type":"object"})"), std::nullopt},
      {OrderedJson::parse(R"({"properties":[]})"), std::nullopt},
      {OrderedJson::parse("[]"), std::nullopt},
      {schema_with(14), "k00?, k01?, k02?, k03?, k04?, k05?, k06?, k07?, k08?, k09?, k10?, k11?, k12?, k13?"},
      {schema_with(15), "k00?, k01?, k02?, k03?, k04?, k05?, k06?, k07?, k08?, k09?, k10?, k11?, k12?, k13?, \u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(computer_actions::arg_signature(c.schema), c.want) << c.schema.dump();
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp
