/*
 * Pins how compaction settings resolve by exact model name: first from the built-in values with
 * nothing overridden, then with one override in place beside a model that has none.
 */
#include "src/config/config.h"

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(Config, ResolveModelCompaction) {
  const Config defaults;
  struct Case {
    const char* model;
    std::uint64_t window;
  } cases[] = {
      {"gpt-4o", 128000},
      {"gpt-5-mini", 300000},
      {"claude-3-opus-20240229", 200000},
      {"claude-3-5-sonnet-20241022", 200000},
      {"GPT-5-MINI", 128000},           // case-sensitive
      {"gpt-5-mini-2025-08-07", 128000},  // no prefix matching
      {"", 128000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaults.resolve_model_compaction(c.model), (ModelCompaction{c.window, 80, true})) << c.model;
  }
}

TEST(Config, OverridesWinOnlyForTheirExactName) {
  Config config;
  // The optional starts empty, so it must hold a map before the next line dereferences it to
  // insert.
  config.model_compaction.emplace();
  (*config.model_compaction)["gpt-4o"] = {1000, 50, false};
  EXPECT_EQ(config.resolve_model_compaction("gpt-4o"), (ModelCompaction{1000, 50, false}));
  EXPECT_EQ(config.resolve_model_compaction("gpt-5-mini"), (ModelCompaction{300000, 80, true}));
}

}  // namespace
}  // namespace tolvo
