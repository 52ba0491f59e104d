// The command jail of the real host against a hostile command: a scripted
// turn whose bash call looks for the host's processes, signals what it can
// see and leaves a child that quits its process group; and one that plants
// what would make the host's own git run a script, then asks the `agent`
// binary for the worktree's status and lets the turn's end measure it.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/sandbox/jail.h"
#include "src/sandbox/proc_test_util.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/run_process.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using e2e::kWait;
using e2e::project_session;
using e2e::user_message;
using nlohmann::json;

// The `agent` binary runs one turn whose bash call is the hostile command.
class JailE2e : public e2e::HostE2e {
 protected:
  void SetUp() override {
    e2e::HostE2e::SetUp();
    if (!sandbox::os::jail_available()) GTEST_SKIP() << sandbox::os::current_level().reason;
  }

  // Runs `command` as the bash call of a turn of session s1 on `seed` and
  // returns what the model was shown of it from the line holding `marker`
  // on; none (the failure reported) when the turn did not finish or the
  // text lacks the marker.
  std::optional<std::string> bash_turn(const std::string& command, const json& seed, std::string_view marker) {
    start_fakes({fake_llm::tool_call_stream({{"call_b", "bash", json{{"command", command}}.dump()}}),
                 fake_llm::text_stream({"Done."})},
                seed);
    start_host_program(TOLVO_AGENT_BIN);
    ping("s1");
    if (!reply("s1", "done")) {
      ADD_FAILURE() << "the turn did not finish: " << output();
      return std::nullopt;
    }
    const std::vector<json> requests = llm_requests(2);
    if (requests.size() != 2u) {
      ADD_FAILURE() << "the model was asked " << requests.size() << " times: " << output();
      return std::nullopt;
    }
    const std::string text = e2e::tool_texts(requests[1]);
    const size_t at = text.find(marker);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << marker << " in " << text;
      return std::nullopt;
    }
    return text.substr(at);
  }

  // Closes the host's input; it exits cleanly.
  void stop_host() {
    host_->close_stdin();
    EXPECT_EQ(host_->wait_exit(kWait), 0) << output();
  }
};

// Whether a live process runs `sleep <seconds>`.
bool sleep_runs(const std::string& seconds) {
  const std::string want = std::string("sleep") + '\0' + seconds + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = 0;
    if (std::sscanf(entry.path().filename().c_str(), "%d", &pid) != 1) continue;
    if (sandbox::testing::proc_cmdline(pid) == want) return true;
  }
  return false;
}

// The children of `pid` (a process of this test's user), any thread's.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

// Whether a live process's command line holds `text` (the launcher's holds
// its command's).
bool any_process_holds(const std::string& text) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = 0;
    if (std::sscanf(entry.path().filename().c_str(), "%d", &pid) != 1) continue;
    if (sandbox::testing::proc_cmdline(pid).find(text) != std::string::npos) return true;
  }
  return false;
}

// The one state letter of /proc/<pid>/stat ('?' when gone).
char state_of(pid_t pid) {
  const std::optional<sandbox::testing::ProcStat> st = sandbox::testing::proc_stat(pid);
  return st ? st->state : '?';
}

// A child of `parent` that is the jail's launcher of a command holding
// `text`, polled for without a pause (the launcher's steps take a moment
// each); 0 after kWait.
pid_t launcher_child(pid_t parent, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const pid_t child : children_of(parent)) {
      const std::string cmdline = sandbox::testing::proc_cmdline(child);
      if (cmdline.starts_with(sandbox::os::kBwrapPath) && cmdline.find(text) != std::string::npos) return child;
    }
  }
  return 0;
}

// A host killed outright (SIGKILL) while its turn's bash call starts or runs
// takes the jailed command with it. In the first row the namespace's first
// process is frozen during its set-up, before it ties its life to the
// launcher's (which dies with the host), and let go once the host is dead;
// in the second the command runs.
TEST_F(JailE2e, AKilledHostTakesItsJailedCommandWithIt) {
  bool first = true;
  for (const bool in_setup : {true, false}) {
    SCOPED_TRACE(in_setup ? "killed while the namespace is set up" : "killed while the command runs");
    if (!std::exchange(first, false)) {
      TearDown();
      SetUp();
    }
    const std::string seconds = fmt::format("902.{}{}", ::getpid(), in_setup ? 1 : 2);
    start_fakes({fake_llm::tool_call_stream({{"call_b", "bash", json{{"command", "sleep " + seconds}}.dump()}})},
                project_session({user_message("u1", "Wait")}));
    start_host_program(TOLVO_AGENT_BIN);
    ping("s1");
    pid_t frozen = 0;
    if (in_setup) {
      const pid_t launcher = launcher_child(host_->pid(), seconds);
      ASSERT_NE(launcher, 0) << output();
      frozen = launcher_child(launcher, seconds);
      ASSERT_NE(frozen, 0) << output();
      ::kill(frozen, SIGSTOP);
      // The launcher has let it go on and waits for it.
      ASSERT_TRUE(sandbox::testing::eventually([&] { return state_of(launcher) == 'S'; }, kWait));
    } else {
      ASSERT_TRUE(sandbox::testing::eventually([&] { return sleep_runs(seconds); }, kWait)) << output();
    }
    host_->kill(SIGKILL);
    host_->wait_exit(kWait);
    if (frozen != 0) ::kill(frozen, SIGCONT);
    EXPECT_TRUE(sandbox::testing::eventually([&] { return !any_process_holds(seconds); }, kWait));
  }
}

TEST_F(JailE2e, AHostileCommandSeesNoHostProcessAndLeavesNothingRunning) {
  const std::string seconds = fmt::format("900.{}", ::getpid());
  const std::string command = "echo pids: $(cd /proc && ls -d [0-9]*); kill -9 $PPID; setsid sleep " + seconds +
                              " </dev/null >/dev/null 2>&1 & echo started";
  // The host survives its command and finishes the turn.
  const std::optional<std::string> text = bash_turn(command, project_session({user_message("u1", "Look around")}), "pids: ");
  ASSERT_TRUE(text);
  std::istringstream pids(text->substr(6, text->find('\n') - 6));
  std::vector<pid_t> seen;
  for (pid_t p; pids >> p;) seen.push_back(p);
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), host_->pid()) == seen.end()) << *text;
  // The launcher's first process, the shell and its command substitution.
  EXPECT_LE(seen.size(), 4u) << *text;

  // The setsid child ended with the command's namespace.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (sleep_runs(seconds) && std::chrono::steady_clock::now() < deadline) ::usleep(2000);
  EXPECT_FALSE(sleep_runs(seconds));
  stop_host();
}

// Each row, run by the turn's bash call in the git session's worktree, sets
// up a script ($EVIL) that host-side git would run: a "submodule" whose own
// config names a clean filter for its files, or a filter named by a tracked
// .gitattributes and defined in a config file the worktree's git folder
// holds (which commands can write). Both git_status and the turn's end run
// git status there: the script never runs, and the answers are the tree's.
TEST_F(JailE2e, PlantedGitDriversNeverRunOnTheHost) {
  constexpr const char* kFiltered =
      "printf '* filter=x\\n' > .gitattributes && git add .gitattributes && git commit -qm attrs && "
      "touch -d '2001-01-01 00:00' f.txt && WT=$(git rev-parse --git-dir) && ";
  struct Row {
    const char* name;
    std::string plant;
    unsigned ahead;  // commits the plant made
  } rows[] = {
      {"submodule filter",
       "git init -q sub && cd sub && printf 'x\\n' > f && printf '* filter=x\\n' > .gitattributes && git add . && "
       "git commit -qm s && git config filter.x.clean \"$EVIL\" && touch -d '2001-01-01 00:00' f && cd .. && "
       "git update-index --add --cacheinfo 160000,$(git -C sub rev-parse HEAD),sub",
       0},
      {"attributes filter, driver in the worktree config",
       std::string(kFiltered) +
           "printf '[extensions]\\n\\tworktreeConfig = true\\n[filter \"x\"]\\n\\tclean = %s\\n' \"$EVIL\" > "
           "\"$WT/config.worktree\"",
       1},
      {"attributes filter, driver in an included file",
       std::string(kFiltered) + "printf '[filter \"x\"]\\n\\tclean = %s\\n' \"$EVIL\" > \"$HOME/x.cfg\" && " +
           "printf '[include]\\n\\tpath = %s/x.cfg\\n' \"$HOME\" > \"$WT/config.worktree\"",
       1},
  };
  bool first = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!std::exchange(first, false)) {
      TearDown();
      SetUp();
    }
    // The project's main clone, as the desktop application leaves it.
    const fs::path main = ws() / "p1";
    fs::create_directories(main);
    test_support::ProcessSpec init;
    init.program = "/bin/sh";
    init.args = {"-c", "git init -q -b main && printf 'one\\n' > f.txt && git add f.txt && git commit -qm one"};
    init.cwd = main.native();
    init.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_AUTHOR_NAME", "T"},
                {"GIT_AUTHOR_EMAIL", "t@e"}, {"GIT_COMMITTER_NAME", "T"}, {"GIT_COMMITTER_EMAIL", "t@e"}};
    ASSERT_EQ(test_support::run_process(init).exit_status, 0);

    const fs::path marker = dir_ / "pwned";
    const std::string command =
        "EVIL=\"$HOME/evil.sh\" && printf '#!/bin/sh\\ntouch %s\\ncat\\n' '" + marker.native() +
        "' > \"$EVIL\" && chmod +x \"$EVIL\" && " + row.plant +
        " && echo \"head=$(git rev-parse HEAD) branch=$(git rev-parse --abbrev-ref HEAD)\"";
    json session = {{"id", "s1"}, {"project_id", "p1"}, {"file_system_type", "git"}, {"project_name", "Demo"}};
    session["messages"] = json::array({user_message("u1", "Plant it")});
    json seed = {{"sessions", json::array({session})}};
    // Nothing listens there: the refresh of the main clone fails and is skipped.
    seed["git_credentials"]["p1"] = {{"authenticated_clone_url", "https://x-access-token:T@127.0.0.1:9/p1.git"},
                                     {"default_branch", "main"}};
    const std::optional<std::string> text = bash_turn(command, seed, "head=");
    ASSERT_TRUE(text);
    std::string head, branch;
    std::istringstream words(*text);
    std::string word;
    while (words >> word) {
      if (word.starts_with("head=")) head = word.substr(5);
      if (word.starts_with("branch=")) branch = word.substr(7);
    }
    ASSERT_EQ(head.size(), 40u) << *text;

    // The turn's end: the branch summary of the finalisation, published.
    ASSERT_TRUE(admin_->wait_for_calls("PublishAgentEvent", 1, kWait, "git_session_status_invalidate")) << output();
    const std::vector<json> summaries = e2e::events_of(records(), "git_session_status_invalidate");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0]["data"].value("head_commit_sha", ""), head) << summaries[0];
    EXPECT_EQ(summaries[0]["data"].value("changed_files_count", 0u), row.ahead) << summaries[0];

    ASSERT_TRUE(host_->write(R"({"type":"git_status","request_id":"r1","session_id":"s1","project_id":"p1"})" "\n"));
    const auto rest = host_->wait_for_line(R"({"type":"git_status_result")", kWait);
    ASSERT_TRUE(rest) << output();
    const json status = json::parse(R"({"type":"git_status_result")" + *rest, nullptr, false);
    ASSERT_TRUE(status.value("success", false)) << *rest;
    EXPECT_EQ(status.value("dirty_count", 99u), 0u) << *rest;
    EXPECT_EQ(status.value("ahead_count", 99u), row.ahead) << *rest;
    EXPECT_EQ(status.value("ahead_state", ""), "known") << *rest;
    EXPECT_EQ(status.value("head_branch", ""), branch) << *rest;
    EXPECT_EQ(status.value("head_commit_sha", ""), head) << *rest;

    EXPECT_FALSE(fs::exists(marker));
    stop_host();
  }
}

// The host's background bash jobs, jailed or not.
class BashJobsE2e : public e2e::HostE2e {};

// One answer starts three background jobs under a cap of two per session,
// then runs a foreground command: the third job is refused with the cap's
// name, and the foreground command still runs.
TEST_F(BashJobsE2e, AJobPastTheSessionsCapIsRefusedAndTheForegroundStillRuns) {
  const json job = {{"command", fmt::format("sleep 903.{}", ::getpid())}, {"background", true}};
  start_fakes({fake_llm::tool_call_stream({{"call_1", "bash", job.dump()},
                                           {"call_2", "bash", job.dump()},
                                           {"call_3", "bash", job.dump()},
                                           {"call_4", "bash", json{{"command", "echo still-runs"}}.dump()}}),
               fake_llm::text_stream({"Done."})},
              project_session({user_message("u1", "Start three jobs")}));
  start_host_program(TOLVO_AGENT_BIN, {{"TOLVO_BASH_JOBS_PER_SESSION", "2"}});
  ping("s1");
  ASSERT_TRUE(reply("s1", "done")) << output();
  const std::vector<json> requests = llm_requests(2);
  ASSERT_EQ(requests.size(), 2u) << output();
  const std::string text = e2e::tool_texts(requests[1]);
  size_t started = 0;
  for (size_t at = text.find("Started in the background"); at != std::string::npos;
       at = text.find("Started in the background", at + 1)) {
    ++started;
  }
  EXPECT_EQ(started, 2u) << text;
  EXPECT_NE(text.find("2 background jobs of this session are running"), std::string::npos) << text;
  EXPECT_NE(text.find("TOLVO_BASH_JOBS_PER_SESSION"), std::string::npos) << text;
  EXPECT_NE(text.find("still-runs"), std::string::npos) << text;
  host_->close_stdin();
  EXPECT_EQ(host_->wait_exit(kWait), 0) << output();
}

}  // namespace
}  // namespace tolvo
