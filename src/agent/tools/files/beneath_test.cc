/*
 * Checks that opening files and making directories under a root cannot leave it through symbolic
 * links. Each test runs twice, once with the component walk forced and once without, over a fresh
 * tree with links that stay inside and links that lead out. The two modes differ on purpose: the
 * walk refuses inside links as well.
 */
#include "src/agent/tools/beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tolvo::agent::tools::files {
namespace {

namespace fs = std::filesystem;

// root/{a.txt, d/b.txt, in -> d, abs -> <root>/d, out -> <outside>, d/up -> ../../outside, f -> outside file}
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    detail::force_component_walk_for_testing(GetParam());
    // The process id keeps test processes that run at the same time apart; the removal clears what
    // an aborted run with the same id left behind.
    base_ = fs::temp_directory_path() / ("beneath_test_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "d");
    fs::create_directories(base_ / "outside");
    // The temporary stream is closed at the end of the statement, so the content is written before
    // a test reads it.
    std::ofstream(root_ / "a.txt") << "a";
    std::ofstream(root_ / "d/b.txt") << "b";
    std::ofstream(base_ / "outside/secret.txt") << "secret";
    fs::create_symlink("d", root_ / "in");
    fs::create_symlink(root_ / "d", root_ / "abs");
    fs::create_symlink(base_ / "outside", root_ / "out");
    // A relative target is resolved from the link's own directory: from root/d, two steps up is
    // base_, so this reaches base_/outside.
    fs::create_symlink("../../outside", root_ / "d/up");
    fs::create_symlink(base_ / "outside/secret.txt", root_ / "f");
  }
  void TearDown() override {
    // The switch outlives the fixture, so it is reset to keep the forced walk from reaching later
    // tests.
    detail::force_component_walk_for_testing(false);
    fs::remove_all(base_);
  }
  static std::string read_all(int fd) {
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, n) : std::string();
  }

  fs::path base_, root_;
};

TEST_P(Beneath, OpensInsideAndRefusesWhatLeaves) {
  const bool walk = GetParam();
  auto root = BeneathRoot::open(root_);
  ASSERT_TRUE(root);
  const struct {
    const char* path;
    const char* content;  // nullptr: refused
    int walk_errno;       // the fallback follows no link at all
  } cases[] = {
      {"a.txt", "a", 0},
      {"d/b.txt", "b", 0},
      {"in/b.txt", "b", ENOTDIR},
      {"abs/b.txt", "b", ENOTDIR},
      {"out/secret.txt", nullptr, ENOTDIR},
      {"d/up/secret.txt", nullptr, ENOTDIR},
      {"f", nullptr, ELOOP},
  };
  for (const auto& c : cases) {
    FdResult fd = root->open_file(root_ / c.path, O_RDONLY);
    // Comes first because the rows that lead out also have null content, but the walk reports its
    // own errno for them: ENOTDIR for a link in the middle of the path, ELOOP for a link as its
    // last part. Without the walk they give EXDEV.
    if (walk && c.walk_errno != 0) {
      ASSERT_FALSE(fd) << c.path;
      EXPECT_EQ(fd.error(), c.walk_errno) << c.path;
    } else if (c.content == nullptr) {
      ASSERT_FALSE(fd) << c.path;
      EXPECT_EQ(fd.error(), EXDEV) << c.path;
    } else {
      ASSERT_TRUE(fd) << c.path << ": " << fd.error();
      EXPECT_EQ(read_all(fd->get()), c.content) << c.path;
    }
  }
  // No link is involved here: a path that lies outside the root is refused with EXDEV in both
  // modes.
  EXPECT_EQ(root->open_file(base_ / "outside/secret.txt", O_RDONLY).error(), EXDEV);
}

TEST_P(Beneath, MakeDirsStaysInside) {
  auto root = BeneathRoot::open(root_);
  ASSERT_TRUE(root);
  FdResult made = root->make_dirs(root_ / "n/m");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_directory(root_ / "n/m"));
  EXPECT_TRUE(root->make_dirs(root_ / "n/m"));  // existing directories are fine

  EXPECT_FALSE(root->make_dirs(root_ / "out/new"));
  EXPECT_FALSE(root->make_dirs(root_ / "a.txt/x"));
  // The refusal alone is not enough; it must also have left no directory behind on the far side of
  // the link.
  EXPECT_FALSE(fs::exists(base_ / "outside/new"));
}

INSTANTIATE_TEST_SUITE_P(Resolution, Beneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
}  // namespace tolvo::agent::tools::files
