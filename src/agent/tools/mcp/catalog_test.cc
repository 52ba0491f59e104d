/*
 * Checks that the process-wide browser allowlist holds 21 names and compares them byte for byte,
 * so another letter case or a trailing space makes a lookup miss.
 */
#include "src/agent/tools/mcp/catalog.h"

#include <gtest/gtest.h>

namespace tolvo::agent::tools::mcp::catalog::allowlist {
namespace {

TEST(BrowserCatalog, ExactNamesOnly) {
  const auto& names = get();
  EXPECT_EQ(names.size(), 21u);
  for (const char* name : {"navigate", "console_messages", "file_upload"}) EXPECT_TRUE(names.contains(name)) << name;
  for (const char* name : {"Navigate", "computer_click", "navigate ", ""}) EXPECT_FALSE(names.contains(name)) << name;
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp::catalog::allowlist
