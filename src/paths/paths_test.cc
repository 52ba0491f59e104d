#include "src/paths/paths.h"

#include <cstdlib>
#include <optional>
#include <string>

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

TEST(StateHome, Table) {
  struct Case {
    const char* home;
    const char* state;  // XDG_STATE_HOME; null: unset
    std::optional<std::string> want;
  } cases[] = {
      {"/home/ann", nullptr, "/home/ann/.local/state"},
      {"/home/ann", "/var/state", "/var/state"},
      {"/home/ann", "relative/state", "/home/ann/.local/state"},
      {"relative", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    ::setenv("HOME", c.home, 1);
    c.state ? ::setenv("XDG_STATE_HOME", c.state, 1) : ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(state_home(), c.want) << c.home << " " << (c.state ? c.state : "(unset)");
  }
  ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace tolvo::paths
