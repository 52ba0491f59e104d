#include "src/git_project_fs/git_cmd.h"

#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_awaitable.h"

#include "src/git_project_fs/remote.h"
#include "src/git_project_fs/status.h"

namespace tolvo::git_project_fs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

template <class T>
T run(asio::awaitable<T> task) {
  return test_support::run_awaitable(std::move(task), 1);
}

std::string env_of(const git_cmd::GitCommand& cmd, std::string_view name) {
  std::string out = "(unset)";
  for (const auto& [k, v] : cmd.env) {
    if (k == name) out = v;
  }
  return out;
}

class GitCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("git_cmd_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "main");
    git_ok({"init", "-q", "-b", "main"});
    git_ok({"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "first"});
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string git_ok(std::vector<std::string> args, fs::path where = {}) {
    auto r = run(git_cmd::run_git_output(where.empty() ? dir_ / "main" : where, std::move(args)));
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : "";
  }
  fs::path dir_;
};

TEST_F(GitCmd, OutputIsTrimmedAtTheEnd) {
  const std::string head = git_ok({"rev-parse", "HEAD"});
  EXPECT_EQ(head.size(), 40u);
}

TEST_F(GitCmd, FailureTexts) {
  auto r = run(git_cmd::run_git_output(dir_ / "main", {"rev-parse", "--verify", "nope"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "git rev-parse --verify nope failed in '" + (dir_ / "main").native() + "': fatal: Needed a single revision");

  // Detail falls back to stdout, and an empty detail leaves ": " at the end.
  sandbox::output::ProcessOutput out{{256}, "  from stdout \n", "   \n"};
  EXPECT_EQ(git_cmd::failure_detail(out), "from stdout");
  out.out = "";
  EXPECT_EQ(git_cmd::failure_detail(out), "");

  auto empty = run(git_cmd::run_git_output(dir_ / "missing", {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "spawn git  in '" + (dir_ / "missing").native() + "'");
}

// The host's own git variables and home never reach git; its locale does.
TEST_F(GitCmd, HardenedEnvironment) {
  git_cmd::set_host_environment(std::make_shared<const config::Environment>(config::Environment{
      {"GIT_DIR", "/elsewhere"}, {"GIT_AUTHOR_NAME", "Host User"}, {"LANG", "C.UTF-8"}, {"HOME", "/host-home"}}));
  const auto cmd = git_cmd::git(dir_ / "main");
  EXPECT_EQ(env_of(cmd, "GIT_DIR"), "(unset)");
  EXPECT_EQ(env_of(cmd, "GIT_AUTHOR_NAME"), "(unset)");
  EXPECT_EQ(env_of(cmd, "HOME"), "(unset)");
  EXPECT_EQ(env_of(cmd, "LANG"), "C.UTF-8");
  EXPECT_EQ(env_of(cmd, "GIT_CONFIG_KEY_0"), "core.hooksPath");
  EXPECT_EQ(env_of(cmd, "GIT_CONFIG_KEY_1"), "core.fsmonitor");
  EXPECT_EQ(env_of(cmd, "GIT_ATTR_NOSYSTEM"), "1");
  EXPECT_EQ(env_of(cmd, "GIT_SSH_COMMAND"), "ssh -o BatchMode=yes -o ConnectTimeout=30 -o ServerAliveInterval=15");
  // Hooks never run: a failing pre-commit hook does not stop a commit.
  fs::create_directories(dir_ / "main/.git/hooks");
  std::ofstream(dir_ / "main/.git/hooks/pre-commit") << "#!/bin/sh\nexit 1\n";
  fs::permissions(dir_ / "main/.git/hooks/pre-commit", fs::perms::owner_all);
  git_ok({"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "second"});
  git_cmd::set_host_environment(nullptr);
}

TEST_F(GitCmd, WorktreesArePinnedToTheMainRepository) {
  const fs::path main = dir_ / "main";
  EXPECT_EQ(env_of(git_cmd::git(main / ".tolvo/sessions/s1"), "GIT_DIR"), "(unset)");
  EXPECT_EQ(env_of(git_cmd::git(main), "GIT_DIR"), "(unset)");
  const auto cmd = git_cmd::git(main / ".tolvo/worktrees/s1");
  EXPECT_EQ(env_of(cmd, "GIT_DIR"), (main / ".git/worktrees/s1").native());
  EXPECT_EQ(env_of(cmd, "GIT_COMMON_DIR"), (main / ".git").native());
  EXPECT_EQ(env_of(cmd, "GIT_WORK_TREE"), (main / ".tolvo/worktrees/s1").native());

  git_ok({"worktree", "add", "-q", "-b", "s1", (main / ".tolvo/worktrees/s1").native()});
  EXPECT_EQ(git_ok({"rev-parse", "--abbrev-ref", "HEAD"}, main / ".tolvo/worktrees/s1"), "s1");
}

TEST_F(GitCmd, TokenTravelsOnlyInTheEnvironment) {
  const std::string token = "  ghs_secret123  ";
  const auto config = git_cmd::installation_auth_git_config(token);
  ASSERT_EQ(config.size(), 2u);
  EXPECT_EQ(config[1].second, "AUTHORIZATION: basic eC1hY2Nlc3MtdG9rZW46Z2hzX3NlY3JldDEyMw==");

  auto header = run(git_cmd::run_git_output_auth(dir_ / "main", token, {"config", "--get", "http.extraHeader"}));
  ASSERT_TRUE(header) << header.error().chain();
  EXPECT_EQ(*header, config[1].second);

  auto failed = run(git_cmd::run_git_output_auth(dir_ / "main", token, {"fetch", "nowhere"}));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(), HasSubstr("git fetch nowhere failed in"));
  EXPECT_THAT(failed.error().chain(), Not(HasSubstr("secret")));
  EXPECT_THAT(failed.error().chain(), Not(HasSubstr("eC1hY2Nlc3M")));
}

TEST_F(GitCmd, FetchRemoteBranchTip) {
  const fs::path origin = dir_ / "origin.git";
  git_ok({"clone", "-q", "--bare", (dir_ / "main").native(), origin.native()}, dir_);
  const fs::path work = dir_ / "work";
  git_ok({"clone", "-q", origin.native(), work.native()}, dir_);
  // Advance origin through a second clone.
  const fs::path other = dir_ / "other";
  git_ok({"clone", "-q", origin.native(), other.native()}, dir_);
  git_ok({"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "ahead"}, other);
  git_ok({"push", "-q", "origin", "main"}, other);
  const std::string tip = git_ok({"rev-parse", "HEAD"}, other);

  run(status::fetch_remote_branch_tip(work, "origin", "HEAD", std::nullopt));
  EXPECT_NE(git_ok({"rev-parse", "refs/remotes/origin/main"}, work), tip);
  run(status::fetch_remote_branch_tip(work, "origin", "main", std::string()));
  EXPECT_EQ(git_ok({"rev-parse", "refs/remotes/origin/main"}, work), tip);
  // A failing fetch is ignored.
  run(status::fetch_remote_branch_tip(work, "no-such-remote", "main", std::nullopt));
}

TEST(ParseInstallationAuthUrl, Table) {
  struct Case {
    const char* url;
    const char* token;  // nullptr: no result
    const char* plain;
  } cases[] = {
      {"https://x-access-token:abc@github.com/o/r.git", "abc", "https://github.com/o/r.git"},
      {"  https://x-access-token:abc@h/p  ", "abc", "https://h/p"},
      {"http://x-access-token:abc@h/p", nullptr, nullptr},
      {"https://oauth2:abc@h/p", nullptr, nullptr},
      {"https://x-access-token:@h/p", nullptr, nullptr},
      {"https://x-access-token:abc", nullptr, nullptr},
      {"https://x-access-token:a@b@h/p", "a", "https://b@h/p"},
      {"https://x-access-token:a%40b@h/p", "a@b", "https://h/p"},
      {"https://x-access-token:ab%4@h/p", "ab%4", "https://h/p"},
      {"https://x-access-token:ab%zz@h/p", "ab%zz", "https://h/p"},
  };
  for (const Case& c : cases) {
    const auto got = remote::parse_installation_auth_url(c.url);
    if (!c.token) {
      EXPECT_FALSE(got.has_value()) << c.url;
    } else {
      ASSERT_TRUE(got.has_value()) << c.url;
      EXPECT_EQ(got->token, c.token);
      EXPECT_EQ(got->plain_url, c.plain);
    }
  }
}

}  // namespace
}  // namespace tolvo::git_project_fs
