/*
 * Checks two guards used around file tools: the record of windows already read, and the path check
 * that keeps a tool inside its root. The ToolState tests work purely in memory, while the path
 * test builds a small folder tree with a symlink under the temp directory and removes it at the
 * end.
 */
#include "src/agent/tools/tool_state.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/agent/tools/scoped_path.h"

namespace tolvo::agent::tools {
namespace {

namespace fs = std::filesystem;

TEST(ToolState, RefusesOnlyAnExactRepeat) {
  ToolState state(true);
  const ToolState copy = state;  // copies share one record
  EXPECT_TRUE(state.track_read("a.txt", 0, 2000));
  // Overlap alone is accepted: these lines lie inside the first window, but the limit differs.
  EXPECT_TRUE(state.track_read("a.txt", 0, 10));
  EXPECT_TRUE(state.track_read("a.txt", 1, 2000));
  EXPECT_TRUE(state.track_read("b.txt", 0, 2000));
  EXPECT_TRUE(state.track_read("a.txt", 5, 1));
  // Asked through the copy although the window was recorded through the original, which proves
  // that the record is shared.
  const Status again = copy.track_read("a.txt", 0, 2000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "read blocked: a.txt (lines 1-2000) was already read and has not been modified since. Use the previous "
            "result or read a different section.");
  EXPECT_EQ(state.track_read("a.txt", 5, 1).error().message().substr(0, 33), "read blocked: a.txt (lines 6-6) w");
  // A window of no lines still names one line.
  EXPECT_TRUE(state.track_read("c", 3, 0));
  EXPECT_EQ(state.track_read("c", 3, 0).error().message().substr(0, 29), "read blocked: c (lines 4-4) w");

  // Forgetting also goes through the copy, and the original must then accept the window again.
  copy.untrack_read_path("a.txt");
  EXPECT_TRUE(state.track_read("a.txt", 0, 2000));
  EXPECT_FALSE(state.track_read("b.txt", 0, 2000));  // other paths stay recorded
}

TEST(ToolState, WithoutDedupeNothingIsRefused) {
  ToolState state(false);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(state.track_read("a.txt", 0, 2000));
}

TEST(ScopedToolPath, RefusalsAreMsgWithTheReason) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path root = fs::temp_directory_path() / ("scoped_tool_path_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "sub");
  // Gives "out/passwd" a way out of the root without any "..", so a check of the text alone would
  // miss it.
  fs::create_symlink("/etc", root / "out");

  ToolResult<fs::path> ok = scoped_tool_path(root, "./sub/a.txt", {});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, root / "sub/a.txt");

  for (const char* text : {"", "../x", "out/passwd"}) {
    ToolResult<fs::path> r = scoped_tool_path(root, text, {});
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), ToolError::Kind::kMsg) << text;
    EXPECT_FALSE(r.error().text().empty()) << text;
  }
  EXPECT_EQ(scoped_tool_path(root, "", {}).error().text(), "path is required");
  EXPECT_EQ(scoped_tool_path(root, "../x", {}).error().text(), "path must not escape project root");
  // Removes the link itself and does not follow it into /etc.
  fs::remove_all(root);
}

}  // namespace
}  // namespace tolvo::agent::tools
