/*
 * Checks the rendered Markdown as exact text, mostly through tables of schema and expected output.
 * Small helpers run each write function on an empty string, so a comparison covers everything the
 * function appended. Separate tests build large or deeply nested schemas in loops to reach the
 * depth limit, the length limit and the parser's refusal.
 */
#include "src/agent/tools/integrations/schema_render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvo::agent::tools::integrations::schema_render {
namespace {

std::string input(std::string_view schema) {
  std::string out;
  write_skill_input_section(out, schema);
  return out;
}

// Fixes the limits at depth 6 and 6000 characters; the nesting and length tests below are built
// around these two numbers.
std::string returns(std::string_view schema, std::string_view name = "get-item") {
  std::string out;
  write_skill_returns_section(out, name, schema, 6, 6000);
  return out;
}

// Builds the expected fence around a type, so table rows state only the type text. The default
// stem matches the default name above, "get-item".
std::string block(std::string_view type, std::string_view stem = "GetItem") {
  return "**Returns:**\n\n```ts\ntype " + std::string(stem) + "Output = " + std::string(type) + ";\n```\n\n";
}

TEST(SchemaRender, InputSection) {
  struct Case {
    std::string schema, out;
  };
  // The large row mixes the edge cases: a property that is just true, a union with a member that
  // is not an object, and a list of types. "Zed" leads the output because capitals sort before
  // small letters.
  for (const Case& c : std::vector<Case>{
           {"", "\n**Input:** none\n\n"},
           {"not json", "\n**Input:** none\n\n"},
           {"[]", "\n**Input:** none\n\n"},
           {R"({"type":"object"})", "\n**Input:** none\n\n"},
           {R"({"properties":{}})", "\n**Input:** none\n\n"},
           {R"({"required":["text","Zed"],"properties":{"text":{"type":"string","description":"  Body  "},)"
            R"("Zed":true,"n":{"type":"integer"},"tags":{"type":"array","items":{"enum":["a",1,null]}},)"
            R"("either":{"type":["string","null"]},"u":{"oneOf":[{"type":"string"},7,{"type":"string"}]},)"
            R"("w":{"anyOf":[1]},"arr":{"type":"array"}}})",
            "\n**Input:**\n\n- `Zed` any\n- `arr?` array\n- `either?` any\n- `n?` number\n"
            "- `tags?` array of enum: a,1,null\n- `text` string - Body\n- `u?` string | string\n- `w?` any\n\n"},
       }) {
    EXPECT_EQ(input(c.schema), c.out) << c.schema;
  }
}

TEST(SchemaRender, ReturnsSection) {
  // The row with twelve enum values must list them all, while thirteen must list the first twelve
  // and then "string".
  std::string twelve, thirteen, twelve_ts;
  for (int i = 0; i < 13; ++i) {
    std::string m = "\"v" + std::to_string(i) + "\"";
    (i < 12 ? twelve : thirteen) += (i ? "," : "") + m;
    if (i < 12) twelve_ts += (i ? " | " : "") + m;
  }
  // The loop put only the last element, with its leading comma, into this string; joining the two
  // gives all 13 values.
  thirteen = twelve + thirteen;
  // The two lengths sit on either side of the comment limit: 80 characters are kept whole, 81 are
  // cut to 77 and dots.
  const std::string desc80(80, 'd'), desc81(81, 'd');
  struct Case {
    std::string schema, out;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"{}", ""},
           {"[1]", ""},
           {R"({"type":"null"})", "**Returns:** none\n\n"},
           {R"({"type":["string","null"]})", block("string")},
           {R"({"type":["null"]})", "**Returns:** none\n\n"},
           {R"({"enum":[)" + twelve + "]}", block(twelve_ts)},
           {R"({"enum":[)" + thirteen + "]}", block(twelve_ts + " | string")},
           {R"({"type":"array","items":{"anyOf":[{"type":"string"},{"type":"number"}]}})",
            block("(string | number)[]")},
           {R"({"type":"array","items":{"type":"integer"}})", block("number[]")},
           {R"({"anyOf":[{"type":"object","properties":{"a":{}}},{"properties":{"a":{}}}]})",
            block("{\n  a?: unknown;\n}")},
           {R"({"type":"object","required":["id"],"properties":{"id":{"type":"string","description":")" + desc80 +
                R"("},"b":{"type":"object","description":")" + desc81 + R"("}}})",
            block("{\n  b?: Record<string, unknown>;  // " + std::string(77, 'd') + "...\n  id: string;  // " +
                  desc80 + "\n}")},
           {R"({"additionalProperties":false})", block("{}")},
           {R"({"additionalProperties":{"type":"boolean"}})", block("Record<string, boolean>")},
           {R"({"type":"widget"})", block("unknown")},
       }) {
    EXPECT_EQ(returns(c.schema), c.out) << c.schema;
  }
}

TEST(SchemaRender, ObjectsBeyondTheDepthLimitCollapse) {
  std::string schema = R"({"type":"string"})";
  // Each pass wraps the schema in one more object, giving seven. The outermost renders at depth 0,
  // so the seventh is at depth 6 and collapses. Its placeholder follows the field written at depth
  // 5, hence the indent of 2 * 6 = 12 spaces searched for below.
  for (int i = 0; i < 7; ++i) schema = R"({"type":"object","required":["x"],"properties":{"x":)" + schema + "}}";
  const std::string out = returns(schema);
  EXPECT_NE(out.find("            x: { /* nested; deeper fields omitted */ };\n"), std::string::npos) << out;
  // The innermost type lies inside the collapsed object, so its name must not show up.
  EXPECT_EQ(out.find("string"), std::string::npos) << out;
}

TEST(SchemaRender, LengthLimitCountsCharacters) {
  // An enum of one string renders as that string in quotes: two more characters.
  auto of_chars = [](size_t chars, std::string_view unit) {
    // Needs chars to be at least 2, since the unsigned subtraction would wrap around below that.
    std::string s;
    for (size_t i = 0; i < chars - 2; ++i) s += unit;
    return R"({"enum":[")" + s + R"("]})";
  };
  const std::string ascii6000 = returns(of_chars(6000, "x"));
  EXPECT_EQ(ascii6000.find("truncated"), std::string::npos);
  const std::string ascii6001 = returns(of_chars(6001, "x"));
  // The rendered enum is 5999 letters and two quotes, 6001 characters. The cut keeps the opening
  // quote and all the letters and drops just the closing quote.
  EXPECT_NE(ascii6001.find("\"" + std::string(5999, 'x') + "\n// … truncated;\n```"), std::string::npos);
  const std::string wide = returns(of_chars(6000, "\xC3\xA9"));
  EXPECT_EQ(wide.find("truncated"), std::string::npos) << "6000 characters of 12,000 bytes stay whole";
  const std::string wide_cut = returns(of_chars(6001, "\xC3\xA9"));
  // A whole two-byte character must stand right before the marker, which shows that the cut did
  // not fall between its bytes.
  EXPECT_NE(wide_cut.find("\xC3\xA9\n// … truncated;"), std::string::npos);
}

TEST(SchemaRender, DeepNestingIsRefusedNotRecursed) {
  // The parser is expected to reject this nesting, so the input section falls back to "none" and
  // the returns section appends nothing.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_schema = R"({"type":"object","properties":{"a":)" + deep + "}}";
  EXPECT_EQ(input(deep_schema), "\n**Input:** none\n\n");
  EXPECT_EQ(returns(deep_schema), "");
  std::string arrays;
  // Here the depth comes from the schema itself, through array items, rather than from a stray
  // value inside a property.
  for (int i = 0; i < 100000; ++i) arrays += R"({"type":"array","items":)";
  arrays += R"({"type":"string"})" + std::string(100000, '}');
  EXPECT_EQ(returns(arrays), "");
}

TEST(SchemaRender, TypeNames) {
  struct Case {
    std::string name, stem;
  };
  for (const Case& c : std::vector<Case>{{"post-message", "PostMessage"},
                                         {"GMAIL_SEND_email", "GMAILSENDEmail"},
                                         {"__ - _", ""},
                                         {"2fa code", "2faCode"},
                                         {"éclair-x", "éclairX"}}) {
    EXPECT_EQ(action_type_name(c.name), c.stem) << c.name;
  }
  // A name made only of separators leaves an empty stem, so the type is called just "Output".
  EXPECT_EQ(returns(R"({"type":"string"})", "___"), block("string", ""));
}

}  // namespace
}  // namespace tolvo::agent::tools::integrations::schema_render
