/*
 * Runs the merge and its git step on real folders below temporary directories, then checks main's
 * files and the returned writes, conflicts and deletions. The usual course is to put the versions
 * into Trees, store the base's bytes as a blob under main, name its hash in the baseline and block
 * on the coroutine. One table covers the mixes of changes on the two sides; other tests cover
 * sizes, names, links and the environment git gets. Tests that install a hook or a host
 * environment have to take it away again for the tests after them.
 */
#include "src/project_fs/merge.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "lib/runtime/test_support.h"
#include "src/git_project_fs/git_cmd.h"
#include "src/project_fs/host_tmp.h"
#include "src/project_fs/layout.h"
#include "src/project_fs/sync.h"
#include "src/paths/test_tree.h"

namespace tolvo::project_fs::merge {
namespace {

namespace fs = std::filesystem;
using paths::testing::get;
using paths::testing::put;
using paths::testing::TempDir;
using Opt = std::optional<std::string>;

// Host folders below `tmp`: the host temporary folder is tmp/state/tolvo/host-tmp.
paths::UserDirs host_dirs(const TempDir& tmp) {
  return {.home = tmp.path().native(), .state_home = (tmp.path() / "state").native(), .workspace_root = tmp.path() / "ws"};
}

struct Trees {
  // Comes first because main, session and dirs are initialised from it; being destroyed last, it
  // outlives them as well.
  TempDir tmp;
  fs::path main = tmp.path() / "main";
  fs::path session = tmp.path() / "main" / ".tolvo" / "sessions" / "s";
  HashCacheHandle cache = std::make_shared<HashCache>();
  paths::UserDirs dirs = host_dirs(tmp);
};

// An absent content leaves no file, while "" makes an empty one; the rows "main removed" and "main
// emptied" depend on the difference.
void put_opt(const fs::path& root, const std::string& rel, const Opt& content) {
  if (content) put(root, rel, *content);
}

std::string h(const std::string& s) { return crypto::sha256_hex(s); }

TEST(Merge, EachSideByEachSide) {
  const std::string A = "alpha\n";
  const std::string B = "beta\n";
  const std::string C = "gamma\n";
  struct Row {
    const char* name;
    Opt base, main, session;
    bool blob;  // the base's blob is in main's store
    Opt main_after;
    Opt reason;    // a conflict with this reason
    bool written;  // a plain write into main
    bool deleted;
  } rows[] = {
      {"both unchanged", A, A, A, true, A, {}, false, false},
      {"main changed", A, B, A, true, B, {}, false, false},
      {"main removed", A, {}, A, true, {}, {}, false, false},
      {"session changed", A, A, C, true, C, {}, true, false},
      {"both changed alike", A, C, C, true, C, {}, false, false},
      {"both changed, clean text merge", "1\n2\n3\n4\n", "1m\n2\n3\n4\n", "1\n2\n3\n4s\n", true, "1m\n2\n3\n4s\n", {},
       true, false},
      {"both changed, text conflict", "x\n", "main\n", "session\n", true, "main\n", "merge", false, false},
      {"session changed, main removed", A, {}, C, true, C, {}, true, false},
      {"session removed", A, A, {}, true, {}, {}, false, true},
      {"session removed, main changed", A, B, {}, true, B, "concurrent", false, false},
      {"both removed", A, {}, {}, true, {}, {}, false, false},
      {"session added", {}, {}, C, false, C, {}, true, false},
      {"both added alike", {}, C, C, false, C, {}, false, false},
      {"both added differently", {}, B, C, false, B, "concurrent", false, false},
      {"binary on both sides", std::string("a\0", 2), std::string("b\0", 2), std::string("c\0", 2), true,
       std::string("b\0", 2), "binary", false, false},
      {"binary changed in the session only", std::string("a\0", 2), std::string("a\0", 2), std::string("c\0", 2), true,
       std::string("c\0", 2), {}, true, false},
      {"base blob missing", A, B, C, false, B, "concurrent", false, false},
      {"main emptied", A, "", C, true, C, {}, true, false},
      {"session back to base while main differs", "1\n", "2\n", "1\n", true, "2\n", {}, false, false},
  };
  auto rt = runtime::testing::make_runtime();
  for (const Row& r : rows) {
    Trees t;
    put_opt(t.main, "f.txt", r.main);
    put_opt(t.session, "f.txt", r.session);
    // A file nobody changed: writes, conflicts and deleted are compared whole below, so it shows
    // that nothing beside f.txt is reported. It also gives the session a folder in the rows where
    // f.txt is absent.
    put(t.session, "other.txt", "keep");
    put(t.main, "other.txt", "keep");
    sync::HashMap baseline{{"other.txt", h("keep")}};
    // The hash goes into the baseline even when the blob isn't stored; "base blob missing" needs
    // that to get as far as looking for the base.
    if (r.base) baseline["f.txt"] = h(*r.base);
    if (r.base && r.blob) put(t.main, ".tolvo/blobs/" + h(*r.base), *r.base);

    auto merged = rt->block_on(merge_session_into_main_by_hash(t.session, t.main, baseline, t.cache, t.dirs));
    ASSERT_TRUE(merged) << r.name << ": " << merged.error().chain();
    EXPECT_EQ(r.main_after ? get(t.main, "f.txt") : std::string("<missing>"), r.main_after.value_or("<missing>"))
        << r.name;
    if (r.reason) {
      ASSERT_EQ(merged->conflicts.size(), 1u) << r.name;
      const FileConflictInfo& c = merged->conflicts[0];
      EXPECT_EQ(c.path, "f.txt") << r.name;
      EXPECT_EQ(c.reason, *r.reason) << r.name;
      if (!r.session) {  // a removal main's change overrode: nothing written beside it
        EXPECT_EQ(c.conflict_path, "f.txt") << r.name;
        EXPECT_TRUE(merged->writes.empty()) << r.name;
      } else {
        EXPECT_TRUE(c.conflict_path.starts_with("f.conflict.") && c.conflict_path.ends_with(".txt")) << c.conflict_path;
        EXPECT_EQ(get(t.main, c.conflict_path), *r.session) << r.name;
        EXPECT_EQ(merged->writes, (std::vector<HashMergeWrite>{{"f.txt", c.conflict_path, true}})) << r.name;
      }
    } else {
      EXPECT_TRUE(merged->conflicts.empty()) << r.name;
      const std::vector<HashMergeWrite> want_writes =
          r.written ? std::vector<HashMergeWrite>{{"f.txt", "f.txt", false}} : std::vector<HashMergeWrite>{};
      EXPECT_EQ(merged->writes, want_writes) << r.name;
    }
    EXPECT_EQ(merged->deleted, r.deleted ? std::vector<std::string>{"f.txt"} : std::vector<std::string>{}) << r.name;
  }
}

// Files over the size limit on any side merge as binary ones: copied whole
// from the one side that changed them, a conflict where both did, never
// merged as text.
TEST(Merge, LargeFilesMergeAsBinaryOnes) {
  // Grows line by line until it is just past the limit, so each text built around it is over the
  // limit as well.
  std::string filler;
  while (filler.size() <= sync::kMaxMergeFileBytes) filler += "the same line of text in every version\n";
  const std::string base = "a\n" + filler + "z\n";
  // Main edits the first line and the session the last, which git could merge cleanly; a "binary"
  // conflict therefore shows that no text merge was used.
  const std::string main_edit = "A\n" + filler + "z\n";
  const std::string session_edit = "a\n" + filler + "Z\n";
  struct Row {
    const char* name;
    // In the last row base and session are 2 bytes each, so main's size alone has to make the file
    // binary.
    std::string base, main, session;
    std::string main_after;
    bool conflict;
  } rows[] = {
      {"changed in the session only", base, base, session_edit, session_edit, false},
      {"changed on both sides", base, main_edit, session_edit, main_edit, true},
      {"large in main only, both changed", "a\n", main_edit, "b\n", main_edit, true},
  };
  auto rt = runtime::testing::make_runtime();
  for (const Row& r : rows) {
    Trees t;
    put(t.main, "f.txt", r.main);
    put(t.session, "f.txt", r.session);
    put(t.main, ".tolvo/blobs/" + h(r.base), r.base);
    sync::HashMap baseline{{"f.txt", h(r.base)}};
    auto merged = rt->block_on(merge_session_into_main_by_hash(t.session, t.main, baseline, t.cache, t.dirs));
    ASSERT_TRUE(merged) << r.name << ": " << merged.error().chain();
    // EXPECT_TRUE with ==, because EXPECT_EQ would print both large texts on a failure.
    EXPECT_TRUE(get(t.main, "f.txt") == r.main_after) << r.name;
    if (r.conflict) {
      ASSERT_EQ(merged->conflicts.size(), 1u) << r.name;
      EXPECT_EQ(merged->conflicts[0].reason, "binary") << r.name;
      EXPECT_TRUE(get(t.main, merged->conflicts[0].conflict_path) == r.session) << r.name;
    } else {
      EXPECT_TRUE(merged->conflicts.empty()) << r.name;
      EXPECT_EQ(merged->writes, (std::vector<HashMergeWrite>{{"f.txt", "f.txt", false}})) << r.name;
    }
  }
}

TEST(Merge, BaseHashFromOutsideNamesNoFile) {
  auto rt = runtime::testing::make_runtime();
  Trees t;
  // Were "../../../base" read as the base, the merge would be clean.
  put(t.tmp.path(), "base", "1\n2\n3\n4\n");
  put(t.main, "f.txt", "1m\n2\n3\n4\n");
  put(t.session, "f.txt", "1\n2\n3\n4s\n");
  // From main/.tolvo/blobs the three ".." lead to the folder above main, where `base` lies. The
  // string isn't a content hash, so decide looks for no blob and reports "concurrent".
  const sync::HashMap baseline{{"f.txt", "../../../base"}};
  auto merged = rt->block_on(merge_session_into_main_by_hash(t.session, t.main, baseline, t.cache, t.dirs));
  ASSERT_TRUE(merged) << merged.error().chain();
  ASSERT_EQ(merged->conflicts.size(), 1u);
  EXPECT_EQ(merged->conflicts[0].reason, "concurrent");
  EXPECT_EQ(get(t.main, "f.txt"), "1m\n2\n3\n4\n");
}

// The split is at the last dot of the whole path, so "release.2/README" is cut inside its folder
// name, and "archive.tar.gz" keeps ".tar" in front of the suffix.
TEST(Merge, ConflictCopyNames) {
  struct {
    const char* rel;
    int n;
    const char* copy;
  } cases[] = {
      {"notes/plan.md", 1, "notes/plan.conflict.1700000000.md"},
      {"src/archive.tar.gz", 1, "src/archive.tar.conflict.1700000000.gz"},
      {"Makefile", 1, "Makefile.conflict.1700000000"},
      {"notes.", 1, "notes..conflict.1700000000"},
      {".env", 1, ".env.conflict.1700000000"},
      {"release.2/README", 1, "release.conflict.1700000000.2/README"},
      {"notes/plan.md", 2, "notes/plan.conflict.1700000000-2.md"},
      {"Makefile", 3, "Makefile.conflict.1700000000-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_path_at(c.rel, 1700000000, c.n), c.copy) << c.rel;
}

TEST(Merge, ConflictCopyInTheSameSecondKeepsTheEarlierOne) {
  auto rt = runtime::testing::make_runtime();
  Trees t;
  put(t.main, "f.txt", "main\n");
  put(t.session, "f.txt", "session\n");
  // The merge reads the clock itself, later than this, so the earlier copies cover 32 seconds:
  // from one before now to 30 after.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // An earlier copy for every second the merge could take its name from.
  for (auto s = now - 1; s <= now + 30; ++s) put(t.main, conflict_path_at("f.txt", s), "earlier copy\n");
  const sync::HashMap baseline{{"f.txt", h("x\n")}};
  put(t.main, ".tolvo/blobs/" + h("x\n"), "x\n");
  auto merged = rt->block_on(merge_session_into_main_by_hash(t.session, t.main, baseline, t.cache, t.dirs));
  ASSERT_TRUE(merged) << merged.error().chain();
  ASSERT_EQ(merged->conflicts.size(), 1u);
  const std::string used = merged->conflicts[0].conflict_path;
  EXPECT_TRUE(used.find("-2.txt") != std::string::npos) << used;
  EXPECT_EQ(get(t.main, used), "session\n");
  for (auto s = now - 1; s <= now + 30; ++s) EXPECT_EQ(get(t.main, conflict_path_at("f.txt", s)), "earlier copy\n");
}

// A script named git stands first on PATH, writes down its environment and then runs the real git,
// so the test sees what the merge process gets and still checks a real merge.
TEST(Merge, TextMergeSeesNoSecretOfTheHost) {
  TempDir bin;
  const fs::path dump = bin.path() / "env.txt";
  put(bin.path(), "git", "#!/bin/sh\nenv > '" + dump.native() + "'\nexec /usr/bin/git \"$@\"\n");
  // Without the execute bit the search through PATH would pass over the script.
  fs::permissions(bin.path() / "git", fs::perms::owner_all);
  git_project_fs::git_cmd::set_host_environment(std::make_shared<const config::Environment>(
      config::Environment{{"PATH", bin.path().native() + ":/usr/bin:/bin"},
                          {"WORKSPACE_TOKEN", "wt-secret"},
                          {"OPENAI_API_KEY", "sk-secret"}}));
  Result<std::optional<std::string>> merged = fail("not run");
  {
    auto rt = runtime::testing::make_runtime();
    merged = rt->block_on(try_git_merge_file("1m\n2\n3\n", "1\n2\n3\n", "1\n2\n3s\n", host_dirs(bin)));
  }
  // Reset before the assertions: a failing ASSERT returns at once and would leave these settings
  // to later tests.
  git_project_fs::git_cmd::set_host_environment(nullptr);
  ASSERT_TRUE(merged) << merged.error().chain();
  ASSERT_TRUE(*merged);
  EXPECT_EQ(**merged, "1m\n2\n3s\n");
  const std::string env = get(bin.path(), "env.txt");
  // Shows that the script ran with the hardened environment; on an empty dump the next check would
  // pass without proving anything.
  EXPECT_NE(env.find("GIT_CONFIG_NOSYSTEM=1"), std::string::npos) << env;
  EXPECT_EQ(env.find("secret"), std::string::npos) << env;
}

// A conflict is a successful call with an empty optional, unlike a failed one; the merge turns it
// into a conflict copy.
TEST(Merge, TextMergeConflictsGiveNothing) {
  auto rt = runtime::testing::make_runtime();
  TempDir tmp;
  auto merged = rt->block_on(try_git_merge_file("main\n", "base\n", "session\n", host_dirs(tmp)));
  ASSERT_TRUE(merged) << merged.error().chain();
  EXPECT_FALSE(*merged);
}

// The merge's temporary files live in the host's own folder under its state
// home; links planted there before the writes are never written through.
TEST(Merge, TextMergeTemporaryFilesFollowNoLink) {
  TempDir host;
  const paths::UserDirs dirs = host_dirs(host);
  auto root = host_tmp::host_tmp_dir(dirs);
  ASSERT_TRUE(root) << root.error().chain();
  EXPECT_EQ(*root, host.path() / "state/tolvo/host-tmp");
  struct stat st {};
  ASSERT_EQ(::lstat(root->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  TempDir victims;
  std::vector<fs::path> made;
  // Each of the three names gets its turn, so the later rounds fail after earlier files were
  // already written.
  for (const char* planted : {"main", "base", "session"}) {
    SCOPED_TRACE(planted);
    put(victims.path(), planted, "victim\n");
    // Plants the link in the new folder before the merge writes its files there. The closure
    // refers to `made` and `planted`, so it is taken off again before they go.
    host_tmp::testing::set_made_hook([&](const fs::path& dir) {
      made.push_back(dir);
      fs::create_symlink(victims.path() / planted, dir / planted);
    });
    auto rt = runtime::testing::make_runtime();
    auto merged = rt->block_on(try_git_merge_file("1m\n2\n3\n", "1\n2\n3\n", "1\n2\n3s\n", dirs));
    host_tmp::testing::set_made_hook({});
    // The exclusive create fails on the planted name, so the call ends in an error instead of
    // writing to the link's target.
    EXPECT_FALSE(merged);
    EXPECT_EQ(get(victims.path(), planted), "victim\n");
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.back().parent_path(), *root);
    EXPECT_FALSE(fs::exists(fs::symlink_status(made.back())));
  }
}

// A home folder below /tmp, as the end-to-end tests and some CI runners have
// it, still gives the text merge its host-only folder.
TEST(Merge, TextMergeWithTheHomeBelowTmp) {
  // An array, because mkdtemp replaces the X characters in place.
  char home[] = "/tmp/merge-home-XXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  // Only the home is given, so the state folder falls back to .local/state below it.
  const paths::UserDirs dirs = paths::UserDirs::resolve({.home = home});

  auto rt = runtime::testing::make_runtime();
  auto merged = rt->block_on(try_git_merge_file("1m\n2\n3\n", "1\n2\n3\n", "1\n2\n3s\n", dirs));
  auto root = host_tmp::host_tmp_dir(dirs);

  std::error_code ec;
  fs::remove_all(home, ec);
  ASSERT_TRUE(merged) << merged.error().chain();
  EXPECT_EQ(*merged, Opt("1m\n2\n3s\n"));
  ASSERT_TRUE(root) << root.error().chain();
  EXPECT_EQ(*root, fs::path(home) / ".local/state/tolvo/host-tmp");
}

// A background command swaps the session's file for a link to a secret and
// back while the host merges: the secret never reaches main.
TEST(Merge, FileSwappedForALinkNeverCarriesItsTarget) {
  auto rt = runtime::testing::make_runtime();
  Trees t;
  put(t.tmp.path(), "secret", "SECRET KEY\n");
  put(t.main, "a.txt", "base\n");
  put(t.main, ".tolvo/blobs/" + h("base\n"), "base\n");
  put(t.session, "a.txt", "session edit\n");
  const sync::HashMap baseline{{"a.txt", h("base\n")}};

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const fs::path file = t.session / "a.txt";
    const fs::path tmp_link = t.session / "a.link";
    const fs::path tmp_file = t.session / "a.new";
    // Link and file are prepared under other names and moved in with rename, which replaces a.txt
    // in one step, so a merge finds one or the other and no gap between them.
    while (!stop.load()) {
      std::error_code ec;
      fs::create_symlink(t.tmp.path() / "secret", tmp_link, ec);
      ::rename(tmp_link.c_str(), file.c_str());
      // The temporary stream closes at the end of the statement, so the text is complete before
      // the rename.
      std::ofstream(tmp_file) << "session edit\n";
      ::rename(tmp_file.c_str(), file.c_str());
      swaps.fetch_add(1);
    }
  });
  int merges = 0;
  // Goes on until there are 200 of each, so merges and swaps get many chances to overlap even if
  // one side runs much faster.
  while (merges < 200 || swaps.load() < 200) {
    // The result isn't checked, since a merge that meets the link may fail; what counts is what
    // main holds afterwards.
    auto merged = rt->block_on(merge_session_into_main_by_hash(t.session, t.main, baseline, t.cache, t.dirs));
    ++merges;
    // Looks beyond a.txt, because a.link and a.new also lie in the session and conflict copies
    // have names of their own.
    for (const auto& entry : fs::recursive_directory_iterator(t.main)) {
      // The session lies inside main and its a.txt may be the link at this moment, so its files
      // are left out.
      if (entry.is_regular_file() && entry.path().native().find("/.tolvo/sessions/") == std::string::npos) {
        ASSERT_EQ(get(entry.path().parent_path(), entry.path().filename().native()).find("SECRET"), std::string::npos)
            << entry.path();
      }
    }
    put(t.main, "a.txt", "base\n");  // undo a successful merge so the next one merges again
  }
  // The thread uses t, stop and swaps by reference, so it has to end before they are destroyed.
  stop.store(true);
  swapper.join();
}

}  // namespace
}  // namespace tolvo::project_fs::merge
