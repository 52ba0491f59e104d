#include "src/paths/paths.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tolvo::paths {
namespace {

TEST(ExpandHome, Table) {
  ::setenv("HOME", "/home/ann", 1);
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"~", "/home/ann"},
      {"$HOME", "/home/ann"},
      {"~/", "/home/ann/"},
      {"~/notes/a.md", "/home/ann/notes/a.md"},
      {"$HOME/notes/a.md", "/home/ann/notes/a.md"},
      {"~//etc/passwd", "/etc/passwd"},  // an absolute rest replaces the home folder
      {"~bob/x", "~bob/x"},
      {"$HOMEx/y", "$HOMEx/y"},
      {"a/~/b", "a/~/b"},
      {"/abs/path", "/abs/path"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_home(c.in), c.want) << c.in;
}

TEST(ExpandHome, HomeWithTrailingSlashAndInvalidBytes) {
  ::setenv("HOME", "/home/ann/", 1);
  EXPECT_EQ(expand_home("~/x"), "/home/ann/x");
  ::setenv("HOME", "/home/\xFF", 1);
  EXPECT_EQ(expand_home("~/x"), "/home/\xEF\xBF\xBD/x");
}

TEST(ExpandHome, FallsBackToUserDatabase) {
  ::unsetenv("HOME");
  const auto home = home_dir();
  ASSERT_TRUE(home.has_value());  // the test user has a passwd entry
  EXPECT_EQ(expand_home("~"), *home);
}

}  // namespace
}  // namespace tolvo::paths
