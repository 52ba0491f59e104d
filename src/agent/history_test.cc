#include "src/agent/history.h"

#include <gtest/gtest.h>

namespace tolvo::agent::history {
namespace {

TEST(TruncateToolResult, KeepsTextsUpToTheLimit) {
  EXPECT_EQ(truncate_tool_result("", 0), "");
  EXPECT_EQ(truncate_tool_result(std::string(65536, 'a'), 65536), std::string(65536, 'a'));
}

TEST(TruncateToolResult, CutsOnACharacterBoundaryAndNamesWholeLengthAndLimit) {
  // A 4-byte character straddles the limit: bytes 65534..65537.
  const std::string text = std::string(65534, 'a') + "\xF0\x9F\x98\x80" + std::string(4462, 'b');
  ASSERT_EQ(text.size(), 70000u);
  EXPECT_EQ(truncate_tool_result(text, 65536),
            std::string(65534, 'a') +
                "\n…[tool result truncated 70000 → 65536 chars; re-run the tool for the rest]");

  // The limit right after the character keeps it whole.
  EXPECT_EQ(truncate_tool_result(text, 65538).substr(0, 65539),
            std::string(65534, 'a') + "\xF0\x9F\x98\x80" + "\n");
}

}  // namespace
}  // namespace tolvo::agent::history
