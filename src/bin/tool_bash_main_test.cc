// tolvo-tool bash as a process: where its command runs, and what a jailed
// command can reach of the processes around it.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "src/sandbox/jail.h"
#include "tests/support/run_process.h"

namespace tolvo::bin {
namespace {

namespace fs = std::filesystem;

class ToolBashMain : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tool_bash_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "ws");
    fs::create_directories(dir_ / "root");
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `command` with the given --root from `cwd`.
  test_support::ProcessResult bash(const std::string& root, const std::string& command, bool jailed = false) {
    test_support::ProcessSpec spec;
    spec.program = TOLVO_TOOL_BIN;
    spec.args = {"--root", root};
    if (!jailed) spec.args.push_back("--no-jail");
    spec.args.push_back("bash");
    spec.args.push_back(R"({"command":")" + command + R"("})");
    spec.env = {{"HOME", (dir_ / "home").native()}, {"WORKSPACE_ROOT", (dir_ / "ws").native()},
                {"WORKSPACE_TOKEN", std::nullopt}};
    spec.cwd = dir_.native();
    return test_support::run_process(spec);
  }

  fs::path dir_;
};

TEST_F(ToolBashMain, RootIsResolvedOrRefused) {
  struct Case {
    std::string root;
    int status;
    std::string out;  // standard output, or a part of standard error
  };
  const Case cases[] = {
      {"root", 0, (dir_ / "root").native() + "\n"},
      {"./root/../root/", 0, (dir_ / "root").native() + "\n"},
      {"missing", 2, "tolvo-tool: --root missing: No such file or directory"},
      {"home/../nowhere", 2, "tolvo-tool: --root home/../nowhere"},
  };
  for (const Case& c : cases) {
    const test_support::ProcessResult got = bash(c.root, "pwd");
    EXPECT_EQ(got.exit_status, c.status) << c.root << ": " << got.err;
    if (c.status == 0) {
      EXPECT_EQ(got.out, c.out) << c.root;
    } else {
      EXPECT_NE(got.err.find(c.out), std::string::npos) << c.root << ": " << got.err;
    }
  }
}

// The process that runs the tool and its other children are out of sight
// and out of reach of a jailed command; its parent is the jail's watch, the
// namespace's second process.
TEST_F(ToolBashMain, JailedCommandCannotSignalTheProcessesAroundIt) {
  if (!sandbox::os::jail_available()) GTEST_SKIP() << sandbox::os::current_level().reason;
  const test_support::ProcessResult got =
      bash("root",
           "kill -0 " + std::to_string(::getpid()) + " 2>/dev/null && echo reached-runner; "
           "kill -0 $PPID && echo parent-in-jail-$PPID",
           /*jailed=*/true);
  EXPECT_EQ(got.exit_status, 0) << got.err;
  EXPECT_EQ(got.out, "parent-in-jail-2\n") << got.err;
}

// Run over the workspace itself, a command moves the sandbox home's folder
// aside and leaves a link to another folder in its place; the next command
// writes its home and /tmp, and nothing reaches that folder.
TEST_F(ToolBashMain, APlantedSandboxHomeLinkIsNeverFollowed) {
  if (!sandbox::os::jail_available()) GTEST_SKIP() << sandbox::os::current_level().reason;
  fs::create_directories(dir_ / "victim");
  const std::string victim = (dir_ / "victim").native();
  const test_support::ProcessResult planted =
      bash("ws", "mv .tolvo .tolvo-old && mkdir .tolvo && ln -s " + victim + " .tolvo/sandbox-home && echo planted",
           /*jailed=*/true);
  ASSERT_EQ(planted.out, "planted\n") << planted.err;
  ASSERT_TRUE(fs::is_symlink(dir_ / "ws/.tolvo/sandbox-home"));
  const test_support::ProcessResult wrote =
      bash("ws", "(echo x > \\\"$HOME/w\\\"; echo x > /tmp/w) 2>/dev/null; echo done", /*jailed=*/true);
  EXPECT_EQ(wrote.out, "done\n") << wrote.err;
  EXPECT_TRUE(fs::is_empty(dir_ / "victim"));
}

}  // namespace
}  // namespace tolvo::bin
