/*
 * Runs the confined file operations against a real temporary tree whose links point both inside
 * and outside the root, and checks the exact errno of most refusals, because callers tell the
 * cases apart by it. The fixture builds a new tree for each case and holds a descriptor of the
 * root; the free functions work from that descriptor, while the Root tests open the same folder by
 * path. Each case runs in both resolution modes, and walk() picks the expected outcome where the
 * modes differ. Most refusals are also followed by a look at the outside file, since an error
 * alone does not prove that nothing was touched.
 */
#include "src/paths/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "src/paths/test_tree.h"

namespace tolvo::paths::beneath {
namespace {

namespace fs = std::filesystem;
using testing::get;
using testing::put;
using testing::TempDir;

// One read of at most 64 bytes, enough for the fixture's short contents. A failed read gives an
// empty string and so shows up as a content mismatch.
std::string read_all(int fd) {
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// base/secret/key, and base/session/ with a/file.txt, a FIFO and links:
//   link.txt -> base/secret/key    linkdir -> base/secret    a/up -> ../../secret
//   in -> a                        abs -> base/session/a
// Every case runs with openat2 and with the component walk that stands in
// for it (which follows no link at all).
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    detail::force_component_walk_for_testing(walk());
    root_ = t_.path() / "session";
    put(root_, "a/file.txt", "inside");
    put(t_.path(), "secret/key", "outside");
    fs::create_symlink(t_.path() / "secret" / "key", root_ / "link.txt");
    fs::create_directory_symlink(t_.path() / "secret", root_ / "linkdir");
    fs::create_directory_symlink("../../secret", root_ / "a" / "up");
    fs::create_directory_symlink("a", root_ / "in");
    // RESOLVE_BENEATH by itself rejects any absolute link target, even one that lands below the
    // root, so this link checks that kInside still accepts it.
    fs::create_directory_symlink(root_ / "a", root_ / "abs");
    ::mkfifo((root_ / "fifo").c_str(), 0600);
    auto fd = open_root(root_);
    // A fatal failure in SetUp keeps the test body from running, so no case works with an unopened
    // fd_.
    ASSERT_TRUE(fd);
    fd_ = std::move(*fd);
  }
  // The switch outlives the fixture; resetting it keeps the walk from leaking into later tests of
  // the process.
  void TearDown() override { detail::force_component_walk_for_testing(false); }
  bool walk() const { return GetParam(); }

  TempDir t_;
  fs::path root_;
  UniqueFd fd_;
};

TEST_P(BeneathTest, ReadsOnlyRegularFilesInside) {
  auto ok = read_file(fd_.get(), "a/file.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "inside");
  struct {
    const char* rel;
    int code;
  } refused[] = {{"link.txt", ELOOP},   {"linkdir/key", ELOOP},   {"a/up/key", ELOOP},
                 {"in/file.txt", ELOOP}, {"../secret/key", EINVAL}, {"/etc/passwd", EINVAL},
                 {"a//file.txt", EINVAL}, {"fifo", EINVAL},          {"a", EISDIR},
                 {"missing", ENOENT},     {"a/file.txt/x", ENOTDIR}};
  // `in/file.txt` is refused although its link stays inside, as read_file follows none.
  // `a//file.txt` fails on its form alone; the kernel would accept it. A FIFO without a writer
  // blocks a plain read-only open, so that row also shows the call returns.
  for (const auto& c : refused) {
    auto r = read_file(fd_.get(), c.rel);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(error_code(r.error()), c.code) << c.rel;
  }
}

// The same paths, absolute, through a Root of each link policy.
TEST_P(BeneathTest, RootOpensInsideAndRefusesWhatLeaves) {
  const struct {
    const char* path;
    const char* content;  // what Links::kInside reads; nullptr: refused with EXDEV
  } cases[] = {
      {"a/file.txt", "inside"}, {"in/file.txt", "inside"}, {"abs/file.txt", "inside"},
      {"link.txt", nullptr},    {"linkdir/key", nullptr},  {"a/up/key", nullptr},
  };
  for (const Links links : {Links::kInside, Links::kRefused}) {
    auto root = Root::open(root_, links);
    ASSERT_TRUE(root);
    for (const auto& c : cases) {
      Result<UniqueFd> fd = root->open_file(root_ / c.path, O_RDONLY);
      const bool plain = std::string_view(c.path) == "a/file.txt";
      // Five of the six paths cross a link. Under the walk or kRefused they stop at it with ELOOP,
      // wherever it leads; only openat2 with kInside looks at the target. So `link.txt` gives
      // ELOOP in three of the four combinations and EXDEV in the fourth.
      if (!plain && (walk() || links == Links::kRefused)) {
        ASSERT_FALSE(fd) << c.path;
        EXPECT_EQ(error_code(fd.error()), ELOOP) << c.path;
      } else if (c.content == nullptr) {
        ASSERT_FALSE(fd) << c.path;
        EXPECT_EQ(error_code(fd.error()), EXDEV) << c.path;
      } else {
        ASSERT_TRUE(fd) << c.path << ": " << fd.error().message();
        EXPECT_EQ(read_all(fd->get()), c.content) << c.path;
      }
    }
    // No link is involved here: the path is outside as text, so the code is EXDEV in both modes
    // and under both policies.
    Result<UniqueFd> outside = root->open_file(t_.path() / "secret" / "key", O_RDONLY);
    ASSERT_FALSE(outside);
    EXPECT_EQ(error_code(outside.error()), EXDEV);
  }
}

// A rename anywhere on the system while a path's ".." resolves makes
// openat2 answer EAGAIN; that never reaches the caller.
TEST_P(BeneathTest, RenamesElsewhereDoNotFailOpens) {
  auto root = Root::open(root_, Links::kInside);
  ASSERT_TRUE(root);
  put(t_.path(), "spin/x", "");
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    const fs::path x = t_.path() / "spin" / "x", y = t_.path() / "spin" / "y";
    while (!stop.load()) {
      // The error_code overloads keep a failed rename from throwing, which would end the process
      // from this thread.
      std::error_code ec;
      fs::rename(x, y, ec);
      fs::rename(y, x, ec);
    }
  });
  // Failures are counted, not asserted, inside the loop: an early return would destroy a joinable
  // thread and terminate the process.
  int wrong = 0;
  for (int i = 0; i < 3000; ++i) {
    Result<UniqueFd> out = root->open_file(root_ / "a/up/key", O_RDONLY);
    // The `||` reads the error only when the open failed; a successful open of the outside key
    // already counts as wrong.
    wrong += out || error_code(out.error()) != (walk() ? ELOOP : EXDEV);
    // The walk would refuse the link `in`, so success in that mode needs `in/..` cancelled as text
    // before any component is opened.
    Result<UniqueFd> in = root->open_file(root_ / "in/../a/file.txt", O_RDONLY);
    wrong += !in;
  }
  stop = true;
  renamer.join();
  EXPECT_EQ(wrong, 0);
}

TEST_P(BeneathTest, RootMakeDirsStaysInside) {
  auto root = Root::open(root_, Links::kInside);
  ASSERT_TRUE(root);
  Result<UniqueFd> made = root->make_dirs(root_ / "n/m");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::is_directory(root_ / "n/m"));
  EXPECT_TRUE(root->make_dirs(root_ / "n/m"));  // existing folders are fine

  EXPECT_FALSE(root->make_dirs(root_ / "linkdir/new"));
  EXPECT_FALSE(root->make_dirs(root_ / "a/file.txt/x"));
  EXPECT_FALSE(root->make_dirs(t_.path() / "secret" / "new"));
  // `linkdir/new` and `secret/new` name the same folder, so this one check covers both refused
  // calls.
  EXPECT_FALSE(fs::exists(t_.path() / "secret" / "new"));
}

TEST_P(BeneathTest, ReplaceWithCopyReplacesLinksInsteadOfFollowing) {
  put(t_.path(), "main/new.txt", "from main");
  const int src = ::open((t_.path() / "main" / "new.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(src, 0);
  UniqueFd src_fd(src);
  ASSERT_TRUE(replace_with_copy(fd_.get(), "link.txt", src_fd.get()));
  EXPECT_EQ(get(root_, "link.txt"), "from main");
  EXPECT_FALSE(fs::is_symlink(root_ / "link.txt"));
  EXPECT_EQ(get(t_.path(), "secret/key"), "outside");

  // The same descriptor serves a second copy without a rewind, which relies on the copy starting
  // at the first byte whatever the position.
  ASSERT_TRUE(replace_with_copy(fd_.get(), "x/y/z.txt", src_fd.get()));
  EXPECT_EQ(get(root_, "x/y/z.txt"), "from main");

  // Only the last component is replaced; a link in a parent position is an error.
  Status through = replace_with_copy(fd_.get(), "linkdir/key", src_fd.get());
  ASSERT_FALSE(through);
  EXPECT_EQ(error_code(through.error()), ELOOP);
  EXPECT_EQ(get(t_.path(), "secret/key"), "outside");
}

TEST_P(BeneathTest, RemoveFileRemovesTheLinkNotItsTarget) {
  ASSERT_TRUE(remove_file(fd_.get(), "link.txt"));
  // symlink_status looks at the link itself. A plain exists() would follow a surviving link and
  // answer false if its target had been deleted instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link.txt")));
  EXPECT_EQ(get(t_.path(), "secret/key"), "outside");
  EXPECT_FALSE(remove_file(fd_.get(), "linkdir/key"));
  EXPECT_EQ(get(t_.path(), "secret/key"), "outside");
  ASSERT_TRUE(remove_file(fd_.get(), "a/file.txt"));
  EXPECT_FALSE(fs::exists(root_ / "a" / "file.txt"));
}

// false selects openat2 and true the walk. The Openat2 cases that expect links to be followed need
// a kernel and container that permit the call.
INSTANTIATE_TEST_SUITE_P(Resolution, BeneathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
}  // namespace tolvo::paths::beneath
