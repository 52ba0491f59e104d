// tolvo-tool bash as a process: where its command runs, and what a jailed
// command can reach of the processes around it.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/shm.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "src/sandbox/jail.h"
#include "src/sandbox/limits.h"
#include "tests/support/run_process.h"

namespace tolvo::bin {
namespace {

namespace fs = std::filesystem;

// `command` as the inside of a JSON string.
std::string json_text(const std::string& command) {
  const std::string text = nlohmann::json(command).dump();
  return text.substr(1, text.size() - 2);
}

// The ids of the host's System V shared memory segments of `size` bytes.
std::vector<int> shm_segments_of_size(std::uint64_t size) {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the heading
  std::vector<int> ids;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string key;
    int id = -1;
    std::string perms;
    std::uint64_t bytes = 0;
    if (fields >> key >> id >> perms >> bytes && bytes == size) ids.push_back(id);
  }
  return ids;
}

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
  test_support::ProcessResult bash(const std::string& root, const std::string& command, bool jailed = false,
                                   const std::map<std::string, std::optional<std::string>>& env = {}) {
    test_support::ProcessSpec spec;
    spec.program = TOLVO_TOOL_BIN;
    spec.args = {"--root", root};
    if (!jailed) spec.args.push_back("--no-jail");
    spec.args.push_back("bash");
    spec.args.push_back(R"({"command":")" + command + R"("})");
    spec.env = {{"HOME", (dir_ / "home").native()}, {"WORKSPACE_ROOT", (dir_ / "ws").native()},
                {"WORKSPACE_TOKEN", std::nullopt}};
    spec.env.insert(env.begin(), env.end());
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

// As root, a jailed command writes kernel settings back with the values
// they already have: each write is refused by a read-only /proc/sys.
TEST_F(ToolBashMain, KernelSettingsAreReadOnlyInTheJail) {
  if (!sandbox::os::jail_available()) GTEST_SKIP() << sandbox::os::current_level().reason;
  if (::geteuid() != 0) GTEST_SKIP() << "only root may write kernel settings at all";
  const std::vector<std::string> settings = {"kernel/shm_rmid_forced", "kernel/core_pattern", "vm/nr_hugepages"};
  std::string command;
  for (const std::string& s : settings) {
    command += "v=$(cat /proc/sys/" + s + "); { printf '%s\\n' \"$v\" > /proc/sys/" + s + "; } 2>&1; ";
  }
  const test_support::ProcessResult got = bash("root", json_text(command), /*jailed=*/true);
  for (const std::string& s : settings) {
    EXPECT_NE(got.out.find("/proc/sys/" + s + ": Read-only file system"), std::string::npos) << s << ": " << got.out;
  }
}

// A shared memory segment made in the jail ends with it: none is left in
// the host's namespace.
TEST_F(ToolBashMain, NoSharedMemoryOutlivesAJailedCommand) {
  if (!sandbox::os::jail_available()) GTEST_SKIP() << sandbox::os::current_level().reason;
  if (!fs::exists("/usr/bin/ipcmk")) GTEST_SKIP() << "no /usr/bin/ipcmk";
  constexpr std::uint64_t kSize = 777 * 4096;  // a size no other segment has
  ASSERT_TRUE(shm_segments_of_size(kSize).empty());
  const test_support::ProcessResult got =
      bash("root", "ipcmk -M " + std::to_string(kSize) + " >/dev/null && echo made", /*jailed=*/true);
  EXPECT_EQ(got.out, "made\n") << got.err;
  const std::vector<int> left = shm_segments_of_size(kSize);
  for (const int id : left) ::shmctl(id, IPC_RMID, nullptr);
  EXPECT_TRUE(left.empty()) << left.size() << " segment(s) left";
}

// A jailed command that starts sleeps until it can start no more is
// stopped at TOLVO_COMMAND_MAX_TASKS, its shells and the jail's wrapper
// counted. Only builtins run once the sleeps hold the tasks.
TEST_F(ToolBashMain, AJailedCommandIsStoppedAtTheProcessLimit) {
  if (!sandbox::os::jail_available()) GTEST_SKIP() << sandbox::os::current_level().reason;
  if (sandbox::limits::task_bound() == "none") {
    GTEST_SKIP() << "root without a cgroup: commands' process counts are unbounded here";
  }
  const std::string starts = "i=0; while [ $i -lt 100 ]; do sleep 30 & echo >> started; i=$((i+1)); done";
  const std::string command =
      "sh -c '" + starts + "' 2>/dev/null; n=0; while read -r _; do n=$((n+1)); done < started; echo $n";
  const test_support::ProcessResult got =
      bash("root", json_text(command), /*jailed=*/true, {{"TOLVO_COMMAND_MAX_TASKS", "20"}});
  ASSERT_EQ(got.exit_status, 0) << got.out << got.err;
  const int started = std::stoi(got.out);
  EXPECT_GT(started, 5) << got.out;
  EXPECT_LT(started, 20) << got.out;
}

// A jailed command is the first the kernel ends when memory runs out, and
// cannot raise its core limit to dump a core into the workspace.
TEST_F(ToolBashMain, AJailedCommandDiesFirstAndDumpsNoCore) {
  if (!sandbox::os::jail_available()) GTEST_SKIP() << sandbox::os::current_level().reason;
  const test_support::ProcessResult got =
      bash("root", json_text("cat /proc/self/oom_score_adj; ulimit -H -c; ulimit -c unlimited || echo refused"),
           /*jailed=*/true);
  EXPECT_TRUE(got.out.starts_with("1000\n0\nrefused\n")) << got.out;
}

}  // namespace
}  // namespace tolvo::bin
