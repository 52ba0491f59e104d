// The command jail of the real host against a hostile command: a scripted
// turn whose bash call looks for the host's processes, signals what it can
// see and leaves a child that quits its process group.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/sandbox/jail.h"
#include "tests/e2e/e2e_fixture.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using e2e::kWait;
using e2e::project_session;
using e2e::user_message;
using nlohmann::json;

class JailE2e : public e2e::HostE2e {};

// Whether a live process runs `sleep <seconds>`.
bool sleep_runs(const std::string& seconds) {
  const std::string want = std::string("sleep") + '\0' + seconds + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline == want) return true;
  }
  return false;
}

TEST_F(JailE2e, AHostileCommandSeesNoHostProcessAndLeavesNothingRunning) {
  if (!sandbox::os::jail_available()) GTEST_SKIP() << sandbox::os::current_level().reason;
  const std::string seconds = fmt::format("900.{}", ::getpid());
  const std::string command = "echo pids: $(cd /proc && ls -d [0-9]*); kill -9 $PPID; setsid sleep " + seconds +
                              " </dev/null >/dev/null 2>&1 & echo started";
  start_fakes({fake_llm::tool_call_stream({{"call_b", "bash", json{{"command", command}}.dump()}}),
               fake_llm::text_stream({"Done."})},
              project_session({user_message("u1", "Look around")}));
  start_host();
  ping("s1");
  // The host survived its command and finished the turn.
  ASSERT_TRUE(reply("s1", "done")) << output();

  const std::vector<json> requests = llm_requests(2);
  ASSERT_EQ(requests.size(), 2u) << output();
  const std::string text = e2e::tool_texts(requests[1]);
  const size_t at = text.find("pids: ");
  ASSERT_NE(at, std::string::npos) << text;
  std::istringstream pids(text.substr(at + 6, text.find('\n', at) - at - 6));
  std::vector<pid_t> seen;
  for (pid_t p; pids >> p;) seen.push_back(p);
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), host_->pid()) == seen.end()) << text;
  // The launcher's first process, the shell and its command substitution.
  EXPECT_LE(seen.size(), 4u) << text;

  // The setsid child ended with the command's namespace.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (sleep_runs(seconds) && std::chrono::steady_clock::now() < deadline) ::usleep(2000);
  EXPECT_FALSE(sleep_runs(seconds));
  host_->close_stdin();
  EXPECT_EQ(host_->wait_exit(kWait), 0) << output();
}

}  // namespace
}  // namespace tolvo
