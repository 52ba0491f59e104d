// Not a test: a burst of git_status lines written to the `agent` binary at
// once, beside the same lines written one at a time (each after the answer
// to the one before), in one host process, rounds interleaved. Both modes
// must give the same answers, whatever order the burst's come back in.
//
//   build/dev/bench/e2e/git_status_bench [requests] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "src/git_project_fs/worktree.h"
#include "tests/support/live_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tolvo::test_support::LiveProcess;
using tolvo::test_support::ProcessSpec;

constexpr std::string_view kPrefix = R"({"type":"git_status_result",)";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string request(int id) {
  return nlohmann::json{{"type", "git_status"}, {"request_id", std::to_string(id)}, {"session_id", "s1"},
                        {"project_id", "p1"}, {"allow_base_ahead_fallback", false}}
             .dump() +
         "\n";
}

// The answers from `from` on in order of request id, each without its id;
// false when one is missing, failed, or answered twice.
bool answers(LiveProcess& host, size_t from, int count, std::vector<std::string>* out) {
  auto lines = host.wait_for_lines(kPrefix, from + count, 300s);
  if (!lines) return false;
  std::vector<std::string> by_id(count);
  for (int i = 0; i < count; ++i) {
    nlohmann::json j = nlohmann::json::parse(std::string(kPrefix) + (*lines)[from + i], nullptr, false);
    const int id = j.is_object() && j["request_id"].is_string() ? std::atoi(j["request_id"].get<std::string>().c_str()) : -1;
    if (id < 0 || id >= count || !by_id[id].empty() || j["success"] != true) {
      std::fprintf(stderr, "bad answer %d: %s\n", i, (*lines)[from + i].c_str());
      return false;
    }
    j.erase("request_id");
    by_id[id] = j.dump();
  }
  out->insert(out->end(), by_id.begin(), by_id.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("git_status_bench_" + std::to_string(::getpid()));
  // The project's repository and the session's worktree of it, as the host
  // makes them.
  const fs::path worktree = tolvo::git_project_fs::session_worktree_dir(dir / "ws", "p1", "s1");
  const fs::path main_repo = dir / "ws" / "p1";
  fs::create_directories(main_repo);
  fs::create_directories(dir / "home");
  std::ofstream(main_repo / "a.txt") << "a\n";
  const std::string git = "git -C '" + main_repo.native() + "' -c user.name=b -c user.email=b@b ";
  const std::string setup = git + "init -q -b main && " + git + "add a.txt && " + git + "commit -q -m a && " + git +
                            "worktree add -q -b s1 '" + worktree.native() + "' && echo b > '" +
                            (worktree / "b.txt").native() + "'";
  if (std::system(setup.c_str()) != 0) {
    std::fprintf(stderr, "git set-up failed\n");
    return 1;
  }

  ProcessSpec spec;
  spec.program = TOLVO_AGENT_BIN;
  spec.env = {{"WORKSPACE_TOKEN", "bench-token"}, {"WORKSPACE_RPC_ADDR", "127.0.0.1:9"},
              {"WORKSPACE_ROOT", (dir / "ws").native()}, {"HOME", (dir / "home").native()},
              {"NO_COLOR", "1"}};
  auto host = LiveProcess::start(spec);
  if (!host || !host->wait_for("listening on stdin for pings", 30s)) {
    std::fprintf(stderr, "host did not start\n");
    return 1;
  }
  std::string burst_text;
  for (int i = 0; i < requests; ++i) burst_text += request(i);

  std::vector<double> burst_ms, serial_ms;
  std::vector<std::string> reference;
  size_t seen = 0;
  bool agree = true;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> burst, serial;
    auto start = Clock::now();
    host->write(burst_text);
    if (!answers(*host, seen, requests, &burst)) return 1;
    burst_ms.push_back(ms(Clock::now() - start));
    seen += requests;

    start = Clock::now();
    for (int i = 0; i < requests; ++i) {
      host->write(request(i));
      if (!host->wait_for_lines(kPrefix, seen + i + 1, 60s)) return 1;
    }
    if (!answers(*host, seen, requests, &serial)) return 1;
    serial_ms.push_back(ms(Clock::now() - start));
    seen += requests;
    if (reference.empty()) reference = burst;
    agree = agree && burst == serial && burst == reference;
  }
  host->close_stdin();
  host->wait_exit(30s);
  fs::remove_all(dir);

  std::sort(burst_ms.begin(), burst_ms.end());
  std::sort(serial_ms.begin(), serial_ms.end());
  std::printf("git_status x%d, %d rounds: burst median %.0f ms, one at a time median %.0f ms (%.2fx), answers %s\n",
              requests, rounds, burst_ms[burst_ms.size() / 2], serial_ms[serial_ms.size() / 2],
              serial_ms[serial_ms.size() / 2] / burst_ms[burst_ms.size() / 2], agree ? "agree" : "DIFFER");
  return agree ? 0 : 1;
}
