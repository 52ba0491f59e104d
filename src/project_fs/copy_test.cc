/*
 * Runs the tree copy on real temporary folders and checks both what arrives and what is left out.
 * The cases cover a mixed project copied into its own state folder, a tree nested past the path
 * limit, and a source that does not exist. Captured log lines show that what was skipped was also
 * reported, and the deep tree is hashed as well, to check that both walks stop at the same kind of
 * folder.
 */
#include "src/project_fs/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/paths/test_tree.h"
#include "src/project_fs/hash_tree.h"
#include "src/project_fs/walk.h"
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
  // The destination lies inside the source, so the copy ends only if the top-level ".tolvo" is
  // skipped.
  const fs::path session = main / ".tolvo" / "sessions" / "s1";
  put(main, "README.md", "readme");
  put(main, ".env", "HIDDEN=1");
  put(main, "deep/er/.tolvo/kept.txt", "nested state-like folder");
  put(main, "empty/.keep", "");
  put(main, ".tolvo/store_sync.json", "{}");
  put(main, ".tolvo/sessions/other/x", "other session");
  put(main, "run.sh", "#!/bin/sh\n");
  fs::permissions(main / "run.sh", fs::perms::owner_all);
  // 3 << 20 is 3,145,728 bytes, a file well beyond the few bytes of the others.
  put(main, "big.bin", std::string(3 << 20, 'z'));
  fs::create_symlink("/etc/passwd", main / "passwd");
  // The byte 0xff cannot occur in UTF-8, so this name must be skipped with one warning.
  put(main, std::string("bad\xff", 4), "n");

  ASSERT_TRUE(copy_tree_excluding_sessions_blocking(main, session));

  EXPECT_EQ(get(session, "README.md"), "readme");
  EXPECT_EQ(get(session, ".env"), "HIDDEN=1");
  EXPECT_EQ(get(session, "deep/er/.tolvo/kept.txt"), "nested state-like folder");
  EXPECT_EQ(get(session, "empty/.keep"), "");
  EXPECT_EQ(get(session, "big.bin"), std::string(3 << 20, 'z'));
  EXPECT_FALSE(fs::exists(session / ".tolvo"));
  // symlink_status looks at the link itself; a plain exists would follow it to its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(session / "passwd")));
  EXPECT_FALSE(fs::exists(session / std::string("bad\xff", 4)));
  // The copy creates files with 0600, so the owner's execute bit is there only if the source's
  // mode was applied afterwards.
  EXPECT_EQ(fs::status(session / "run.sh").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(lines.grep("skipping a file name that is not UTF-8").size(), 1u);
}

// Makes `levels` nested folders of 250-character names below `root`, one at
// a time from the parent's descriptor as a shell's `mkdir d && cd d` would,
// with a file at the bottom: a path longer than the system's limit.
void make_deep(const fs::path& root, int levels) {
  // 250 bytes stay below Linux's limit of 255 for one name, so only the length of the whole path
  // is put to the test.
  const std::string name(250, 'd');
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(fd);
  ASSERT_GE(file, 0);
  ::close(file);
}

// A folder past the path limit is left out of the copy and the hash walk with
// a warning naming it; everything else is copied and hashed.
TEST(CopyTree, AFolderPastThePathLimitIsLeftOutOfCopyAndHashes) {
  telemetry::LogCapture lines;
  TempDir t;
  const fs::path main = t.path() / "main";
  put(main, "legit.txt", "legit");
  put(main, "deep/near.txt", "near");
  // Each level adds 250 characters and a slash, so 17 levels add 17 * 251 = 4267 bytes, more than
  // Linux's PATH_MAX of 4096.
  make_deep(main / "deep", 17);

  ASSERT_TRUE(copy_tree_excluding_sessions_blocking(main, t.path() / "session"));
  EXPECT_EQ(get(t.path() / "session", "legit.txt"), "legit");
  EXPECT_EQ(get(t.path() / "session", "deep/near.txt"), "near");
  const std::vector<std::string> copy_warnings = lines.grep("leaving out a folder that cannot be walked");
  // The walk does not enter the folder it leaves out, so the levels below it add no warnings.
  ASSERT_EQ(copy_warnings.size(), 1u);
  EXPECT_NE(copy_warnings[0].find("/deep/" + std::string(250, 'd')), std::string::npos) << copy_warnings[0];

  std::vector<std::string> left_out;
  auto hashes = hash_tree_blocking(main, std::make_shared<HashCache>(), &left_out);
  ASSERT_TRUE(hashes) << hashes.error().chain();
  // The file at the bottom of the deep tree must not be among the hashes.
  EXPECT_EQ(hashes->size(), 2u);
  EXPECT_TRUE(hashes->contains("legit.txt"));
  EXPECT_TRUE(hashes->contains("deep/near.txt"));
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_TRUE(left_out[0].starts_with("deep/" + std::string(250, 'd') + "/")) << left_out[0];
  // The parent was still within the limit, so the reported path exceeds it by at most one level: a
  // slash and 250 characters.
  EXPECT_LE(left_out[0].size(), walk::kMaxPathBytes + 251);
  // The capture still holds the copy's warning, so the hash walk adds the second.
  EXPECT_EQ(lines.grep("leaving out a folder that cannot be walked").size(), 2u);
}

TEST(CopyTree, MissingSourceFails) {
  TempDir t;
  Status s = copy_tree_excluding_sessions_blocking(t.path() / "nope", t.path() / "out");
  ASSERT_FALSE(s);
  // The message is the outermost context, here the one added when the source root cannot be
  // opened.
  EXPECT_EQ(s.error().message(), "read dir '" + (t.path() / "nope").native() + "'");
}

}  // namespace
}  // namespace tolvo::project_fs::sync
