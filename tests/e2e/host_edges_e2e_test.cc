// The `agent` binary at its edges, with both fakes as processes
// (e2e_fixture.h): shutdown signals mid-turn, a shutdown with an idle warm
// session, a parent that stops reading standard output, and a control line
// far over the limit.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/sandbox/proc_test_util.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/sanitizers.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::kWait;
using e2e::messages_of;
using e2e::project_session;
using e2e::text_then_tools;
using e2e::user_message;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The processes whose command line holds `marker`.
std::vector<int> processes_with(const std::string& marker) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = sandbox::testing::proc_cmdline(std::stoi(name));
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// A kB figure of /proc/<pid>/status.
long status_kb(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The lines of `out` that report a failed drain task or run.
std::vector<std::string> failure_lines(const std::string& out) {
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("warm drain task failed") != std::string::npos ||
        line.find("agent run failed") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

class HostSignalE2e : public e2e::HostE2e, public ::testing::WithParamInterface<int> {};

// A shutdown signal while a command of the turn runs: the turn is stopped as
// a stop line stops it (the partial text kept, both messages settled), the
// command is killed, and the host exits with 0 on its own.
TEST_P(HostSignalE2e, SignalMidTurnStopsTheTurnAndExitsCleanly) {
  // Unique to this test process (a fractional sleep), so that another run of
  // the test beside this one, or a process it left, cannot match.
  const std::string marker = "sleep 3017" + std::to_string(GetParam()) + "." + std::to_string(getpid());
  start_fakes({text_then_tools("Partial ", {{"call_b", "bash", json{{"command", marker}}.dump()}})},
              project_session({user_message("u1", "Run it")}));
  start_host_program(TOLVO_AGENT_BIN);
  ping("s1");
  ASSERT_TRUE(admin_->wait_for_calls("PublishAgentEvent", 1, kWait, "Partial ")) << output();
  // The command runs once a process carries its text.
  ASSERT_TRUE(sandbox::testing::eventually([&] { return !processes_with(marker).empty(); }, kWait)) << output();

  host_->kill(GetParam());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(host_->wait_exit(kWait), 0) << output();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_THAT(output(), HasSubstr("received a shutdown signal"));
  EXPECT_THAT(output(), HasSubstr("local agent stdin closed, exiting"));  // the orderly end, not the forced one
  EXPECT_THAT(failure_lines(output()), IsEmpty());  // a stopped turn is no failure
  // The jailed command lives in a PID namespace whose first process the host
  // killed: the kernel ends the rest of the namespace just after, not before
  // the host's exit.
  EXPECT_TRUE(sandbox::testing::eventually([&] { return processes_with(marker).empty(); }, 2s));

  auto content = reply("s1", "stopped");
  ASSERT_TRUE(content) << output();
  EXPECT_EQ(*content, "Partial ");
  json r = records();
  EXPECT_EQ(messages_of(r, "s1", "user")[0]["status"], "done");
  EXPECT_EQ(messages_of(r, "s1", "assistant")[0]["status"], "stopped");
}

// A case's name: the signal, or EndOfInput for 0.
std::string shutdown_name(const ::testing::TestParamInfo<int>& info) {
  switch (info.param) {
    case SIGTERM: return "Term";
    case SIGINT: return "Int";
    case SIGHUP: return "Hup";
  }
  return "EndOfInput";
}

INSTANTIATE_TEST_SUITE_P(Signals, HostSignalE2e, ::testing::Values(SIGTERM, SIGINT, SIGHUP), shutdown_name);

class HostShutdownE2e : public e2e::HostE2e, public ::testing::WithParamInterface<int> {};

// The host's own shutdown (the end of input, or a signal: GetParam) ends the
// drain task of a session that holds its warm session after a turn: no run
// failed, and none is reported.
TEST_P(HostShutdownE2e, AShutdownWithAnIdleSessionReportsNoFailure) {
  start_fakes({fake_llm::text_stream({"Answered."})}, project_session({user_message("u1", "Hi")}));
  start_host_program(TOLVO_AGENT_BIN);
  ping("s1");
  ASSERT_TRUE(reply("s1", "done")) << output();
  ASSERT_TRUE(host_->wait_for("queue drained; holding warm session for idle grace period session_id=s1", kWait))
      << output();

  if (GetParam() == 0) {
    host_->close_stdin();
  } else {
    host_->kill(GetParam());
  }
  EXPECT_EQ(host_->wait_exit(kWait), 0) << output();
  EXPECT_THAT(output(), HasSubstr("local agent stdin closed, exiting"));
  EXPECT_THAT(failure_lines(output()), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Shutdowns, HostShutdownE2e, ::testing::Values(0, SIGTERM, SIGINT, SIGHUP), shutdown_name);

class HostEdgesE2e : public e2e::HostE2e {};

// A parent that stops reading standard output: the host's lines queue and
// then drop, but sessions keep running; once the parent reads again the
// drop is reported.
TEST_F(HostEdgesE2e, ParentThatStopsReadingFreezesNoSession) {
  json seed = project_session({user_message("u1", "First")});
  json second = seed["sessions"][0];
  second["id"] = "s2";
  second["messages"] = json::array({user_message("u2", "Second")});
  seed["sessions"].push_back(second);
  start_fakes({fake_llm::text_stream({"Answered."})}, seed);
  start_host_program(TOLVO_AGENT_BIN);

  host_->hold_output(true);
  // Each bad line logs a warning: far more than the pipe and the queue hold.
  std::string flood;
  for (int i = 0; i < 120000; ++i) flood += "x\n";
  ASSERT_TRUE(host_->write(flood));
  ping("s1");
  ping("s2");
  for (const char* session : {"s1", "s2"}) {
    auto content = reply(session, "done");
    ASSERT_TRUE(content) << session;
    EXPECT_EQ(*content, "Answered.");
  }
  host_->hold_output(false);
  EXPECT_TRUE(host_->wait_for("dropped log lines while standard output was full", kWait));
  host_->close_stdin();
  EXPECT_EQ(host_->wait_exit(kWait), 0);
}

// A 100 MB control line is skipped with a warning and never held: the
// host's peak resident set stays far below the line.
TEST_F(HostEdgesE2e, HugeControlLineIsSkippedWithoutHoldingIt) {
  start_fakes({fake_llm::text_stream({"Answered."})}, project_session({user_message("u1", "First")}));
  start_host_program(TOLVO_AGENT_BIN);
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(host_->write(chunk));
  ASSERT_TRUE(host_->write("\n"));
  ping("s1");
  ASSERT_TRUE(host_->wait_for("skipping an over-long stdin line", kWait)) << output();
  EXPECT_THAT(output(), HasSubstr("len=104857600"));
  ASSERT_TRUE(reply("s1", "done")) << output();
  const long peak = status_kb(host_->pid(), "VmHWM");
  ASSERT_GT(peak, 0);
  // A sanitizer's shadow memory and quarantine swamp the bound.
  if (!test_support::kSanitized) {
    EXPECT_LT(peak, 80 * 1024) << "peak resident set " << peak << " kB";
  }
  host_->close_stdin();
  EXPECT_EQ(host_->wait_exit(kWait), 0);
}

}  // namespace
}  // namespace tolvo
