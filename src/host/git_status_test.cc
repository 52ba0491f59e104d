#include "src/host/git_status.h"

#include "src/git_project_fs/git_cmd.h"

#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_awaitable.h"

namespace tolvo::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using git_project_fs::status::WorktreeStatus;

template <class T>
T run(asio::awaitable<T> task) {
  return test_support::run_awaitable(std::move(task), 1);
}

// The test's own git commands: no user or system configuration, a fixed identity.
constexpr const char* kGitEnv =
    "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=T GIT_AUTHOR_EMAIL=t@e "
    "GIT_COMMITTER_NAME=T GIT_COMMITTER_EMAIL=t@e; ";

// A workspace with project p1 cloned from a bare origin, and session
// worktrees created on demand.
class GitStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = fs::temp_directory_path() / ("git_status_test_" + std::to_string(::getpid()));
    fs::remove_all(ws_);
    fs::create_directories(ws_);
    sh("git init -q -b main seed && git -C seed commit -q --allow-empty -m one && "
       "git clone -q --bare seed origin.git && git clone -q origin.git p1");
  }
  void TearDown() override { fs::remove_all(ws_); }

  void sh(const std::string& script) {
    const std::string cmd = std::string(kGitEnv) + "cd '" + ws_.native() +
                            "' && (" + script + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
  }
  fs::path worktree(const std::string& session, const std::string& branch) {
    sh("git -C p1 worktree add -q -b " + branch + " .tolvo/worktrees/" + session);
    return ws_ / "p1/.tolvo/worktrees" / session;
  }
  Result<WorktreeStatus> status(GitStatusRequest r) { return run(inspect(r, ws_)); }
  static GitStatusRequest request(std::string project, std::string session) {
    GitStatusRequest r;
    r.request_id = "r1";
    r.project_id = std::move(project);
    r.session_id = std::move(session);
    return r;
  }
  fs::path ws_;
};

TEST_F(GitStatus, RefusesBadIdsAndOptionLikeValues) {
  for (auto [project, session] : {std::pair{"..", "s1"}, {"a/b", "s1"}, {"p1", ""}, {"p1", "  "}}) {
    auto r = status(request(project, session));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "project_id and session_id are required");
  }
  worktree("s1", "s1");
  GitStatusRequest r = request("p1", "s1");
  r.remote_name = "--upload-pack=touch " + (ws_ / "pwned").native();
  auto refused = status(r);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("remote_name must not start with '-'"));
  r.remote_name = std::nullopt;
  r.default_branch = "ma\nin";  // a control character inside the trimmed word
  EXPECT_FALSE(status(r));
  EXPECT_FALSE(fs::exists(ws_ / "pwned"));
}

// The check applies to the trimmed word git receives, for both fields.
TEST_F(GitStatus, OptionWordsCheckedAfterTrimming) {
  worktree("s1", "s1");
  struct Case {
    const char* value;
    bool accepted;
  };
  for (const Case& c : {Case{"  --upload-pack=x  ", false}, Case{"\t-x", false}, Case{" origin ", true}}) {
    for (const bool remote : {true, false}) {
      GitStatusRequest r = request("p1", "s1");
      (remote ? r.remote_name : r.default_branch) = c.value;
      auto got = status(r);
      SCOPED_TRACE(std::string(remote ? "remote_name=" : "default_branch=") + c.value);
      if (c.accepted) {
        EXPECT_TRUE(got) << got.error().chain();
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), std::string(remote ? "remote_name" : "default_branch") +
                                             " must not start with '-' or contain control characters");
      }
    }
  }
}

TEST_F(GitStatus, MissingWorktree) {
  auto r = status(request("p1", "nope"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "session worktree not found at '" + (ws_ / "p1/.tolvo/worktrees/nope").native() + "'");
}

TEST_F(GitStatus, CleanPushedBranchThenDirtyFiles) {
  const fs::path wt = worktree("s1", "s1");
  sh("git -C p1/.tolvo/worktrees/s1 push -q origin s1");
  auto clean = status(request("p1", "s1"));
  ASSERT_TRUE(clean) << clean.error().chain();
  EXPECT_EQ(clean->dirty_count, 0u);
  EXPECT_EQ(clean->ahead_count, 0u);
  EXPECT_EQ(clean->ahead_state, "known");
  EXPECT_EQ(clean->head_branch, "s1");
  EXPECT_EQ(clean->head_commit_sha.size(), 40u);

  sh("cd p1/.tolvo/worktrees/s1 && echo a > a && echo b > b && git add a b && git commit -q -m files && "
     "echo x >> a && echo y >> b && mkdir new && touch new/1 new/2 new/3");
  auto dirty = status(request("p1", "s1"));
  ASSERT_TRUE(dirty);
  EXPECT_EQ(dirty->dirty_count, 5u);
  EXPECT_EQ(dirty->ahead_count, 1u);  // the local commit is not on origin/s1
}

TEST_F(GitStatus, ComparisonFallbacks) {
  worktree("s1", "feature");
  sh("cd p1/.tolvo/worktrees/s1 && git commit -q --allow-empty -m a && git commit -q --allow-empty -m b");
  auto base = status(request("p1", "s1"));  // no origin/feature, no upstream: the base branch
  ASSERT_TRUE(base);
  EXPECT_EQ(base->ahead_count, 2u);
  EXPECT_EQ(base->ahead_state, "known");

  sh("git -C p1/.tolvo/worktrees/s1 checkout -q --detach");
  GitStatusRequest no_fallback = request("p1", "s1");
  no_fallback.allow_base_ahead_fallback = false;
  auto detached = status(no_fallback);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->head_branch, "HEAD");
  EXPECT_EQ(detached->ahead_state, "unknown");
  EXPECT_EQ(detached->ahead_count, 0u);

  GitStatusRequest blanks = request("p1", "s1");
  blanks.remote_name = "  ";
  blanks.default_branch = "";
  auto with_base = status(blanks);  // "origin" and "main" apply
  ASSERT_TRUE(with_base);
  EXPECT_EQ(with_base->ahead_state, "known");
  EXPECT_EQ(with_base->ahead_count, 2u);
}

TEST_F(GitStatus, UnbornBranchHasNoHead) {
  worktree("s1", "s1");
  sh("cd p1/.tolvo/worktrees/s1 && git checkout -q --orphan fresh");
  GitStatusRequest r0 = request("p1", "s1");
  r0.allow_base_ahead_fallback = false;
  auto r = status(r0);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->head_commit_sha, "");
  EXPECT_EQ(r->head_branch, "");
  EXPECT_EQ(r->ahead_state, "unknown");
}

TEST_F(GitStatus, AuthenticatedUrlLeavesPlainRemoteUrls) {
  worktree("s1", "s1");
  GitStatusRequest r = request("p1", "s1");
  r.authenticated_clone_url = "https://x-access-token:tok@127.0.0.1:9/o/r.git";
  ASSERT_TRUE(status(r));
  std::vector<std::string> args = {"remote", "-v"};
  auto urls = run(git_project_fs::git_cmd::run_git_output(ws_ / "p1/.tolvo/worktrees/s1", args));
  ASSERT_TRUE(urls);
  EXPECT_THAT(*urls, ::testing::HasSubstr("https://127.0.0.1:9/o/r.git (fetch)"));
  EXPECT_THAT(*urls, ::testing::HasSubstr("https://127.0.0.1:9/o/r.git (push)"));
  EXPECT_THAT(*urls, ::testing::Not(::testing::HasSubstr("tok")));
}

TEST(GitStatusLine, Forms) {
  GitStatusRequest r = parse_git_status_request(nlohmann::json::parse(
      R"({"type":"git_status","request_id":"q","session_id":"s","project_id":7,"remote_name":"up"})"));
  EXPECT_EQ(r.project_id, "");  // another JSON type counts as missing
  EXPECT_EQ(r.remote_name, "up");
  EXPECT_EQ(r.allow_base_ahead_fallback, std::nullopt);
  EXPECT_EQ(git_status_result_line(r, fail("boom")),
            R"({"type":"git_status_result","request_id":"q","session_id":"s","success":false,"error":"boom"})");
  EXPECT_EQ(git_status_result_line(r, WorktreeStatus{1, 2, "known", "main", "abc"}),
            R"({"type":"git_status_result","request_id":"q","session_id":"s","success":true,"dirty_count":1,)"
            R"("ahead_count":2,"ahead_state":"known","head_branch":"main","head_commit_sha":"abc"})");
}

}  // namespace
}  // namespace tolvo::host
