#include "lib/json/depth.h"

#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "lib/json/compact.h"
#include "lib/json/strict.h"

namespace tolvo::json {
namespace {

template <class T>
std::optional<std::string> error_of(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error().message();
}

std::string nested(size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// Each parse refuses text nested past the limit, naming it, and accepts it
// at the limit; brackets inside strings are text, not levels.
TEST(JsonDepth, EveryParseIsBounded) {
  const std::string refused = fmt::format("JSON nested deeper than the limit of {} levels", kMaxDepth);
  const std::string escaped_quote = R"("\"[[[[")";  // the string goes on past \"
  const std::string escaped_backslash = R"("\\")";  // the string ends after \\ .
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(kMaxDepth), true},
      {nested(kMaxDepth + 1), false},
      {nested(kMaxDepth - 1, R"({"a":1})"), true},
      {nested(kMaxDepth, R"({"a":1})"), false},
      {nested(kMaxDepth, R"("[[[{{{")"), true},
      {nested(kMaxDepth, escaped_quote), true},
      {nested(kMaxDepth - 1, escaped_backslash + ",[]"), true},
      {nested(kMaxDepth - 1, escaped_backslash + ",[[]]"), false},
      {nested(500000), false},
  };
  const std::function<std::optional<std::string>(std::string_view)> parses[] = {
      [](std::string_view t) { return error_of(parse(t)); },
      [](std::string_view t) { return error_of(parse_ordered(t)); },
      [](std::string_view t) { return error_of(parse_unique(t)); },
      [](std::string_view t) { return error_of(parse_top_unique(t)); },
  };
  for (size_t p = 0; p < std::size(parses); ++p) {
    for (const Case& c : cases) {
      const std::optional<std::string> error = parses[p](c.text);
      EXPECT_EQ(error, c.ok ? std::nullopt : std::optional(refused)) << "parse " << p << ": " << c.text.substr(0, 40);
    }
  }
}

// The compact writer walks without recursion: a value the host builds, of
// any depth, is written.
TEST(JsonDepth, CompactWritesAnyDepth) {
  constexpr size_t kLevels = 200000;
  Json value = Json::array();
  OrderedJson ordered = OrderedJson::object();
  for (size_t i = 1; i < kLevels; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
    OrderedJson wrapper = OrderedJson::object();
    wrapper["k"] = std::move(ordered);
    ordered = std::move(wrapper);
  }
  EXPECT_EQ(dump(value), nested(kLevels));
  std::string expected;
  for (size_t i = 1; i < kLevels; ++i) expected += R"({"k":)";
  expected += "{}" + std::string(kLevels - 1, '}');
  EXPECT_EQ(dump(ordered), expected);
}

}  // namespace
}  // namespace tolvo::json
