#include "lib/json/ordered.h"

#include <gtest/gtest.h>

namespace tolvo::json {
namespace {

TEST(SwapRemove, LastKeyTakesTheRemovedPlace) {
  const struct {
    const char* before;
    const char* key;
    bool removed;
    const char* after;
  } cases[] = {
      {R"({"base64":"x","mimeType":"image/jpeg","note":1})", "base64", true, R"({"note":1,"mimeType":"image/jpeg"})"},
      {R"({"a":1,"b":2,"c":3})", "b", true, R"({"a":1,"c":3})"},
      {R"({"a":1,"b":2,"c":3})", "c", true, R"({"a":1,"b":2})"},
      {R"({"a":1})", "a", true, R"({})"},
      {R"({"a":1})", "z", false, R"({"a":1})"},
      {R"([1,2])", "a", false, R"([1,2])"},
  };
  for (const auto& c : cases) {
    OrderedJson v = OrderedJson::parse(c.before);
    EXPECT_EQ(swap_remove(v, c.key), c.removed) << c.before;
    EXPECT_EQ(dump(v), c.after) << c.before;
  }
  // Setting afterwards keeps the same rules: a present key in place, a new one last.
  OrderedJson v = OrderedJson::parse(R"({"a":1,"b":2,"c":3})");
  swap_remove(v, "a");
  v["b"] = 5;
  v["a"] = 6;
  EXPECT_EQ(dump(v), R"({"c":3,"b":5,"a":6})");
  EXPECT_EQ(v.find("b")->get<int>(), 5);  // lookups still work after the rebuilt slot
}

}  // namespace
}  // namespace tolvo::json
