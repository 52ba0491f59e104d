// The git road of set-up, finalisation and discard against the fake workspace
// manager and a real origin reached through a URL rewrite.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/git_project_fs/git_cmd.h"
#include "src/project_fs/store_fixture.h"

namespace tolvo::project_fs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kAuthUrl = "https://x-access-token:tok-SECRET@git.test/acme/repo.git";
constexpr const char* kPlainUrl = "https://git.test/acme/repo.git";

// The test's own git commands: no user or system configuration, a fixed identity.
constexpr const char* kGitEnv =
    "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=T GIT_AUTHOR_EMAIL=t@e "
    "GIT_COMMITTER_NAME=T GIT_COMMITTER_EMAIL=t@e; ";

class GitSession : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    sh("git init -q -b main seed && cd seed && echo one > a.txt && git add a.txt && git commit -q -m one && "
       "cd .. && git clone -q --bare seed origin.git");
    git_project_fs::git_cmd::set_site_config(
        {{"url.file://" + (tmp_.path() / "origin.git").native() + ".insteadOf", kPlainUrl}});
    credentials("p", kAuthUrl, "", true, "");
  }
  void TearDown() override {
    git_project_fs::git_cmd::set_site_config({});
    StoreFixture::TearDown();
  }
  void sh(const std::string& script) {
    const std::string cmd = std::string(kGitEnv) + "cd '" + tmp_.path().native() +
                            "' && (" + script + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
  }
  void credentials(const std::string& project, std::string auth, std::string plain, bool ok, std::string error) {
    fake_->with_state([&](test_support::FakeState& st) {
      proto::GetGitCloneCredentialsResponse& c = st.git_credentials[project];
      c.set_ok(ok);
      c.set_authenticated_clone_url(auth);
      c.set_clone_url(plain);
      c.set_error(error);
      return 0;
    });
  }
  Result<SessionFsContext> init(const std::string& session, std::optional<std::string> type = "git",
                                std::optional<std::string> reuse = std::nullopt, bool read_only = false) {
    InitSessionArgs args;
    args.project_id = "p";
    args.session_id = session;
    args.file_system_type = std::move(type);
    args.reuse_session_id = std::move(reuse);
    args.branch_hint = "Add login page";
    args.read_only = read_only;
    return run(pfs_->init_session(std::move(args)));
  }
  std::vector<proto::GitSessionInitRequest> inits() {
    return fake_->with_state([](test_support::FakeState& st) { return st.git_inits; });
  }
};

TEST_F(GitSession, TwoSessionsGetTheirOwnBranchesAndFinalise) {
  auto a = init("aaaa1111-x");
  ASSERT_TRUE(a) << a.error().chain();
  auto b = init("bbbb2222-y", std::nullopt);  // kind found through the credentials
  ASSERT_TRUE(b) << b.error().chain();
  EXPECT_EQ(a->file_system_type, "git");
  EXPECT_EQ(b->file_system_type, "git");
  EXPECT_EQ(*a->branch, "tolvo/add-login-page-aaaa1111");
  EXPECT_EQ(*b->branch, "tolvo/add-login-page-bbbb2222");
  EXPECT_EQ(a->session_dir, main_dir() / ".tolvo/worktrees/aaaa1111-x");
  EXPECT_EQ(a->worktree_session_id, "aaaa1111-x");
  EXPECT_TRUE(a->clone_initialized);
  EXPECT_EQ(lines_.grep("file_system_type missing; treating project as git based on clone credentials").size(), 1u);

  const auto reg = inits();
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg[0].branch_name(), *a->branch);
  EXPECT_EQ(reg[0].worktree_path(), a->session_dir.native());
  EXPECT_EQ(reg[0].base_commit_sha(), *a->base_commit_sha);
  EXPECT_EQ(fake_->calls_of("GitSessionInit").size(), 4u);  // a probe before each registration

  sh("cd '" + a->session_dir.native() + "' && echo x > new.txt && git add new.txt && git commit -q -m x && touch u");
  auto done = run(pfs_->finalize_session(*a));
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_TRUE(done->conflicts.empty());
  EXPECT_EQ(done->changed_files_count, 1);
  EXPECT_EQ(done->head_commit_sha->size(), 40u);
  auto finals = fake_->with_state([](test_support::FakeState& st) { return st.git_finalized; });
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].project_id(), "p");
  EXPECT_EQ(finals[0].session_id(), "aaaa1111-x");
  for (const std::string& line : lines_.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

TEST_F(GitSession, ReadOnlyAndContinuedSessions) {
  auto ro = init("r1", "git", std::nullopt, true);
  ASSERT_TRUE(ro) << ro.error().chain();
  EXPECT_FALSE(ro->branch);
  EXPECT_EQ(ro->worktree_session_id, "r1");
  EXPECT_EQ(fake_->calls_of("GitSessionInit").size(), 0u);
  ASSERT_TRUE(run(pfs_->discard_session(*ro)));
  EXPECT_FALSE(fs::exists(ro->session_dir));

  auto first = init("old");
  ASSERT_TRUE(first);
  auto next = init("new", "git", std::string(" old "));
  ASSERT_TRUE(next) << next.error().chain();
  EXPECT_EQ(next->session_dir, first->session_dir);
  EXPECT_EQ(next->branch, first->branch);
  EXPECT_EQ(next->worktree_session_id, "old");
  const auto reg = inits();
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg[1].reuse_session_id(), "old");
  // The probe asked for the earlier session's branch.
  proto::GitSessionInitRequest probe;
  ASSERT_TRUE(probe.ParseFromString(fake_->calls_of("GitSessionInit")[2].request));
  EXPECT_EQ(probe.session_id(), "old");
  EXPECT_EQ(probe.base_commit_sha(), "__lookup_branch__");

  auto done = run(pfs_->finalize_session(*next));
  ASSERT_TRUE(done);
  auto finals = fake_->with_state([](test_support::FakeState& st) { return st.git_finalized; });
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].session_id(), "old");
}

TEST_F(GitSession, CredentialFailuresAndAnUnreachableManager) {
  struct Case {
    std::string auth, plain;
    bool ok;
    std::string error, message;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", false, "  ", "git clone credentials unavailable: unknown error"},
           {"", "", false, "no app", "git clone credentials unavailable: no app"},
           {" ", " ", true, "", "git clone credentials missing clone URL"},
           {"", "https://git.test/acme/repo.git", true, "", "ensure git project clone"},
       }) {
    credentials("p", c.auth, c.plain, c.ok, c.error);
    auto got = init("s1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
  credentials("p", kAuthUrl, "", true, "");
  fake_->fail_next("GitSessionInit", 100, grpc::StatusCode::INVALID_ARGUMENT, "down");
  auto got = init("s1");
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(lines_.grep("workspace manager GitSessionInit RPC failed").size(), 1u);
  fake_->fail_next("GitSessionFinalize", 1, grpc::StatusCode::INVALID_ARGUMENT, "down");
  auto untold = run(pfs_->finalize_session(*got));
  ASSERT_TRUE(untold);
  EXPECT_FALSE(untold->manager_told);
  EXPECT_EQ(lines_.grep("GitSessionFinalize RPC failed").size(), 1u);
  // It carries only ids: a lost connection is retried like GitSessionInit.
  fake_->fail_next("GitSessionFinalize", 2, grpc::StatusCode::UNAVAILABLE, "blip");
  auto told = run(pfs_->finalize_session(*got));
  ASSERT_TRUE(told);
  EXPECT_TRUE(told->manager_told);
  EXPECT_EQ(fake_->calls_of("GitSessionFinalize").size(), 4u);

  fs::remove_all(got->session_dir);
  auto gone = run(pfs_->assert_session_ready(*got));
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), HasSubstr("session working directory missing"));
  EXPECT_FALSE(run(pfs_->finalize_session(*got)));
}

}  // namespace
}  // namespace tolvo::project_fs
