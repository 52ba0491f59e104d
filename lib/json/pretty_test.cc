#include "lib/json/pretty.h"

#include <gtest/gtest.h>

#include "lib/json/strict.h"

namespace tolvo::json {
namespace {

using Value = nlohmann::ordered_json;

TEST(DumpPretty, WritesWhatTheIndentedDumpWrites) {
  const char* cases[] = {
      "1", "\"x\"", "null", "[]", "{}", "[1,[2,[]],{}]", R"({"b":{"z":[true,false,null]},"a":"é\n\"q\"","c":{}})",
      R"([{"k":[{"deep":[[[1.5e300]]]}]}])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const Value v = Value::parse(text);
    const PrettyText p = dump_pretty(v, 1 << 20);
    EXPECT_FALSE(p.cut);
    EXPECT_EQ(p.text, dump(v, 2));
  }
  // Invalid UTF-8 in keys and strings is replaced, as dump replaces it.
  Value bad = Value::object();
  bad["k\xff"] = std::string("v\xfe");
  EXPECT_EQ(dump_pretty(bad, 1 << 20).text, dump(bad, 2));
}

TEST(DumpPretty, StopsAtTheBoundWhateverTheDepth) {
  // Indented, 400 levels of arrays each holding a number before the next
  // level grow with the square of the depth.
  Value wide = Value::array();
  for (int level = 0; level < 400; ++level) wide = Value::array({level, std::move(wide)});
  const std::string whole = dump(wide, 2);
  ASSERT_GT(whole.size(), 300'000u);
  const PrettyText p = dump_pretty(wide, 4096);
  EXPECT_TRUE(p.cut);
  EXPECT_GE(p.text.size(), 4096u);
  EXPECT_LT(p.text.size(), 4096u + 1024);
  EXPECT_EQ(whole.compare(0, p.text.size(), p.text), 0) << "the cut text is the start of the whole";

  // Far deeper than any call stack would take.
  Value deep = Value::array();
  for (int level = 0; level < 200'000; ++level) deep = Value::array({std::move(deep)});
  const PrettyText d = dump_pretty(deep, 1 << 16);
  EXPECT_TRUE(d.cut);
  EXPECT_EQ(d.text.substr(0, 4), "[\n  ");
}

}  // namespace
}  // namespace tolvo::json
