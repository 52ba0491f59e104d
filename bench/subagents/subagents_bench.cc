// Not a test: how well children of one dispatch_subagents call run side by
// side. Both fakes run in process; 16 explore children (cap 16) each take
// three model turns (a `read`, a `grep`, the answer), every write of every
// reply delayed 20 ms, the last child one turn longer. T16 is the call with
// all 16, T1 the call with the slowest child alone, each in a fresh process;
// the bench prints T16/T1 (target 1.15) and the peak resident memory per
// extra child, (VmHWM with 16 - VmHWM with 1) / 15 (target 2 MiB). A child
// that is not "done" prints MISSED and the exit status is 1.
//
//   build/dev/bench/subagents/subagents_bench             (both runs)
//   build/dev/bench/subagents/subagents_bench --children N (one run, one line)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "src/agent/subagents/live_test_support.h"

namespace {

namespace subagents = tolvo::agent::subagents;
namespace fake = tolvo::fake_llm;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kChildren = 16;
constexpr std::chrono::milliseconds kWriteDelay{20};

fake::ScriptedResponse slow(fake::ScriptedResponse r) {
  r.delay = kWriteDelay;
  return r;
}

// VmHWM of this process in KiB.
long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

std::string prompt_of(int i) { return "Survey part " + std::to_string(i) + " of the tree."; }

// One call with the last `count` children (the last one longest); prints one line.
int run_call(int count) {
  subagents::testing::LiveChildren live(4, "bench_" + std::to_string(count));
  std::ofstream(live.root / "notes.txt") << "alpha\nneedle here\nomega\n";
  live.start_parent();
  json agents = json::array();
  for (int i = kChildren - count; i < kChildren; ++i) {
    const std::string p = prompt_of(i);
    live.route(p);
    live.llm.push(p, slow(fake::tool_call_stream({{"c1", "read", R"({"path":"notes.txt"})"}})));
    if (i == kChildren - 1) live.llm.push(p, slow(fake::tool_call_stream({{"c1b", "read", R"({"path":"notes.txt"})"}})));
    live.llm.push(p, slow(fake::tool_call_stream({{"c2", "grep", R"({"pattern":"needle"})"}})));
    live.llm.push(p, slow(fake::text_stream({"Part ", std::to_string(i), " has the needle."})));
    agents.push_back({{"name", "explore"}, {"title", "Part " + std::to_string(i)}, {"prompt", p}});
  }
  tolvo::agent::tools::ToolGate gate;
  subagents::DispatchLimits limits;
  limits.max_parallelism = kChildren;
  std::shared_ptr<tolvo::llm::Tool> tool = live.dispatch_tool(gate, limits);
  const std::string args = json{{"agents", agents}}.dump();

  const Clock::time_point start = Clock::now();
  tolvo::llm::ToolOutput out = live.rt->block_on(
      [](std::shared_ptr<tolvo::llm::Tool> t, std::string a) -> boost::asio::awaitable<tolvo::llm::ToolOutput> {
        tolvo::llm::RunContext run;
        tolvo::llm::ToolContext ctx{run, "call_1"};
        co_return co_await t->call(ctx, std::move(a));
      }(tool, args));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  int missed = 0;
  std::string text;
  for (const auto& part : out.content) text += std::get<tolvo::llm::TextPart>(part).text;
  const json results = json::parse(text, nullptr, false);
  if (!results.is_array() || static_cast<int>(results.size()) != count) {
    std::printf("MISSED: %s\n", text.c_str());
    missed = count;
  } else {
    for (const json& r : results) {
      if (r.value("status", "") != "done") {
        std::printf("MISSED: %s\n", r.dump().c_str());
        ++missed;
      }
    }
  }
  std::printf("children=%d elapsed_ms=%.1f vmhwm_kib=%ld missed=%d\n", count, ms, vm_hwm_kib(), missed);
  std::fflush(stdout);
  return missed == 0 ? 0 : 1;
}

struct Measured {
  double ms = 0;
  long hwm_kib = 0;
  int missed = 1;
};

// Runs `--children count` in a fresh process.
Measured measure(int count) {
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  const std::string cmd = std::string(self) + " --children " + std::to_string(count) + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  Measured m;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::strncmp(line, "MISSED", 6) == 0) std::fputs(line, stdout);
    int c = 0;
    std::sscanf(line, "children=%d elapsed_ms=%lf vmhwm_kib=%ld missed=%d", &c, &m.ms, &m.hwm_kib, &m.missed);
  }
  const int status = ::pclose(p);
  if (status != 0 && m.missed == 0) m.missed = 1;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--children") return run_call(std::atoi(argv[2]));
  if (argc != 1) {
    std::fprintf(stderr, "usage: subagents_bench [--children N]\n");
    return 2;
  }
  const Measured one = measure(1);
  const Measured all = measure(kChildren);
  std::printf("T1  (slowest child alone): %.1f ms, VmHWM %ld KiB\n", one.ms, one.hwm_kib);
  std::printf("T16 (16 children at once): %.1f ms, VmHWM %ld KiB\n", all.ms, all.hwm_kib);
  std::printf("T16/T1: %.3f (target 1.15)\n", one.ms > 0 ? all.ms / one.ms : 0.0);
  std::printf("peak RSS per extra child: %.2f MiB (target 2 MiB)\n",
              static_cast<double>(all.hwm_kib - one.hwm_kib) / (kChildren - 1) / 1024.0);
  if (one.missed != 0 || all.missed != 0) {
    std::printf("MISSED\n");
    return 1;
  }
  return 0;
}
