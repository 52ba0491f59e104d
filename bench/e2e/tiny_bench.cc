// Not a test: the host's CPU for a tiny reply ("Hi."), against the `agent`
// binary with both fakes, each turn on a session of its own, ping to
// finalised reply. Prints the median per turn (target < 5 ms) and where the
// CPU of all measured turns went, by thread name. With --against, a second
// host of another build (a checkout's build of main, say) serves every other
// turn, the two interleaved, so that both meet the same load on the machine.
// With --hold the bench prints the hosts' pids and waits for a line on its
// standard input before the measured turns (attach `perf record -p PID`).
//
//   build/dev/bench/e2e/tiny_bench [turns] [--against AGENT_BINARY] [--hold]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"
#include "tests/support/fake_workspace_manager/admin.h"
#include "tests/support/live_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tolvo::test_support::LiveProcess;

constexpr int kWarmUp = 5;  // turns before the measured ones: first-use costs stay out

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// CPU ms so far of each live thread of `pid`, by thread name (threads of one
// name summed), from the scheduler's nanosecond counters.
std::map<std::string, double> cpu_by_thread(pid_t pid) {
  std::map<std::string, double> by_name;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "schedstat");
    std::ifstream comm(task.path() / "comm");
    double ns = 0;
    std::string name;
    if (stat >> ns && std::getline(comm, name)) by_name[name] += ns / 1e6;
  }
  return by_name;
}

double total(const std::map<std::string, double>& by_name) {
  double sum = 0;
  for (const auto& [name, ms] : by_name) sum += ms;
  return sum;
}

// One tiny turn on a new session; the reply line's content, none on failure.
std::optional<std::string> turn(LiveProcess& host, LiveProcess& wm, tolvo::test_support::AdminClient& admin, int n) {
  const std::string session = "tiny-" + std::to_string(n);
  json message = {{"id", "u-" + session}, {"role", "user"},         {"content", "tinyword"},
                  {"status", "queued"},   {"user_id", "bench-user"}};
  json seed;
  seed["sessions"] = json::array({{{"id", session}, {"messages", json::array({message})}}});
  if (!admin.seed(seed)) return std::nullopt;
  host.write(R"({"type":"ping","session_id":")" + session + "\"}\n");
  auto line = wm.wait_for_line("reply session_id=" + session + " ", 60s);
  if (!line) return std::nullopt;
  const size_t at = line->find(" content=");
  if (at == std::string::npos) return std::nullopt;
  json content = json::parse(line->substr(at + 9), nullptr, false);
  if (!content.is_string()) return std::nullopt;
  return content.get<std::string>();
}

// A host of `program` on the fakes, ready for turns; null when it did not
// report ready.
std::unique_ptr<LiveProcess> start_host(const std::string& program, const fs::path& dir, const std::string& addr,
                                        const std::string& base_url) {
  auto host = LiveProcess::start(program, {},
                    {{"WORKSPACE_TOKEN", "bench-token"},
                     {"WORKSPACE_RPC_ADDR", addr},
                     {"WORKSPACE_ROOT", (dir / "ws").native()},
                     {"HOME", (dir / "home").native()},
                     {"OPENAI_BASE_URL", base_url},
                     {"TOLVO_LOG", "info"},
                     {"NO_COLOR", "1"}});
  if (!host || !host->wait_for("local agent ready", 10s)) return nullptr;
  return host;
}

// One host's measured turns.
struct Side {
  std::string program;
  std::unique_ptr<LiveProcess> host;
  std::map<std::string, double> before;
  std::vector<double> per_turn;
};

void report(const Side& side, int turns) {
  std::printf("%s: host CPU median %.2f ms over %d tiny turns (target < 5 ms)\n", side.program.c_str(),
              median(side.per_turn), turns);
  std::printf("  CPU per turn by thread (all measured turns, ms):\n");
  for (const auto& [name, ms] : cpu_by_thread(side.host->pid())) {
    const auto was = side.before.find(name);
    const double used = (ms - (was == side.before.end() ? 0 : was->second)) / turns;
    if (used >= 0.005) std::printf("    %-20s %7.3f\n", name.c_str(), used);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int turns = 25;
  bool hold = false;
  std::vector<Side> sides(1);
  sides[0].program = TOLVO_AGENT_BIN;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--hold") {
      hold = true;
    } else if (arg == "--against" && i + 1 < argc) {
      sides.emplace_back().program = argv[++i];
    } else {
      turns = std::max(1, std::atoi(argv[i]));
    }
  }
  const fs::path dir = fs::temp_directory_path() / ("tiny_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir / "ws");
  fs::create_directories(dir / "home");
  tolvo::fake_llm::ScriptedResponse reply = tolvo::fake_llm::text_stream({"Hi."});
  std::ofstream(dir / "script.json") << json::array({{{"writes", reply.writes}}}).dump();

  auto proxy = LiveProcess::start(TOLVO_FAKE_LLM_BIN, {"--script", (dir / "script.json").native()});
  auto wm = LiveProcess::start(TOLVO_FAKE_WM_BIN, {});
  auto base_url = proxy->wait_for_line("listening on ", 10s);
  auto addr = wm->wait_for_line("listening on ", 10s);
  if (!base_url || !addr) {
    std::fprintf(stderr, "tiny_bench: the fakes did not start\n");
    return 1;
  }
  tolvo::test_support::AdminClient admin(*addr);
  auto fail = [&](const Side& side, const char* what) {
    std::fprintf(stderr, "tiny_bench: %s: %s\nhost output:\n%s\n", side.program.c_str(), what,
                 side.host ? side.host->out().c_str() : "");
    fs::remove_all(dir);
    return 1;
  };
  int n = 0;
  for (Side& side : sides) {
    side.host = start_host(side.program, dir, *addr, *base_url);
    if (!side.host) return fail(side, "the host did not become ready");
    for (int i = 0; i < kWarmUp; ++i, ++n) {
      if (!turn(*side.host, *wm, admin, n)) return fail(side, "no reply to a warm-up turn");
    }
  }
  if (hold) {
    for (const Side& side : sides) std::printf("%s: host pid %d\n", side.program.c_str(), side.host->pid());
    std::printf("press enter to run %d turns\n", turns);
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
  }
  // The sides' turns interleaved, so that load on the machine meets both alike.
  for (Side& side : sides) side.before = cpu_by_thread(side.host->pid());
  for (int i = 0; i < turns; ++i) {
    for (Side& side : sides) {
      const double cpu = total(cpu_by_thread(side.host->pid()));
      auto text = turn(*side.host, *wm, admin, n++);
      if (!text) return fail(side, "no reply to a tiny turn");
      if (*text != "Hi.") return fail(side, "the reply is not the streamed text");
      side.per_turn.push_back(total(cpu_by_thread(side.host->pid())) - cpu);
    }
  }
  for (const Side& side : sides) report(side, turns);
  for (Side& side : sides) {
    side.host->close_stdin();
    side.host->wait_exit(30s);
  }
  fs::remove_all(dir);
  return 0;
}
