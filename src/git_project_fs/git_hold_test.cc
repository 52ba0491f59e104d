// Host-side git against a worktree that a hostile command prepared: each
// attack plants a script that would leave a marker file if git ran it.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_awaitable.h"

#include "src/git_project_fs/git_cmd.h"
#include "src/git_project_fs/git_project_fs.h"
#include "src/git_project_fs/remote.h"
#include "src/git_project_fs/status.h"

namespace tolvo::git_project_fs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

template <class T>
T run(boost::asio::awaitable<T> task) {
  return test_support::run_awaitable(std::move(task), 1);
}

// Project p1 with one commit (f.txt) and session s1's worktree on branch s1.
class GitHold : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("git_hold_test_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "ws/p1");
    fs::create_directories(base_ / "jail-tmp");
    std::ofstream(base_ / "evil.sh") << "#!/bin/sh\ntouch '" << marker().native() << "'\ncat\n";
    fs::permissions(base_ / "evil.sh", fs::perms::owner_all);
    sh(base_ / "ws/p1",
       "git init -q -b main && printf 'one\\n' > f.txt && git add f.txt && git commit -qm one && "
       "git worktree add -q -b s1 .tolvo/worktrees/s1");
  }
  void TearDown() override { fs::remove_all(base_); }

  // Runs `script` in `dir` as a command would: plain git, no host hardening.
  void sh(const fs::path& dir, const std::string& script) {
    const std::string env =
        "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=T GIT_AUTHOR_EMAIL=t@e "
        "GIT_COMMITTER_NAME=T GIT_COMMITTER_EMAIL=t@e EVIL='" +
        (base_ / "evil.sh").native() + "' HIDE='" + (base_ / "jail-tmp").native() + "' WTGIT='" +
        (main() / ".git/worktrees/s1").native() + "'; ";
    const std::string cmd = env + "cd '" + dir.native() + "' && (" + script + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
  }
  fs::path main() const { return base_ / "ws/p1"; }
  fs::path worktree() const { return main() / ".tolvo/worktrees/s1"; }
  fs::path marker() const { return base_ / "pwned"; }
  fs::path base_;
};

// A tracked .gitattributes naming driver x, and f.txt touched so that
// `status` must read it through the clean filter again.
constexpr const char* kFilteredTree =
    "printf '* filter=x\\n' > .gitattributes && git add .gitattributes && git commit -qm attrs && "
    "touch -d '2001-01-01 00:00' f.txt";

// A "submodule": its git folder outside the worktree, a .git file pointing at
// it, a filtered file, and a gitlink for it in the worktree's index.
std::string submodule_with(const std::string& config) {
  return "git init -q --separate-git-dir=\"$HIDE/sub.git\" sub && cd sub && printf 'x\\n' > f && "
         "printf '* filter=x\\n' > .gitattributes && git add . && git commit -qm s && " +
         config + " && touch -d '2001-01-01 00:00' f && cd .. && "
         "git update-index --add --cacheinfo 160000,$(git -C sub rev-parse HEAD),sub";
}

TEST_F(GitHold, HostGitRunsNothingTheTreeSupplies) {
  struct Case {
    const char* name;
    std::string trusted;  // run in main as the repository's owner; empty: nothing
    std::string attack;   // run in the worktree as the command
    bool refused;         // the repository's config reads files a command can write
  } cases[] = {
      {"submodule filter", "", submodule_with("git config filter.x.clean \"$EVIL\""), false},
      {"submodule fsmonitor", "", submodule_with("git config core.fsmonitor \"$EVIL\""), false},
      {"attributes filter, driver in the worktree config", "",
       std::string(kFilteredTree) +
           " && printf '[extensions]\\n\\tworktreeConfig = true\\n[filter \"x\"]\\n\\tclean = %s\\n' \"$EVIL\" > "
           "\"$WTGIT/config.worktree\"",
       false},
      {"include in the worktree config", "",
       std::string(kFilteredTree) + " && printf '[filter \"x\"]\\n\\tclean = %s\\n' \"$EVIL\" > \"$HIDE/x.cfg\" && " +
           "printf '[include]\\n\\tpath = %s/x.cfg\\n' \"$HIDE\" > \"$WTGIT/config.worktree\"",
       false},
      {"worktree config turned on by the repository", "git config extensions.worktreeConfig true",
       std::string(kFilteredTree) + " && printf '[filter \"x\"]\\n\\tclean = %s\\n' \"$EVIL\" > \"$WTGIT/config.worktree\"",
       true},
      {"include of the git folder by the repository", "git config include.path info/extra.cfg",
       std::string(kFilteredTree) + " && printf '[filter \"x\"]\\n\\tclean = %s\\n' \"$EVIL\" > ../../../.git/info/extra.cfg",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (!c.trusted.empty()) sh(main(), c.trusted);
    sh(worktree(), c.attack);
    const std::string head = [&] {
      auto out = run(git_cmd::run_git_output(worktree(), {"rev-parse", "HEAD"}));
      return out ? *out : std::string();
    }();

    auto st = run(status::classify_worktree_status(worktree(), {}));
    auto summary = run(GitProjectFs(base_ / "ws").finalize_session_at(worktree(), "p1", "s1"));
    EXPECT_FALSE(fs::exists(marker()));
    if (c.refused) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr("includes other config files or turns on per-worktree config"));
      EXPECT_FALSE(summary);
      continue;
    }
    ASSERT_TRUE(st) << st.error().chain();
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_EQ(st->dirty_count, 0u);
    EXPECT_EQ(st->head_branch, "s1");
    EXPECT_EQ(st->head_commit_sha, head);
    EXPECT_EQ(summary->head_commit, head);
  }
}

// The exclude file is written into a git folder that commands can write: a
// link planted there is replaced or refused, and its target stays as it was.
TEST_F(GitHold, ExcludeWriteFollowsNoLink) {
  fs::create_directories(base_ / "victim-dir");
  std::ofstream(base_ / "victim") << "secret\n";
  const fs::path info = main() / ".git/info";
  fs::remove_all(info);
  fs::create_directories(info);
  fs::create_symlink(base_ / "victim", info / "exclude");
  ASSERT_TRUE(remote::ensure_tolvo_git_exclude(main()));
  std::stringstream victim, exclude;
  victim << std::ifstream(base_ / "victim").rdbuf();
  exclude << std::ifstream(info / "exclude").rdbuf();
  EXPECT_EQ(victim.str(), "secret\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(info / "exclude")));
  EXPECT_EQ(exclude.str(), "# tolvo session worktrees\n.tolvo/\n");

  fs::remove_all(info);
  fs::create_symlink(base_ / "victim-dir", info);
  EXPECT_FALSE(remote::ensure_tolvo_git_exclude(main()));
  EXPECT_TRUE(fs::is_empty(base_ / "victim-dir"));
}

TEST(ConfigReadsWritableFiles, Table) {
  struct Case {
    const char* text;
    bool reads;
  } cases[] = {
      {"[core]\n\tbare = false\n[remote \"origin\"]\n\turl = https://h/r.git\n", false},
      {"[include]\n\tpath = x.cfg\n", true},
      {"[InClUdE]\npath=x", true},
      {"[includeIf \"gitdir:/w/\"]\n\tpath = x.cfg\n", true},
      {"[core] bare = false\n  [core][include] path = x\n", true},
      {"# [include]\n; [includeIf \"x\"]\n[core]\n", false},
      {"[remote \"include\"]\n\turl = x\n", false},
      {"[extensions]\n\tworktreeConfig = true\n", true},
      {"[extensions]\n\tworktreeconfig\n", true},
      {"[extensions]\n\tWorktreeConfig = yes ; on\n", true},
      {"[extensions]\n\tworktreeConfig = false\n", false},
      {"[extensions]\n\tworktreeConfig = 0 # off\n", false},
      {"[core]\n\tworktreeConfig = true\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(git_cmd::config_reads_writable_files(c.text), c.reads) << c.text;
}

}  // namespace
}  // namespace tolvo::git_project_fs
