#include "src/project_fs/copy.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/paths/test_tree.h"
#include "src/telemetry/capture.h"

namespace tolvo::project_fs::sync {
namespace {

namespace fs = std::filesystem;
using paths::testing::get;
using paths::testing::put;
using paths::testing::TempDir;

TEST(CopyTree, CopiesTheProjectWithoutStateOrLinks) {
  telemetry::LogCapture lines;
  TempDir t;
  const fs::path main = t.path() / "main";
  const fs::path session = main / ".tolvo" / "sessions" / "s1";
  put(main, "README.md", "readme");
  put(main, ".env", "HIDDEN=1");
  put(main, "deep/er/.tolvo/kept.txt", "nested state-like folder");
  put(main, "empty/.keep", "");
  put(main, ".tolvo/store_sync.json", "{}");
  put(main, ".tolvo/sessions/other/x", "other session");
  put(main, "run.sh", "#!/bin/sh\n");
  fs::permissions(main / "run.sh", fs::perms::owner_all);
  put(main, "big.bin", std::string(3 << 20, 'z'));
  fs::create_symlink("/etc/passwd", main / "passwd");
  put(main, std::string("bad\xff", 4), "n");

  ASSERT_TRUE(copy_tree_excluding_sessions_blocking(main, session));

  EXPECT_EQ(get(session, "README.md"), "readme");
  EXPECT_EQ(get(session, ".env"), "HIDDEN=1");
  EXPECT_EQ(get(session, "deep/er/.tolvo/kept.txt"), "nested state-like folder");
  EXPECT_EQ(get(session, "empty/.keep"), "");
  EXPECT_EQ(get(session, "big.bin"), std::string(3 << 20, 'z'));
  EXPECT_FALSE(fs::exists(session / ".tolvo"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(session / "passwd")));
  EXPECT_FALSE(fs::exists(session / std::string("bad\xff", 4)));
  EXPECT_EQ(fs::status(session / "run.sh").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(lines.grep("skipping a file name that is not UTF-8").size(), 1u);
}

TEST(CopyTree, MissingSourceFails) {
  TempDir t;
  Status s = copy_tree_excluding_sessions_blocking(t.path() / "nope", t.path() / "out");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "read dir '" + (t.path() / "nope").native() + "'");
}

}  // namespace
}  // namespace tolvo::project_fs::sync
