/*
 * Checks the search path, the environment lists, the sandbox home on disk and the tool lookup
 * against a scratch folder that the fixture creates before each test and deletes after it. Tests
 * fill that folder, build a host environment whose HOME normally lies in it, and compare what the
 * functions return or write.
 */
#include "src/sandbox/env.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tolvo::sandbox {
namespace {

namespace fs = std::filesystem;

class ChildEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("env_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The host's environment: HOME in the scratch folder, plus `vars`.
  config::Environment host(config::Environment::Vars vars = {}) const {
    vars.emplace("HOME", (dir_ / "home").native());
    return config::Environment(std::move(vars));
  }
  static std::string value(const EnvList& env, const std::string& name) {
    // Scanning to the end returns the last pair of a name, as to_map would; "(unset)" tells a
    // missing variable from an empty one.
    std::string out = "(unset)";
    for (const auto& [k, v] : env) {
      if (k == name) out = v;
    }
    return out;
  }
  fs::path dir_;
};

TEST_F(ChildEnv, SearchPath) {
  // The host has no PATH here, so the built-in default shows; its /usr/local/bin is not repeated
  // even where that folder exists. The exact match needs a machine without the Homebrew and
  // LibreOffice folders.
  EXPECT_EQ(env::child_search_path(host()), "/usr/bin:/bin:/usr/local/bin");

  fs::create_directories(dir_ / "home/.tolvo/skills-venv/bin");
  const std::string venv = (dir_ / "home/.tolvo/skills-venv/bin").native();
  // The empty piece is dropped and "/usr/bin//" is recognised as a second "/usr/bin", which leaves
  // two host entries behind the venv.
  EXPECT_EQ(env::child_search_path(host({{"PATH", "/usr/local/bin::/usr/bin:/usr/bin//"}})),
            venv + ":/usr/local/bin:/usr/bin");

  // A skills "folder" that is a file is left out.
  fs::remove_all(dir_ / "home/.tolvo/skills-venv/bin");
  std::ofstream(dir_ / "home/.tolvo/skills-venv/bin") << "x";
  EXPECT_EQ(env::child_search_path(host({{"PATH", "/usr/bin"}})).find(venv), std::string::npos);
}

TEST_F(ChildEnv, GitBaseEnvironment) {
  const EnvList env = env::product_git_env(host({{"LANG", "C.UTF-8"},
                                                 {"GH_TOKEN", "secret"},
                                                 {"TMPDIR", "/host-tmp"},
                                                 {"SSL_CERT_DIR", "\xFF"}}));  // not UTF-8: left out
  EXPECT_EQ(env[0].first, "PATH");
  EXPECT_EQ(value(env, "GIT_CONFIG_GLOBAL"), "/dev/null");
  EXPECT_EQ(value(env, "GH_TOKEN"), "");
  EXPECT_EQ(value(env, "LANG"), "C.UTF-8");
  EXPECT_EQ(value(env, "TMPDIR"), "/host-tmp");
  EXPECT_EQ(value(env, "SSL_CERT_DIR"), "(unset)");
  EXPECT_EQ(value(env, "HOME"), "(unset)");
}

TEST_F(ChildEnv, IsolatedEnvironment) {
  const config::Environment from = host({{"TMPDIR", "/host-tmp"}, {"GIT_CONFIG_GLOBAL", "/host/.gitconfig"}});
  const SandboxHome home = SandboxHome::for_workspace("/ws");
  EXPECT_EQ(home.root, "/ws/.tolvo/sandbox-home");
  // A blank name and an empty e-mail both select the defaults, a missing project id leaves its
  // variable out, and the session id is trimmed.
  const auto env = env::to_map(env::isolated_command_env(from, home, "   ", "", std::nullopt, "  s1 "));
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
  // create_symlink fails when the name is taken, so the file written by the first call has to go
  // first.
  fs::remove(home.gitconfig);
  fs::create_symlink(dir_ / "victim", home.gitconfig);
  ASSERT_TRUE(home.materialize("Ann", "ann@example.com"));
  std::stringstream victim;
  victim << std::ifstream(dir_ / "victim").rdbuf();
  EXPECT_EQ(victim.str(), "victim\n");
  // symlink_status looks at the entry itself; is_regular_file on the path would follow a link left
  // in place and pass too.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home.gitconfig)));
}

TEST_F(ChildEnv, WhichOnPath) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b/tool");  // a directory of that name is skipped
  fs::create_directories(dir_ / "c");
  std::ofstream(dir_ / "c/tool") << "";
  std::ofstream(dir_ / "a/other") << "";
  std::ofstream(dir_ / "c/other") << "";
  const config::Environment env =
      host({{"PATH", (dir_ / "a").native() + ":" + (dir_ / "b").native() + ":" + (dir_ / "c").native()}});
  // Folder "a" has no "tool" and "b/tool" is a directory, so the search goes on to "c"; "other" is
  // in both "a" and "c", and the earlier entry wins.
  EXPECT_EQ(tools::which_on_path(env, "tool"), dir_ / "c/tool");
  EXPECT_EQ(tools::which_on_path(env, "other"), dir_ / "a/other");
  EXPECT_EQ(tools::which_on_path(env, "missing"), std::nullopt);
}

}  // namespace
}  // namespace tolvo::sandbox
