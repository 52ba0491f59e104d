/*
 * Holds the strict JSON readers and writers to what they accept and to the wording of their
 * errors. Tables of texts go through the parsers first, matched by substring so that the rest of a
 * parser message may vary. The field getters then read small records in which good, missing, null
 * and wrongly typed fields sit side by side. The last tests turn to output, where one writer
 * replaces invalid UTF-8 and the other refuses it.
 */
#include "lib/json/strict.h"

#include <gtest/gtest.h>

namespace tolvo::json {
namespace {

TEST(StrictJson, RecordErrors) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {R"({"a":"x","b":1})", nullptr},
      {R"({"a":"x","a":"y"})", "duplicate field `a`"},
      {R"({"n":{"a":1,"a":2}})", nullptr},  // only top-level keys must be unique
      {R"([1])", "invalid type: sequence, expected a map"},
      {R"({"a":1} x)", "parse_error"},
      {"", "parse_error"},
  };
  for (const Case& c : cases) {
    const auto r = parse_record(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which a successful result
      // does not have; a failure here ends the test and skips the remaining rows.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

TEST(StrictJson, UniqueTopLevelKeysOfAnyValue) {
  EXPECT_TRUE(parse_top_unique(R"([{"a":1,"a":2}])"));  // keys of nested objects are not checked
  EXPECT_TRUE(parse_top_unique(R"("text")"));
  // The `a` inside `b` does not count. The error comes from the third member, which repeats the
  // first one's key at the top level.
  EXPECT_EQ(parse_top_unique(R"({"a":[],"b":{"a":1},"a":2})").error().message(), "duplicate field `a`");
}

TEST(StrictJson, UniqueKeysAtEveryDepth) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {R"([{"a":1},{"a":2}])", nullptr},  // sibling objects keep their own keys
      {R"({"a":{"a":1},"b":[{"a":1}]})", nullptr},
      {R"([{"a":1,"b":{},"a":2}])", "duplicate field `a`"},
      {R"({"n":{"x":{"k":1,"k":2}}})", "duplicate field `k`"},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"([] x)", "parse_error"},
  };
  for (const Case& c : cases) {
    const auto r = parse_unique(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

TEST(StrictJson, TypedFields) {
  const Json rec = *parse_record(R"({"s":"x","n":7,"neg":-1,"b":true,"nul":null})");
  EXPECT_EQ(*required_string(rec, "s"), "x");
  EXPECT_EQ(required_string(rec, "missing").error().message(), "missing field `missing`");
  // A null field is present, so it fails by type and not as a missing field.
  EXPECT_EQ(required_string(rec, "nul").error().message(),
            "invalid type: null, expected a string for field `nul`");
  EXPECT_EQ(*string_or(rec, "missing", "dflt"), "dflt");
  EXPECT_FALSE(string_or(rec, "n", "dflt").has_value());  // present but wrong type
  EXPECT_EQ(*required_u64(rec, "n"), 7u);
  EXPECT_FALSE(required_u64(rec, "neg").has_value());
  EXPECT_TRUE(*bool_or(rec, "b", false));
  EXPECT_FALSE(*bool_or(rec, "missing", false));
}

TEST(StrictJson, OptionalFields) {
  const Json rec = *parse_record(R"({"s":"x","n":7,"neg":-1,"frac":1.5,"whole":2.0,"b":false,"nul":null})");
  EXPECT_EQ(*optional_string(rec, "s"), "x");
  EXPECT_EQ(*optional_u64(rec, "n"), 7u);
  // The star unwraps only the Result. What is compared is the optional, so a stored false passes
  // while an empty optional would not.
  EXPECT_EQ(*optional_bool(rec, "b"), false);
  for (const char* absent : {"missing", "nul"}) {
    EXPECT_EQ(*optional_string(rec, absent), std::nullopt) << absent;
    EXPECT_EQ(*optional_u64(rec, absent), std::nullopt) << absent;
    EXPECT_EQ(*optional_bool(rec, absent), std::nullopt) << absent;
  }
  EXPECT_EQ(optional_u64(rec, "neg").error().message(), "invalid type: integer `-1`, expected u64 for field `neg`");
  EXPECT_EQ(optional_u64(rec, "frac").error().message(),
            "invalid type: floating point `1.5`, expected u64 for field `frac`");
  // 2.0 has a whole value, but the parser stores it as floating point, and the getter goes by the
  // stored type.
  EXPECT_FALSE(optional_u64(rec, "whole").has_value());
  EXPECT_FALSE(optional_string(rec, "n").has_value());
  EXPECT_FALSE(optional_bool(rec, "s").has_value());
}

TEST(StrictJson, OptionalStringList) {
  const Json rec = *parse_record(R"({"l":["a",""],"e":[],"mixed":["a",1],"s":"a","nul":null})");
  EXPECT_EQ(*optional_string_list(rec, "l"), (std::vector<std::string>{"a", ""}));
  // An empty list is a value of its own: the optional holds an empty vector, unlike the null and
  // missing cases below.
  EXPECT_EQ(*optional_string_list(rec, "e"), std::vector<std::string>{});
  EXPECT_EQ(*optional_string_list(rec, "nul"), std::nullopt);
  EXPECT_EQ(*optional_string_list(rec, "missing"), std::nullopt);
  EXPECT_EQ(optional_string_list(rec, "mixed").error().message(),
            "invalid type: integer `1`, expected a string for field `mixed`");
  EXPECT_EQ(optional_string_list(rec, "s").error().message(),
            "invalid type: string, expected a sequence for field `s`");
}

TEST(StrictJson, OptionalI32Range) {
  // `over` and `under` lie one step outside the 32-bit range, yet fit in 64 bits, so it is the
  // narrower range that refuses them.
  const Json rec = *parse_record(
      R"({"max":2147483647,"min":-2147483648,"zero":0,"over":2147483648,"under":-2147483649,"frac":1.5,"s":"3"})");
  EXPECT_EQ(*optional_i32(rec, "max"), INT32_MAX);
  EXPECT_EQ(*optional_i32(rec, "min"), INT32_MIN);
  EXPECT_EQ(*optional_i32(rec, "zero"), 0);
  EXPECT_EQ(*optional_i32(rec, "missing"), std::nullopt);
  for (const char* bad : {"over", "under", "frac", "s"}) EXPECT_FALSE(optional_i32(rec, bad).has_value()) << bad;
  EXPECT_EQ(optional_i32(rec, "over").error().message(),
            "invalid type: integer `2147483648`, expected i32 for field `over`");
}

TEST(StrictJson, StringMember) {
  const Json obj = Json::parse(R"({"s":"x","n":1})");
  EXPECT_EQ(string_member(obj, "s"), "x");
  EXPECT_EQ(string_member(obj, "n"), std::nullopt);
  EXPECT_EQ(string_member(obj, "missing"), std::nullopt);
  EXPECT_EQ(string_member(Json::parse("[1]"), "s"), std::nullopt);
}

TEST(StrictJson, DumpReplacesInvalidUtf8) {
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the `b`
  // would join \xFF.
  Json v = {{"k", std::string("a\xFF" "b")}};
  EXPECT_EQ(dump(v), "{\"k\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(StrictJson, DumpExactRefusesInvalidUtf8) {
  OrderedJson ok = {{"z", "\xC3\xA9"}, {"a", 1}};
  // value_or turns a failure into an empty string, which fails the comparison instead of reading a
  // missing value. Key `z` staying ahead of `a` shows that insertion order is kept.
  EXPECT_EQ(dump_exact(ok).value_or(""), "{\"z\":\"\xC3\xA9\",\"a\":1}");
  Result<std::string> bad = dump_exact(OrderedJson{{"k", std::string("a\xFF")}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid UTF-8"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace tolvo::json
