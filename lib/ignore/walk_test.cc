/*
 * Runs the ignore-aware directory walk over real trees in temporary directories and compares the
 * entries it yields with expected ones. The fixture tests share one tree layout, built anew for
 * each test, while the plain tests build a tree for the case at hand. Simple checks use walk_all,
 * which gathers entries and an error count, and below_start, which drops the start entry and makes
 * the result independent of sibling order. Tests that change the tree midway, open files through
 * the walk or read error texts call next() themselves.
 */
#include "lib/ignore/walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/file.h"
#include "lib/ignore/test_tree.h"
#include "tests/support/deep_tree.h"

namespace tolvo::ignore {

// Found by gtest through argument-dependent lookup.
void PrintTo(FileType t, std::ostream* os) {
  *os << (t == FileType::kRegular ? "file" : t == FileType::kDirectory ? "dir"
          : t == FileType::kSymlink ? "link" : "other");
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::make_entry;
using testing::TempDir;
using testing::walk_all;
using testing::write_file;

// Relative path -> type of every entry below the start.
std::map<std::string, FileType> below_start(const testing::Walked& w) {
  // The start entry has depth 0 and is left out, so expected maps list contents only. Keying by
  // path means that the order in which siblings arrive has no effect on a comparison.
  std::map<std::string, FileType> out;
  for (const Entry& e : w.entries) {
    if (e.depth > 0) out[std::string(e.relative_path())] = e.type;
  }
  return out;
}

constexpr FileType F = FileType::kRegular;
constexpr FileType D = FileType::kDirectory;
constexpr FileType L = FileType::kSymlink;

// One tree with the cases the file tools rely on.
class WalkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& r = tmp_.path();
    // The start sits one level below the temporary directory, which leaves room for an ignore file
    // above it.
    root_ = r + "/root";
    // Matching is case-sensitive: the CAPS.txt rule must hide that file and leave caps.txt in the
    // listing.
    write_file(root_, ".gitignore", "*.log\nCAPS.txt\n");
    write_file(root_, ".git/info/exclude", "excluded.txt\n");
    // A plain descriptor makes a file with its parent directories, and "a -> b" makes a link. The
    // names target and node_modules appear as directory and as file or link, because only the
    // directories are pruned.
    for (const char* desc : {
             "a.log", "caps.txt", "CAPS.txt", ".hidden", ".config/settings", ".git/HEAD",
             "excluded.txt", "target", "node_modules/pkg/index.js", "src/main.c",
             "src/deep/x.log", "src/deep/target/out.bin", "src/deep/node_modules/y.js",
             "src/node_modules -> ../src2", "src/linkdir -> ../src2", "src2/file",
             "outer/target/keep.txt", "outer/target/inner/target/gone.txt",
             "outer/target/inner/ok.txt", "outer/target/inner/node_modules -> ok.txt"}) {
      make_entry(root_, desc);
    }
    // Rules above the start path must not count.
    write_file(r, ".gitignore", "*\n");
  }

  TempDir tmp_;
  std::string root_;
};

TEST_F(WalkFixture, YieldsWhatTheRulesAndPruningLeave) {
  auto w = walk_all(root_);
  EXPECT_EQ(w.errors, 0u);
  ASSERT_FALSE(w.entries.empty());
  EXPECT_EQ(w.entries[0].depth, 0u);
  EXPECT_EQ(w.entries[0].path, root_);
  EXPECT_EQ(w.entries[0].type, D);
  // Missing here are a.log and src/deep/x.log through *.log, CAPS.txt and excluded.txt through
  // their own rules, and the directories called target or node_modules. The file target and the
  // link src/node_modules stay, and .git is listed like any other directory.
  std::map<std::string, FileType> want = {
      {".gitignore", F}, {".git", D}, {".git/info", D}, {".git/info/exclude", F},
      {".git/HEAD", F}, {"caps.txt", F}, {".hidden", F}, {".config", D},
      {".config/settings", F}, {"target", F}, {"src", D}, {"src/main.c", F},
      {"src/deep", D}, {"src/node_modules", L}, {"src/linkdir", L}, {"src2", D},
      {"src2/file", F}, {"outer", D},
  };
  EXPECT_EQ(below_start(w), want);
}

TEST_F(WalkFixture, IsDepthFirstWithEachDirectoryBeforeItsContents) {
  auto w = walk_all(root_);
  std::vector<std::string> open;  // the directories whose contents may come next
  for (const Entry& e : w.entries) {
    std::string path = e.path;
    if (e.depth > 0) {
      // An entry's parent must still be on the stack. Popping down to it closes the directories
      // whose subtrees have ended, and a closed one cannot be reopened, so a late child empties
      // the stack and fails.
      std::string parent = path.substr(0, path.rfind('/'));
      while (!open.empty() && open.back() != parent) open.pop_back();
      ASSERT_FALSE(open.empty()) << path << " does not follow its directory's subtree";
      // The start is pushed at depth 0, so its child at depth 1 sees one open directory, and
      // src/main.c at depth 2 sees two.
      EXPECT_EQ(e.depth, open.size());
    }
    // Links are not pushed, even when they point to a directory, so an entry listed below a link
    // would fail the parent check.
    if (e.type == D) open.push_back(path);
  }
}

TEST_F(WalkFixture, StartFolderNamedTargetIsWalkedAndItsTargetsPruned) {
  auto w = walk_all(root_ + "/outer/target");
  EXPECT_EQ(w.entries.at(0).file_name(), "target");
  // Pruning spares the start itself but still applies below it: inner/target with its gone.txt is
  // absent.
  std::map<std::string, FileType> want = {
      {"keep.txt", F}, {"inner", D}, {"inner/ok.txt", F}, {"inner/node_modules", L}};
  EXPECT_EQ(below_start(w), want);
}

TEST_F(WalkFixture, IgnoreFilesAboveTheStartDoNotApply) {
  auto w = walk_all(root_ + "/src");
  // deep/x.log shows up because the *.log rule lives in the parent of this start. deep/target and
  // deep/node_modules stay hidden, since pruning by name does not depend on an ignore file.
  std::map<std::string, FileType> want = {{"main.c", F},          {"deep", D},
                                          {"deep/x.log", F},      {"node_modules", L},
                                          {"linkdir", L}};
  EXPECT_EQ(below_start(w), want);
}

TEST_F(WalkFixture, DepthOneYieldsDirectChildrenUnderTheStartRules) {
  auto w = walk_all(root_, 1);
  // a.log, CAPS.txt and excluded.txt are still filtered, so the start's rules are in force even
  // when the walk does not descend.
  std::map<std::string, FileType> want = {
      {".gitignore", F}, {".git", D}, {"caps.txt", F}, {".hidden", F}, {".config", D},
      {"target", F},     {"src", D},  {"src2", D},     {"outer", D}};
  EXPECT_EQ(below_start(w), want);
  // The limit counts levels below the start, so 0 leaves the start entry alone.
  EXPECT_EQ(walk_all(root_, 0).entries.size(), 1u);
}

TEST_F(WalkFixture, StartAtAFileYieldsThatFileAlone) {
  // The *.log rule beside this file would hide it in a walk of root_, but a start path is not
  // tested against the rules.
  auto w = walk_all(root_ + "/a.log");
  ASSERT_EQ(w.entries.size(), 1u);
  EXPECT_EQ(w.errors, 0u);
  EXPECT_EQ(w.entries[0].depth, 0u);
  EXPECT_EQ(w.entries[0].type, F);
  EXPECT_EQ(w.entries[0].file_name(), "a.log");
  EXPECT_EQ(w.entries[0].path, root_ + "/a.log");
}

TEST_F(WalkFixture, EntriesJoinTheStartTextAndReportLinksThemselves) {
  // The trailing slash is deliberate: it must neither double up in joined paths nor leave
  // file_name() empty for the start.
  auto w = walk_all(root_ + "/src/");
  ASSERT_FALSE(w.entries.empty());
  EXPECT_EQ(w.entries[0].file_name(), "src");
  for (const Entry& e : w.entries) {
    if (e.relative_path() != "linkdir") continue;
    EXPECT_EQ(e.path, root_ + "/src/linkdir");
    EXPECT_EQ(e.file_name(), "linkdir");
    auto meta = e.metadata();
    ASSERT_TRUE(meta.has_value());
    // This holds only if metadata() describes the link itself; following it would report the
    // directory src2.
    EXPECT_TRUE(S_ISLNK(meta->st_mode));
  }
}

// The start path is the caller's choice of tree: a link there is followed.
TEST_F(WalkFixture, StartAtALinkToADirectoryWalksItsTarget) {
  auto w = walk_all(root_ + "/src/linkdir");
  ASSERT_FALSE(w.entries.empty());
  EXPECT_EQ(w.entries[0].type, D);
  std::map<std::string, FileType> want = {{"file", F}};
  EXPECT_EQ(below_start(w), want);
  // Paths go on from the start text, so the file is named through linkdir and not through src2.
  EXPECT_EQ(w.entries.back().path, root_ + "/src/linkdir/file");
}

TEST(Walk, MissingStartYieldsOneErrorAndNothingElse) {
  TempDir tmp;
  // An empty start path must fail in the same way as a missing one.
  for (std::string start : {tmp.path() + "/missing", std::string()}) {
    auto w = walk_all(start);
    EXPECT_THAT(w.entries, IsEmpty());
    EXPECT_EQ(w.errors, 1u) << start;
  }
}

TEST(Walk, DirectoryThatVanishesIsAnErrorAndTheWalkGoesOn) {
  TempDir tmp;
  make_entry(tmp.path(), "gone/x");
  make_entry(tmp.path(), "kept/y");
  Walk walk = gitignore_walker(tmp.path(), std::nullopt);
  std::vector<std::string> seen;
  size_t errors = 0;
  // Each item has two layers: an empty optional ends the walk, while the result inside it holds
  // either an entry or an error that does not end it.
  while (auto item = walk.next()) {
    if (!*item) {
      ++errors;
      continue;
    }
    seen.emplace_back((*item)->relative_path());
    // The directory has been yielded but not yet entered, so its removal makes the next step into
    // it fail. That is the one error expected, and gone/x is never seen.
    if ((*item)->relative_path() == "gone") std::filesystem::remove_all((*item)->path);
  }
  EXPECT_EQ(errors, 1u);
  // The first entry is the start itself and is skipped. Sibling order is not assumed.
  EXPECT_THAT(std::vector<std::string>(seen.begin() + 1, seen.end()),
              ::testing::UnorderedElementsAre("gone", "kept", "kept/y"));
}

// Which ignore file decides when several speak about one entry.
TEST(Walk, IgnoreFilePrecedence) {
  TempDir tmp;
  const std::string& r = tmp.path();
  // Apart from *.ex, each suffix is hidden by one file and brought back by another, so whether the
  // entry survives shows which of the two decided.
  write_file(r, ".git/info/exclude", "*.ex\n*.gi\n");
  write_file(r, ".gitignore", "!*.gi\n*.ig\n*.deep\n");
  write_file(r, "sub/.gitignore", "!*.deep\n*.shallow\n");
  write_file(r, ".ignore", "!*.ig\n!*.shallow\n");
  for (const char* f : {"a.ex", "a.gi", "a.ig", "sub/a.deep", "sub/a.shallow"}) make_entry(r, f);
  auto w = walk_all(r);
  auto got = below_start(w);
  EXPECT_FALSE(got.count("a.ex"));         // exclude alone
  EXPECT_TRUE(got.count("a.gi"));          // .gitignore over exclude
  EXPECT_TRUE(got.count("a.ig"));          // .ignore over .gitignore
  EXPECT_TRUE(got.count("sub/a.deep"));    // deeper .gitignore over shallower
  EXPECT_TRUE(got.count("sub/a.shallow")); // a shallow .ignore over a deep .gitignore
}

TEST(Walk, DeepTreesKeepTheirRules) {
  TempDir tmp;
  std::string rel;
  for (int i = 0; i < 100; ++i) rel += "d/";
  write_file(tmp.path(), ".gitignore", "*.tmp\n");
  // One rule overrides the *.tmp rule from 100 levels above, and hide.me has no slash, so it must
  // also match in x below. drop.tmp checks that the top rule still reaches this depth.
  write_file(tmp.path(), rel + ".gitignore", "!keep.tmp\nhide.me\n");
  for (const char* f : {"keep.tmp", "drop.tmp", "hide.me", "x/hide.me", "x/show.me"}) {
    make_entry(tmp.path(), rel + f);
  }
  auto w = walk_all(tmp.path());
  EXPECT_EQ(w.errors, 0u);
  std::vector<std::string> files;
  for (const Entry& e : w.entries) {
    if (e.type == F && e.file_name() != ".gitignore") files.push_back(std::string(e.relative_path()));
  }
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre(rel + "keep.tmp", rel + "x/show.me"));
}

// Far deeper than a path can name: every level is walked, its files opened
// through the walk, and the walk climbs back past the descriptors it gave up.
TEST(Walk, TreesDeeperThanAPathAreWalkedWhole) {
  TempDir tmp;
  // With "d/" for each level the deepest relative path takes about 20000 bytes, well over the 4096
  // that Linux accepts in one path.
  constexpr size_t kLevels = 10000;
  const std::string start = tmp.path() + "/deep";
  ::mkdir(start.c_str(), 0755);
  test_support::make_deep_dirs(start, "d", kLevels, [](size_t depth, int fd) {
    if (depth % 1000 == 0) test_support::write_at(fd, "f", std::to_string(depth));
  });
  Walk walk = gitignore_walker(start, std::nullopt);
  size_t errors = 0;
  std::vector<std::string> read;
  while (auto item = walk.next()) {
    if (!*item) {
      ++errors;
      continue;
    }
    if ((*item)->type != F) continue;
    // The full path is too long for a plain open(), so the file has to be opened through the
    // walk's own position in the tree.
    Result<UniqueFd> fd = walk.open(**item, O_RDONLY);
    ASSERT_TRUE(fd) << fd.error().chain();
    Result<std::string> bytes = read_fd(fd->get());
    ASSERT_TRUE(bytes);
    read.push_back(*bytes);
  }
  test_support::remove_tree(start);
  EXPECT_EQ(errors, 0u);
  // Files lie at depths 1000, 2000 and so on up to 10000, which makes ten.
  EXPECT_EQ(read.size(), kLevels / 1000);
}

// A folder moved out of the start while the walk is below it: the walk does
// not list the folder it now finds above, it reports the move.
TEST(Walk, AFolderMovedAwayMidWalkIsLeftNotFollowed) {
  TempDir tmp;
  const std::string start = tmp.path() + "/start", outside = tmp.path() + "/outside";
  for (const std::string& dir : {start, outside}) {
    // Both folders hold the same file names with different contents, so a file opened in the wrong
    // folder gives itself away by reading "out".
    for (int i = 0; i < 20; ++i) write_file(dir, "f" + std::to_string(i), dir == start ? "in" : "out");
  }
  test_support::make_deep_dirs(start, "d", 100);
  Walk walk = gitignore_walker(start, std::nullopt);
  bool moved = false;
  std::vector<std::string> errors;
  while (auto item = walk.next()) {
    if (!*item) {
      errors.push_back(item->error().message());
      continue;
    }
    if (!moved && (*item)->depth == 100) {
      // The walk is now at the bottom of the chain, and d has a new parent. Climbing by ".." from
      // d would arrive in outside instead of start.
      ASSERT_EQ(::rename((start + "/d").c_str(), (outside + "/d").c_str()), 0);
      moved = true;
    }
    if ((*item)->type != F) continue;
    Result<UniqueFd> fd = walk.open(**item, O_RDONLY);
    ASSERT_TRUE(fd);
    EXPECT_EQ(read_fd(fd->get()).value_or(""), "in") << (*item)->path;
  }
  // The moved chain now lies below outside, so this removes it too.
  test_support::remove_tree(outside);
  ASSERT_TRUE(moved);
  EXPECT_THAT(errors, ElementsAre(::testing::HasSubstr("moved during the walk")));
}

// An ignore file is read up to its cap: the rules of the whole lines within
// it count, the first cut file of a walk is reported, the walk goes on.
TEST(Walk, IgnoreFilesAreReadUpToTheirCap) {
  TempDir tmp;
  const std::string& r = tmp.path();
  // The padding is comment lines that add no rules and together reach at least 1048576 bytes,
  // which pushes whatever follows beyond the cap.
  std::string padding;
  while (padding.size() < (1u << 20)) padding += "# padding padding padding padding padding\n";
  write_file(r, ".gitignore", "early.txt\n" + padding + "late.txt\n");
  write_file(r, "sub/.gitignore", "sub_early.txt\n" + padding + "sub_late.txt\n");
  write_file(r, "one/.gitignore", std::string(2u << 20, 'x'));  // no line ends within the cap
  for (const char* f : {"early.txt", "late.txt", "sub/sub_early.txt", "sub/sub_late.txt", "one/x"}) {
    make_entry(r, f);
  }
  Walk walk = gitignore_walker(r, std::nullopt);
  std::vector<std::string> errors, files;
  while (auto item = walk.next()) {
    if (!*item) {
      errors.push_back(item->error().message());
    } else if ((*item)->type == F && (*item)->file_name() != ".gitignore") {
      files.emplace_back((*item)->relative_path());
    }
  }
  std::sort(files.begin(), files.end());
  // The early names are hidden by rules within the cap. The late names remain because their rules
  // were not read.
  EXPECT_THAT(files, ElementsAre("late.txt", "one/x", "sub/sub_late.txt"));
  // Three ignore files exceed the cap, but the walk reports just one of them.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::HasSubstr("is over 1048576 bytes (kMaxIgnoreFileBytes)"));
}

}  // namespace
}  // namespace tolvo::ignore
