#include "src/git_project_fs/git_project_fs.h"

#include <cstdlib>
#include <fstream>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/git_project_fs/git_cmd.h"
#include "src/git_project_fs/names.h"
#include "src/git_project_fs/remote.h"
#include "lib/runtime/join.h"
#include "lib/runtime/test_support.h"
#include "src/telemetry/capture.h"

namespace tolvo::git_project_fs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

template <class T>
T run(asio::awaitable<T> task) {
  static auto rt = runtime::testing::make_runtime();
  return rt->block_on(std::move(task));
}

TEST(BranchNames, SlugsAndSessionBranches) {
  struct Case {
    std::string text, slug;
  };
  for (const Case& c : std::vector<Case>{{"Fix: Login/Bug #12", "fix-login-bug-12"},
                                         {"   Hello    World   ", "hello-world"},
                                         {"a--b__c", "a-b-c"},
                                         {"-abc-", "abc"},
                                         {"", "work"},
                                         {"!!!", "work"},
                                         {"___", "work"},
                                         {std::string(40, 'X'), std::string(32, 'x')},
                                         {std::string(31, 'a') + "-bbbb", std::string(31, 'a')},
                                         {"Ünïcode café", "ncode-caf"}}) {
    EXPECT_EQ(sanitize_branch_slug(c.text), c.slug) << c.text;
  }
  EXPECT_EQ(session_branch_name_with_slug("1a2b3c4d-0000-4000-8000-000000000000", "fix login"),
            "tolvo/fix-login-1a2b3c4d");
  EXPECT_EQ(session_branch_name_with_slug(" ab-c ", "x"), "tolvo/x-abc");
  EXPECT_EQ(session_branch_name_with_slug("--", "x"), "tolvo/x-session");
}

TEST(GitWords, OptionLikeAndControlCharactersRefused) {
  for (const char* bad : {"-x", "--upload-pack=y", "a\nb", "tab\t", "\x7f"}) EXPECT_FALSE(safe_git_word(bad)) << bad;
  for (const char* good : {"main", "feature/x-1", "origin"}) EXPECT_TRUE(safe_git_word(good)) << good;
}

constexpr const char* kAuthUrl = "https://x-access-token:tok-SECRET-123@git.test/acme/repo.git";
constexpr const char* kPlainUrl = "https://git.test/acme/repo.git";

// The test's own git commands: no user or system configuration, a fixed identity.
constexpr const char* kGitEnv =
    "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=T GIT_AUTHOR_EMAIL=t@e "
    "GIT_COMMITTER_NAME=T GIT_COMMITTER_EMAIL=t@e; ";

// A workspace root, a bare origin reached through the plain URL (a URL rewrite
// in the git site configuration), and a seed checkout for pushing commits.
class GitProjects : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("git_project_fs_test_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "ws");
    sh("git init -q -b main seed && cd seed && echo one > a.txt && git add a.txt && git commit -q -m one && "
       "cd .. && git clone -q --bare seed origin.git && git -C seed remote add origin ../origin.git");
    git_cmd::set_site_config({{"url.file://" + (base_ / "origin.git").native() + ".insteadOf", kPlainUrl},
                              {"user.name", "T"},
                              {"user.email", "t@e"}});
  }
  void TearDown() override {
    git_cmd::set_site_config({});
    fs::remove_all(base_);
  }

  void sh(const std::string& script) {
    const std::string cmd = std::string(kGitEnv) + "cd '" + base_.native() +
                            "' && (" + script + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
  }
  std::string out(const std::string& script) {
    const std::string cmd = std::string(kGitEnv) + "cd '" + base_.native() +
                            "' && (" + script + ") 2>/dev/null";
    std::string text;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
      ::pclose(p);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  void push_commit(const std::string& file) {
    sh("cd seed && echo " + file + " > " + file + " && git add " + file + " && git commit -q -m " + file +
       " && git push -q origin HEAD:main");
  }
  Status clone() { return run(gfs_.ensure_clone("p1", kAuthUrl, "main")); }
  fs::path main() const { return base_ / "ws/p1"; }

  fs::path base_;
  GitProjectFs gfs_{fs::temp_directory_path() / ("git_project_fs_test_" + std::to_string(::getpid())) / "ws"};
  telemetry::LogCapture lines_{*telemetry::Filter::parse("debug")};
};

TEST_F(GitProjects, CloneKeepsOnlyThePlainUrlAndRefreshDiscardsLocalEdits) {
  fs::create_directories(main());
  std::ofstream(main() / "leftover") << "not a repo";
  ASSERT_TRUE(clone());
  EXPECT_FALSE(fs::exists(main() / "leftover"));
  EXPECT_EQ(out("git -C ws/p1 remote get-url origin"), kPlainUrl);
  EXPECT_EQ(out("git -C ws/p1 remote get-url --push origin"), kPlainUrl);
  EXPECT_EQ(out("git -C ws/p1 rev-list --count HEAD"), "1");  // shallow
  EXPECT_EQ(out("grep -c SECRET ws/p1/.git/config; true"), "0");
  EXPECT_THAT(out("cat ws/p1/.git/info/exclude"), HasSubstr(".tolvo/"));

  push_commit("b.txt");
  sh("cd ws/p1 && echo edited > a.txt && git commit -q -am local && echo more > a.txt");
  ASSERT_TRUE(clone());
  EXPECT_EQ(out("cat ws/p1/a.txt"), "one");
  EXPECT_TRUE(fs::exists(main() / "b.txt"));
  EXPECT_EQ(out("git -C ws/p1 rev-parse HEAD"), out("git -C seed rev-parse HEAD"));
  EXPECT_EQ(out("git -C ws/p1 remote get-url origin"), kPlainUrl);
  for (const std::string& line : lines_.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

TEST_F(GitProjects, CloneFallsBackToTheRemoteDefaultBranchAndRefusesBadUrls) {
  ASSERT_TRUE(run(gfs_.ensure_clone("p1", kAuthUrl, "no-such-branch")));
  EXPECT_EQ(out("git -C ws/p1 rev-parse --abbrev-ref HEAD"), "main");
  EXPECT_EQ(lines_.grep("git project cloned").size(), 1u);
  EXPECT_THAT(lines_.grep("git project cloned")[0], HasSubstr("no-such-branch"));

  auto bad = run(gfs_.ensure_clone("p2", "https://other:tok@git.test/acme/repo.git", "main"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "authenticated clone URL with installation token is required");
  auto option = run(gfs_.ensure_clone("p3", kAuthUrl, "  --upload-pack=x "));
  ASSERT_FALSE(option);
  EXPECT_FALSE(fs::exists(base_ / "ws/p3/.git"));
  // A refresh that cannot run keeps the clone and warns.
  ASSERT_TRUE(run(gfs_.ensure_clone("p1", "https://other:tok@git.test/acme/repo.git", "main")));
  EXPECT_EQ(lines_.grep("git pull on ensure_clone failed; continuing with existing clone").size(), 1u);
}

TEST_F(GitProjects, ConcurrentEnsureCloneClonesOnceThenPulls) {
  
  auto both = [this]() -> asio::awaitable<std::pair<bool, bool>> {
    auto a = [this]() -> asio::awaitable<bool> { co_return static_cast<bool>(co_await gfs_.ensure_clone("p1", kAuthUrl, "main")); };
    auto b = [this]() -> asio::awaitable<bool> { co_return static_cast<bool>(co_await gfs_.ensure_clone("p1", kAuthUrl, "main")); };
    auto first = a();
    auto second = b();
    auto [x, y] = co_await runtime::join_all(std::move(first), std::move(second));
    co_return std::pair{x, y};
  };
  auto [x, y] = run(both());
  EXPECT_TRUE(x);
  EXPECT_TRUE(y);
  EXPECT_EQ(lines_.grep("git project cloned").size(), 1u);
  EXPECT_EQ(lines_.grep("git pull on ensure_clone failed").size(), 0u);
}

class Worktrees : public GitProjects {
 protected:
  void SetUp() override {
    GitProjects::SetUp();
    ASSERT_TRUE(clone());
  }
  fs::path wt(const std::string& session) const { return main() / ".tolvo/worktrees" / session; }
};

TEST_F(Worktrees, NewBranchThenReuseThenStaleFolderRecreated) {
  auto first = run(gfs_.init_session_worktree("p1", "11111111-aaaa", std::string("Fix login"), std::nullopt));
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->worktree, wt("11111111-aaaa"));
  EXPECT_EQ(first->branch, "tolvo/fix-login-11111111");
  EXPECT_EQ(first->base_commit, out("git -C ws/p1 rev-parse HEAD"));
  EXPECT_EQ(out("git -C ws/p1 status --porcelain"), "");  // .tolvo is excluded

  sh("cd ws/p1/.tolvo/worktrees/11111111-aaaa && git checkout -q -b renamed");
  auto again = run(gfs_.init_session_worktree("p1", "11111111-aaaa", std::string("other"), std::nullopt));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->branch, "renamed");

  fs::create_directories(wt("s2"));
  auto stale = run(gfs_.init_session_worktree("p1", "s2", std::nullopt, std::nullopt));
  ASSERT_TRUE(stale) << stale.error().chain();
  EXPECT_EQ(stale->branch, "tolvo/work-s2");
  EXPECT_TRUE(fs::exists(wt("s2") / "a.txt"));
  EXPECT_EQ(lines_.grep("stale or empty session worktree path; removing and recreating").size(), 1u);
}

TEST_F(Worktrees, TakenBranchNamesGetSuffixesThenTheShortId) {
  sh("git -C ws/p1 branch tolvo/x-11111111");
  auto one = run(gfs_.init_session_worktree("p1", "11111111", std::string("x"), std::nullopt));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->branch, "tolvo/x-11111111-1");
  sh("cd ws/p1 && for i in $(seq 2 19); do git branch feat-$i; done && git branch feat && git branch feat-1");
  auto taken = run(gfs_.init_session_worktree("p1", "ab-cd", std::nullopt, std::string(" feat ")));
  ASSERT_TRUE(taken) << taken.error().chain();
  EXPECT_EQ(taken->branch, "feat-abcd");
  auto refused = run(gfs_.init_session_worktree("p1", "s3", std::nullopt, std::string("-b")));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(wt("s3")));
}

TEST_F(Worktrees, ExistingBranchFastForwardsOnlyAndRefusesABusyBranch) {
  sh("cd seed && git checkout -q -b feature && echo f > f.txt && git add f.txt && git commit -q -m f && "
     "git push -q origin feature");
  auto got = run(gfs_.init_session_worktree_from_ref("p1", "s1", "feature", "", std::string(kAuthUrl)));
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(got->branch, "feature");
  EXPECT_EQ(got->head_commit, out("git -C seed rev-parse feature"));
  EXPECT_EQ(out("git -C ws/p1 remote get-url origin"), kPlainUrl);

  auto busy = run(gfs_.init_session_worktree_from_ref("p1", "s2", "feature", "", std::nullopt));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "branch 'feature' is already checked out in another worktree");

  // A local commit origin lacks survives the rebuild of the worktree.
  sh("cd ws/p1/.tolvo/worktrees/s1 && echo local > l.txt && git add l.txt && git commit -q -m local");
  const std::string local_tip = out("git -C ws/p1 rev-parse feature");
  sh("rm -rf ws/p1/.tolvo/worktrees/s1 && cd seed && echo g > g.txt && git add g.txt && git commit -q -m g && "
     "git push -q origin feature");
  auto kept = run(gfs_.init_session_worktree_from_ref("p1", "s1", "feature", "", std::nullopt));
  ASSERT_TRUE(kept) << kept.error().chain();
  EXPECT_EQ(kept->head_commit, local_tip);
  EXPECT_EQ(lines_.grep("local branch has commits origin lacks; keeping it").size(), 1u);

  // Behind origin only: moved forward.
  sh("git -C ws/p1 worktree remove --force .tolvo/worktrees/s1 && git -C ws/p1 branch -f feature " +
     out("git -C seed rev-parse feature~1"));
  auto ff = run(gfs_.init_session_worktree_from_ref("p1", "s1", "feature", "", std::nullopt));
  ASSERT_TRUE(ff);
  EXPECT_EQ(ff->head_commit, out("git -C seed rev-parse feature"));

  auto missing = run(gfs_.init_session_worktree_from_ref("p1", "s4", "nope", "", std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "branch 'nope' not found on origin or locally");
}

TEST_F(Worktrees, ReadOnlyIsDetachedAndAttachReusesOrRebuilds) {
  auto ro = run(gfs_.init_read_only_worktree("p1", "r1"));
  ASSERT_TRUE(ro) << ro.error().chain();
  EXPECT_EQ(out("git -C ws/p1/.tolvo/worktrees/r1 rev-parse --abbrev-ref HEAD"), "HEAD");
  EXPECT_EQ(ro->head_commit, out("git -C ws/p1 rev-parse HEAD"));

  auto made = run(gfs_.init_session_worktree("p1", "old", std::nullopt, std::nullopt));
  ASSERT_TRUE(made);
  auto attached = run(gfs_.attach_session_worktree("p1", "new", "old", std::nullopt, std::nullopt));
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->worktree, wt("old"));
  EXPECT_EQ(attached->branch, "tolvo/work-old");

  // The remembered tolvo/ branch is busy in another worktree: a fresh branch from main.
  sh("git -C ws/p1 worktree add -q .tolvo/worktrees/other tolvo/work-old 2>/dev/null || "
     "(git -C ws/p1 worktree remove --force .tolvo/worktrees/old && "
     "git -C ws/p1 worktree add -q .tolvo/worktrees/other tolvo/work-old)");
  auto rebuilt = run(gfs_.attach_session_worktree("p1", "new", "old", std::string("tolvo/work-old"), std::nullopt));
  ASSERT_TRUE(rebuilt) << rebuilt.error().chain();
  EXPECT_EQ(rebuilt->branch, "tolvo/work-old-1");
  EXPECT_EQ(lines_.grep("stored tolvo/ branch not attachable; creating worktree from main").size(), 1u);
}

TEST_F(Worktrees, FinalizeCountsChangedFiles) {
  struct Case {
    const char* name;
    std::string script;  // run in the worktree
    int count;
  };
  const std::vector<Case> cases = {
      {"2 dirty, 3 ahead", "for i in 1 2 3; do git commit -q --allow-empty -m c$i; done && touch d1 d2", 3},
      {"5 dirty, 1 ahead", "git commit -q --allow-empty -m c && touch d1 d2 d3 d4 d5", 5},
      {"clean, nothing ahead", "true", 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string session = "f" + std::to_string(i++);
    auto w = run(gfs_.init_session_worktree("p1", session, std::nullopt, std::nullopt));
    ASSERT_TRUE(w);
    sh("cd ws/p1/.tolvo/worktrees/" + session + " && " + c.script);
    auto got = run(gfs_.finalize_session_at(w->worktree, "p1", session));
    ASSERT_TRUE(got) << c.name << ": " << got.error().chain();
    EXPECT_EQ(got->changed_files_count, c.count) << c.name;
    EXPECT_EQ(got->head_commit, out("git -C ws/p1/.tolvo/worktrees/" + session + " rev-parse HEAD"));
  }

  // Without a "main" branch the rev-list and diff failures are ignored and
  // only the uncommitted changes count.
  auto nomain = run(gfs_.init_session_worktree("p1", "nm", std::nullopt, std::nullopt));
  ASSERT_TRUE(nomain);
  sh("cd ws/p1 && git branch -m main trunk && cd .tolvo/worktrees/nm && git commit -q --allow-empty -m x && "
     "touch u1 u2");
  auto counted = run(gfs_.finalize_session_at(nomain->worktree, "p1", "nm"));
  ASSERT_TRUE(counted) << counted.error().chain();
  EXPECT_EQ(counted->changed_files_count, 2);

  auto blank = run(gfs_.finalize_session_at(nomain->worktree, " ", "nm"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "project_id and session_id are required");
  auto broken = run(gfs_.finalize_session_at(base_ / "no-such-dir", "p1", "nm"));
  EXPECT_FALSE(broken);
}

// A worktree left broken by a command, another session or a kill: the next
// set-up never deletes work. An unusable tree is moved aside whole; one that
// git never finished checking out is made again under the same branch; a
// lock left by a killed git command goes; a detached HEAD registers the
// session's branch; a FIFO in place of the index is refused at once.
TEST_F(Worktrees, BrokenWorktreesKeepTheirWork) {
  const std::string branch = "tolvo/work-b1";
  const auto init = [&] { return run(gfs_.init_session_worktree("p1", "b1", std::nullopt, std::nullopt)); };
  const fs::path admin = main() / ".git/worktrees/b1";
  struct Case {
    const char* name;
    std::string script;  // run in the worktree after set-up
    std::function<void()> check;
    bool moved_aside = false;
  };
  const std::vector<Case> cases = {
      {"orphan checkout", "echo w > work.txt && echo edit >> a.txt && git checkout -q --orphan scratch",
       [&] {
         const std::string aside = out("ls -d ws/p1/.tolvo/set-aside/b1-*");
         ASSERT_FALSE(aside.empty());
         EXPECT_EQ(out("cat " + aside + "/work.txt"), "w");
         EXPECT_EQ(out("tail -1 " + aside + "/a.txt"), "edit");
         EXPECT_EQ(lines_.grep("moved aside with its files").size(), 1u);
       },
       true},
      {"killed worktree add, folder gone",
       "echo initializing > " + (admin / "locked").native() + " && cd .. && rm -rf b1", [] {}},
      {"killed worktree add, folder half made",
       "echo initializing > " + (admin / "locked").native() + " && : > " + (admin / "index.lock").native() +
           " && rm a.txt",
       [&] { EXPECT_TRUE(fs::exists(wt("b1") / "a.txt")); }},
      {"killed git add", ": > " + (admin / "index.lock").native() + " && echo n > new.txt",
       [&] {
         EXPECT_FALSE(fs::exists(admin / "index.lock"));
         EXPECT_TRUE(fs::exists(wt("b1") / "new.txt"));
         sh("cd ws/p1/.tolvo/worktrees/b1 && git add -A");
       }},
      {"detached head", "git checkout -q --detach", [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = init();
    ASSERT_TRUE(made) << made.error().chain();
    ASSERT_EQ(made->branch, branch);
    sh("cd ws/p1/.tolvo/worktrees/b1 && " + c.script);
    auto again = init();
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(again->branch, branch) << "no branch leaked or named HEAD";
    ASSERT_EQ(again->set_aside_to.has_value(), c.moved_aside);
    if (c.moved_aside) {
      EXPECT_TRUE(fs::exists(*again->set_aside_to / "work.txt"));
    }
    EXPECT_FALSE(fs::exists(admin / "locked"));
    EXPECT_EQ(out("git -C ws/p1 branch --list 'tolvo/work-b1-*'"), "");
    c.check();
    run(gfs_.remove_session_worktree("p1", wt("b1")));
    sh("git -C ws/p1 branch -D " + branch + " && rm -rf ws/p1/.tolvo/set-aside");
  }

  auto w = init();
  ASSERT_TRUE(w);
  sh("rm -f " + (admin / "index").native() + " && mkfifo " + (admin / "index").native());
  auto refused = run(gfs_.finalize_session_at(w->worktree, "p1", "b1"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("is not a regular file"));
}

TEST_F(Worktrees, HostileGitPointerIsNotFollowedAndRemovalFallsBack) {
  sh("git init -q -b main elsewhere && cd elsewhere && git commit -q --allow-empty -m decoy");
  auto w = run(gfs_.init_session_worktree("p1", "h1", std::nullopt, std::nullopt));
  ASSERT_TRUE(w);
  std::ofstream(w->worktree / ".git", std::ios::trunc) << "gitdir: " << (base_ / "elsewhere/.git").native() << "\n";
  auto got = run(gfs_.finalize_session_at(w->worktree, "p1", "h1"));
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(got->head_commit, out("git -C ws/p1 rev-parse HEAD"));
  EXPECT_NE(got->head_commit, out("git -C elsewhere rev-parse HEAD"));

  // git refuses to remove a worktree it does not know: the folder goes anyway.
  fs::create_directories(wt("loose") / "sub");
  run(gfs_.remove_session_worktree("p1", wt("loose")));
  EXPECT_FALSE(fs::exists(wt("loose")));
  run(gfs_.remove_session_worktree("p1", w->worktree));
  EXPECT_FALSE(fs::exists(w->worktree));
  EXPECT_EQ(out("git -C ws/p1 worktree list | wc -l"), "1");
}

}  // namespace
}  // namespace tolvo::git_project_fs
