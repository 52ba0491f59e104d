/*
 * Checks home expansion and folder resolution with tables of inputs and expected results. The
 * variables are passed as values, so the process environment plays no part; only cases that leave
 * HOME unset reach the user database.
 */
#include "src/paths/paths.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tolvo::paths {
namespace {

using Opt = std::optional<std::string>;

// The near misses matter as much as the matches: "~bob/x" and "$HOMEx/y" begin like a reference
// but lack the slash right after it, and "a/~/b" has it in the wrong place.
TEST(ExpandHome, Table) {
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
  for (const Case& c : cases) EXPECT_EQ(expand_home(c.in, "/home/ann"), c.want) << c.in;
}

// The first case guards against a doubled slash, the other two against a reference turning into an
// empty or relative path when no home is known.
TEST(ExpandHome, TrailingSlashAndNoHome) {
  EXPECT_EQ(expand_home("~/x", "/home/ann/"), "/home/ann/x");
  EXPECT_EQ(expand_home("~/x", std::nullopt), "~/x");
  EXPECT_EQ(expand_home("$HOME", std::nullopt), "$HOME");
}

// A relative home is kept as the home but yields no state folder, while an absolute XDG_STATE_HOME
// counts whatever the home is. The byte FF is not valid UTF-8 and becomes the three bytes of
// U+FFFD.
TEST(UserDirs, HomeAndStateHome) {
  struct Case {
    Opt home;
    Opt state;  // XDG_STATE_HOME
    Opt want_home;
    Opt want_state;
  } cases[] = {
      {"/home/ann", {}, "/home/ann", "/home/ann/.local/state"},
      {"/home/ann/", {}, "/home/ann/", "/home/ann/.local/state"},
      {"/home/ann", "/var/state", "/home/ann", "/var/state"},
      {"/home/ann", "relative/state", "/home/ann", "/home/ann/.local/state"},
      {"relative", {}, "relative", {}},
      {"relative", "/var/state", "relative", "/var/state"},
      {"/home/\xFF", "/s/\xFF", "/home/\xEF\xBF\xBD", "/s/\xEF\xBF\xBD"},  // lossy UTF-8
      {"", {}, "", {}},  // set but empty: no fallback to the user database
  };
  for (const Case& c : cases) {
    const UserDirs dirs = UserDirs::resolve({.home = c.home, .state_home = c.state});
    EXPECT_EQ(dirs.home, c.want_home) << c.home.value_or("(unset)");
    EXPECT_EQ(dirs.state_home, c.want_state) << c.home.value_or("(unset)") << " " << c.state.value_or("(unset)");
  }
}

// Needs an account with a user database entry, and also shows that the workspace root follows a
// home found there.
TEST(UserDirs, HomeFallsBackToUserDatabase) {
  const UserDirs dirs = UserDirs::resolve({});
  ASSERT_TRUE(dirs.home.has_value());  // the test user has a passwd entry
  EXPECT_EQ(dirs.workspace_root, std::filesystem::path(*dirs.home) / ".tolvo/workspace");
}

// An empty TOLVO_HOME gives an empty path, which differs from no path at all.
TEST(UserDirs, TolvoHome) {
  struct Case {
    Opt tolvo_home;  // TOLVO_HOME
    Opt home;
    std::optional<std::filesystem::path> want;
  } cases[] = {
      {"/custom/place", "/home/ann", "/custom/place"},
      {"", "/home/ann", ""},  // set: used unchanged
      {{}, "/home/ann", "/home/ann/.tolvo"},
      {{}, "/home/\xFF", {}},  // a HOME that is not UTF-8 gives none
      {{}, {}, {}},             // only HOME counts, not the user database
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserDirs::resolve({.home = c.home, .tolvo_home = c.tolvo_home}).tolvo_home, c.want)
        << c.tolvo_home.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

// Blank text counts as unset, yet a value that is not blank keeps its outer spaces.
TEST(UserDirs, WorkspaceRoot) {
  struct Case {
    Opt root;  // WORKSPACE_ROOT
    Opt home;
    const char* want;
  } cases[] = {
      {" /custom ", "/home/ann", " /custom "},  // used untrimmed
      {"  ", "/home/ann", "/home/ann/.tolvo/workspace"},
      {"", "/home/ann", "/home/ann/.tolvo/workspace"},
      {{}, "/home/ann", "/home/ann/.tolvo/workspace"},
      {"/w", {}, "/w"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserDirs::resolve({.home = c.home, .workspace_root = c.root}).workspace_root, c.want) << c.root.value_or("(unset)");
  }
  // The fallback is the member's default, so it stays whenever resolve() assigns nothing.
  EXPECT_EQ(UserDirs{}.workspace_root, kFallbackWorkspaceRoot);
}

}  // namespace
}  // namespace tolvo::paths
