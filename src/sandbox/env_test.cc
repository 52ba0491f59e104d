#include "src/sandbox/env.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tolvo::sandbox {
namespace {

namespace fs = std::filesystem;

class ChildEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("env_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  static std::string value(const EnvList& env, const std::string& name) {
    std::string out = "(unset)";
    for (const auto& [k, v] : env) {
      if (k == name) out = v;
    }
    return out;
  }
  fs::path dir_;
  std::string saved_path_;
};

TEST_F(ChildEnv, SearchPath) {
  ::unsetenv("PATH");
  EXPECT_EQ(env::child_search_path(), "/usr/bin:/bin:/usr/local/bin");

  ::setenv("PATH", "/usr/local/bin::/usr/bin:/usr/bin//", 1);
  fs::create_directories(dir_ / "home/.tolvo/skills-venv/bin");
  const std::string venv = (dir_ / "home/.tolvo/skills-venv/bin").native();
  EXPECT_EQ(env::child_search_path(), venv + ":/usr/local/bin:/usr/bin");

  // A skills "folder" that is a file is left out.
  fs::remove_all(dir_ / "home/.tolvo/skills-venv/bin");
  std::ofstream(dir_ / "home/.tolvo/skills-venv/bin") << "x";
  ::setenv("PATH", "/usr/bin", 1);
  EXPECT_EQ(env::child_search_path().find(venv), std::string::npos);
}

TEST_F(ChildEnv, GitBaseEnvironment) {
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("GH_TOKEN", "secret", 1);
  ::setenv("TMPDIR", "/host-tmp", 1);
  ::setenv("SSL_CERT_DIR", "\xFF", 1);  // not UTF-8: left out
  const EnvList env = env::product_git_env();
  EXPECT_EQ(env[0].first, "PATH");
  EXPECT_EQ(value(env, "GIT_CONFIG_GLOBAL"), "/dev/null");
  EXPECT_EQ(value(env, "GH_TOKEN"), "");
  EXPECT_EQ(value(env, "LANG"), "C.UTF-8");
  EXPECT_EQ(value(env, "TMPDIR"), "/host-tmp");
  EXPECT_EQ(value(env, "SSL_CERT_DIR"), "(unset)");
  EXPECT_EQ(value(env, "HOME"), "(unset)");
  ::unsetenv("SSL_CERT_DIR");
  ::unsetenv("GH_TOKEN");
}

TEST_F(ChildEnv, IsolatedEnvironment) {
  ::setenv("TMPDIR", "/host-tmp", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/host/.gitconfig", 1);
  const SandboxHome home = SandboxHome::for_workspace("/ws");
  EXPECT_EQ(home.root, "/ws/.tolvo/sandbox-home");
  const auto env = env::to_map(env::isolated_command_env(home, "   ", "", std::nullopt, "  s1 "));
  EXPECT_EQ(env.at("HOME"), "/ws/.tolvo/sandbox-home");
  EXPECT_EQ(env.at("TMPDIR"), "/ws/.tolvo/sandbox-home/tmp");
  EXPECT_EQ(env.at("GIT_CONFIG_GLOBAL"), "/ws/.tolvo/sandbox-home/.gitconfig");
  EXPECT_EQ(env.at("GIT_AUTHOR_NAME"), "Tolvo");
  EXPECT_EQ(env.at("GIT_COMMITTER_EMAIL"), env::kDefaultGitEmail);
  EXPECT_EQ(env::kDefaultGitEmail.size(), 30u);
  EXPECT_EQ(env.at("TOLVO_SESSION_ID"), "s1");
  EXPECT_FALSE(env.contains("TOLVO_PROJECT_ID"));
}

TEST_F(ChildEnv, MaterializeWritesGitconfig) {
  const SandboxHome home = SandboxHome::for_workspace(dir_);
  ASSERT_TRUE(home.materialize("  Ann  ", "ann@example.com"));
  EXPECT_TRUE(fs::is_directory(home.tmp));
  std::stringstream s;
  s << std::ifstream(home.gitconfig).rdbuf();
  EXPECT_EQ(s.str(),
            "# Tolvo agent sandbox gitconfig. Do not inherit the host profile.\n[user]\n\tname = Ann\n\t"
            "email = ann@example.com\n[credential]\n\thelper =\n[commit]\n\tgpgsign = false\n");
}

// A command replaced the sandbox gitconfig with a link: the host replaces the
// link and leaves its target alone.
TEST_F(ChildEnv, MaterializeReplacesAPlantedLink) {
  const SandboxHome home = SandboxHome::for_workspace(dir_);
  ASSERT_TRUE(home.materialize("Ann", "ann@example.com"));
  std::ofstream(dir_ / "victim") << "victim\n";
  fs::remove(home.gitconfig);
  fs::create_symlink(dir_ / "victim", home.gitconfig);
  ASSERT_TRUE(home.materialize("Ann", "ann@example.com"));
  std::stringstream victim;
  victim << std::ifstream(dir_ / "victim").rdbuf();
  EXPECT_EQ(victim.str(), "victim\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home.gitconfig)));
}

TEST_F(ChildEnv, WhichOnPath) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b/tool");  // a directory of that name is skipped
  fs::create_directories(dir_ / "c");
  std::ofstream(dir_ / "c/tool") << "";
  std::ofstream(dir_ / "a/other") << "";
  std::ofstream(dir_ / "c/other") << "";
  ::setenv("PATH", ((dir_ / "a").native() + ":" + (dir_ / "b").native() + ":" + (dir_ / "c").native()).c_str(), 1);
  EXPECT_EQ(tools::which_on_path("tool"), dir_ / "c/tool");
  EXPECT_EQ(tools::which_on_path("other"), dir_ / "a/other");
  EXPECT_EQ(tools::which_on_path("missing"), std::nullopt);
}

TEST_F(ChildEnv, TolvoHome) {
  ::setenv("TOLVO_HOME", "/custom/place", 1);
  EXPECT_EQ(skill_env::tolvo_home(), fs::path("/custom/place"));
  ::unsetenv("TOLVO_HOME");
  EXPECT_EQ(skill_env::tolvo_home(), dir_ / "home/.tolvo");
}

}  // namespace
}  // namespace tolvo::sandbox
