/*
 * Runs a table of names through escape_controls: C0 controls, NUL, DEL, a C1 control and U+2028
 * must come out escaped, while accented text and a plain backslash must pass unchanged.
 */
#include "lib/base/escape.h"

#include <gtest/gtest.h>

namespace tolvo::utf8 {
namespace {

TEST(EscapeControls, KeepANameOnOneLine) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain é.txt", "plain é.txt"},
      {"a\nb", "a\\nb"},
      {"cr\r", "cr\\r"},
      {"\ttab", "\\ttab"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string("nul\0", 4), "nul\\u{0}"},
      {"del\x7f", "del\\u{7f}"},
      {"c1\xc2\x85", "c1\\u{85}"},
      {"sep\xe2\x80\xa8", "sep\\u{2028}"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tolvo::utf8
