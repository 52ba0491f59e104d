/*
 * Runs a table of inputs through reasoning_params and compares each result's compact dump with an
 * exact string. The result is ordered JSON, so the order of members counts too: "enabled" must
 * come before "effort".
 */
#include "src/agent/build/reasoning.h"

#include <gtest/gtest.h>

namespace tolvo::agent::build::reasoning {
namespace {

using Opt = std::optional<std::string>;

struct Case {
  const char* what;
  bool thinking;
  // {} in a row means absent, while "   " is present but blank; both must lead to the next
  // fallback.
  Opt effort, parameter, default_effort;
  const char* expected;  // compact JSON, or nullptr for no fields
};

TEST(ReasoningParams, Table) {
  const Case cases[] = {
      {"thinking off", false, "high", "reasoning_effort", "low", nullptr},
      {"parameter none, mixed case", true, "high", " NoNe ", {}, nullptr},
      {"effort none, mixed case", true, "nONE", {}, "high", nullptr},
      {"default effort none", true, {}, {}, "None", nullptr},
      {"reasoning_effort shape, trimmed", true, "  low ", "Reasoning_EFFORT", {}, R"({"reasoning_effort":"low"})"},
      {"default effort used", true, {}, {}, "high", R"({"reasoning":{"enabled":true,"effort":"high"}})"},
      {"other name selects the object shape", true, {}, "thinking", {}, R"({"reasoning":{"enabled":true,"effort":"medium"}})"},
      {"blank effort and default", true, "   ", "  ", "   ", R"({"reasoning":{"enabled":true,"effort":"medium"}})"},
      {"effort case kept, beats default", true, "HIGH", {}, "low", R"({"reasoning":{"enabled":true,"effort":"HIGH"}})"},
  };
  for (const Case& c : cases) {
    auto got = reasoning_params(c.thinking, c.effort, c.parameter, c.default_effort);
    if (c.expected == nullptr) {
      // The message is built only when the check fails, so got->dump() never reads an empty
      // optional.
      EXPECT_FALSE(got.has_value()) << c.what << ": " << got->dump();
    } else {
      // Stops the test before the next line would dereference nothing.
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(got->dump(), c.expected) << c.what;
    }
  }
}

}  // namespace
}  // namespace tolvo::agent::build::reasoning
