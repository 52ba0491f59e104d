/*
 * Runs hash_tree_blocking over real temporary folders and compares the returned map with hashes
 * taken straight from the known contents. One walk covers what is listed and what is skipped; the
 * others cover a missing root, reuse of cached hashes and a failing walk. The cache tests walk one
 * root repeatedly with the same HashCache: the first walk fills it and the next shows whether a
 * hash was kept.
 */
#include "src/project_fs/hash_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "src/paths/test_tree.h"
#include "src/telemetry/capture.h"

namespace tolvo::project_fs::sync {
namespace {

namespace fs = std::filesystem;
using paths::testing::put;
using paths::testing::TempDir;

// Sets the modification time of root/rel to `seconds_ago` before now.
void age(const fs::path& root, const std::string& rel, int seconds_ago) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  // With seconds_ago 10 the file looks 10 s old, past the 2 s a file must be unchanged before its
  // hash is cached.
  times[0].tv_sec -= seconds_ago;
  // utimensat takes the access time first and the modification time second, so both slots must be
  // filled.
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / rel).c_str(), times, 0), 0);
}

TEST(HashTree, WhatTheWalkListsAndLeavesOut) {
  // The capture must exist before the walk, or its warnings would be missed.
  telemetry::LogCapture lines;
  TempDir t;
  const fs::path root = t.path() / "main";
  put(root, "src/a.txt", "a");
  put(root, "node_modules/pkg/index.js", "js");
  put(root, "target/out.o", "o");
  put(root, "sub/.tolvo/inner.txt", "i");
  put(root, "back\\slash", "b");
  put(root, ".tolvo/store_sync.json", "{}");
  put(root, ".env", "SECRET=1");
  put(root, ".git/config", "c");
  put(root, "src/.hidden/x", "x");
  put(t.path(), "outside.txt", "outside");
  fs::create_symlink(t.path() / "outside.txt", root / "link.txt");
  // The link leads to an ancestor of root, so a walk that followed it would list outside.txt and
  // come back to main again and again.
  fs::create_directory_symlink(t.path(), root / "linkdir");
  ::mkfifo((root / "fifo").c_str(), 0600);
  put(root, std::string("bad\xff", 4), "n");
  put(root, std::string("dir\xfe/in.txt", 10), "n");

  auto cache = std::make_shared<HashCache>();
  auto hashes = hash_tree_blocking(root, cache);
  ASSERT_TRUE(hashes) << hashes.error().chain();
  const HashMap want{
      {"src/a.txt", crypto::sha256_hex("a")},
      {"node_modules/pkg/index.js", crypto::sha256_hex("js")},
      {"target/out.o", crypto::sha256_hex("o")},
      {"sub/.tolvo/inner.txt", crypto::sha256_hex("i")},
      {"back\\slash", crypto::sha256_hex("b")},
  };
  // Whole maps are compared, so an extra path fails the test just as a missing one does.
  EXPECT_EQ(*hashes, want);
  EXPECT_EQ(lines.grep("skipping a file name that is not UTF-8").size(), 2u);
}

TEST(HashTree, MissingRootIsEmpty) {
  TempDir t;
  auto cache = std::make_shared<HashCache>();
  auto hashes = hash_tree_blocking(t.path() / "nope", cache);
  ASSERT_TRUE(hashes);
  EXPECT_TRUE(hashes->empty());
}

// The cache is shown by changing a file behind its back: same size, same
// modification time, other content.
TEST(HashTree, CacheKeepsSettledFilesOnly) {
  struct {
    const char* name;
    int seconds_ago;
    bool reused;
  } cases[] = {{"settled", 10, true}, {"younger than 2 s", 1, false}, {"just now", 0, false}};
  for (const auto& c : cases) {
    TempDir t;
    put(t.path(), "f.txt", "aaa");
    age(t.path(), "f.txt", c.seconds_ago);
    // The nanosecond times are kept from before the rewrite so that they can be put back exactly.
    struct stat before {};
    ::stat((t.path() / "f.txt").c_str(), &before);
    auto cache = std::make_shared<HashCache>();
    ASSERT_TRUE(hash_tree_blocking(t.path(), cache));

    put(t.path(), "f.txt", "bbb");
    // Without this the new modification time would differ from the cached stamp, and even the
    // settled file would be hashed again.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, (t.path() / "f.txt").c_str(), times, 0);
    auto again = hash_tree_blocking(t.path(), cache);
    ASSERT_TRUE(again);
    // The stale hash of "aaa" is the expected result for the settled file: it proves the content
    // was not read a second time.
    EXPECT_EQ(again->at("f.txt"), crypto::sha256_hex(c.reused ? "aaa" : "bbb")) << c.name;

    forget_tree(*cache, t.path());
    auto fresh = hash_tree_blocking(t.path(), cache);
    EXPECT_EQ(fresh->at("f.txt"), crypto::sha256_hex("bbb")) << c.name;
  }
}

TEST(HashTree, UnreadableFileFailsTheWalkAndDropsTheCache) {
  // Permission bits do not stop root, so the open this test needs to fail would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir t;
  put(t.path(), "ok.txt", "x");
  age(t.path(), "ok.txt", 10);
  auto cache = std::make_shared<HashCache>();
  ASSERT_TRUE(hash_tree_blocking(t.path(), cache));
  put(t.path(), "locked.txt", "y");
  fs::permissions(t.path() / "locked.txt", fs::perms::none);
  auto r = hash_tree_blocking(t.path(), cache);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open '" + (t.path() / "locked.txt").native() + "'");
  // The root's whole entry must be gone, not just emptied. Reading trees without the mutex is fine
  // here because no walk is running.
  EXPECT_TRUE(cache->trees.find(t.path()) == cache->trees.end());
}

}  // namespace
}  // namespace tolvo::project_fs::sync
