#include "src/project_fs/beneath.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "src/project_fs/test_tree.h"

namespace tolvo::project_fs::beneath {
namespace {

namespace fs = std::filesystem;
using testing::get;
using testing::put;
using testing::TempDir;

int errno_of(const Error& e) { return e.find<IoError>() ? e.find<IoError>()->code : 0; }

class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.path() / "session";
    put(root_, "a/file.txt", "inside");
    put(t_.path(), "secret/key", "outside");
    fs::create_symlink(t_.path() / "secret" / "key", root_ / "link.txt");
    fs::create_directory_symlink(t_.path() / "secret", root_ / "linkdir");
    ::mkfifo((root_ / "fifo").c_str(), 0600);
    auto fd = open_root(root_);
    ASSERT_TRUE(fd);
    fd_ = std::move(*fd);
  }
  TempDir t_;
  fs::path root_;
  UniqueFd fd_;
};

TEST_F(BeneathTest, ReadsOnlyRegularFilesInside) {
  auto ok = read_file(fd_.get(), "a/file.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "inside");
  struct {
    const char* rel;
    int code;
  } refused[] = {{"link.txt", ELOOP}, {"linkdir/key", ELOOP}, {"../secret/key", EINVAL},
                 {"/etc/passwd", EINVAL}, {"fifo", EINVAL},    {"a", EISDIR},
                 {"missing", ENOENT}};
  for (const auto& c : refused) {
    auto r = read_file(fd_.get(), c.rel);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(errno_of(r.error()), c.code) << c.rel;
  }
}

TEST_F(BeneathTest, ReplaceWithCopyReplacesLinksInsteadOfFollowing) {
  put(t_.path(), "main/new.txt", "from main");
  const int src = ::open((t_.path() / "main" / "new.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(src, 0);
  UniqueFd src_fd(src);
  ASSERT_TRUE(replace_with_copy(fd_.get(), "link.txt", src_fd.get()));
  EXPECT_EQ(get(root_, "link.txt"), "from main");
  EXPECT_FALSE(fs::is_symlink(root_ / "link.txt"));
  EXPECT_EQ(get(t_.path(), "secret/key"), "outside");

  ASSERT_TRUE(replace_with_copy(fd_.get(), "x/y/z.txt", src_fd.get()));
  EXPECT_EQ(get(root_, "x/y/z.txt"), "from main");

  Status through = replace_with_copy(fd_.get(), "linkdir/key", src_fd.get());
  ASSERT_FALSE(through);
  EXPECT_EQ(errno_of(through.error()), ELOOP);
  EXPECT_EQ(get(t_.path(), "secret/key"), "outside");
}

TEST_F(BeneathTest, RemoveFileRemovesTheLinkNotItsTarget) {
  ASSERT_TRUE(remove_file(fd_.get(), "link.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link.txt")));
  EXPECT_EQ(get(t_.path(), "secret/key"), "outside");
  EXPECT_FALSE(remove_file(fd_.get(), "linkdir/key"));
  EXPECT_EQ(get(t_.path(), "secret/key"), "outside");
  ASSERT_TRUE(remove_file(fd_.get(), "a/file.txt"));
  EXPECT_FALSE(fs::exists(root_ / "a" / "file.txt"));
}

}  // namespace
}  // namespace tolvo::project_fs::beneath
