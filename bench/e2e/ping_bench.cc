// Not a test: the time from a ping to the finalised reply of a turn whose
// model reply streams for about two seconds, beside `curl -sN` fetching the
// same stream from the same fake proxy, runs interleaved. curl's side is its
// own transfer time (`%{time_total}`: connect to the stream's end), so its
// process start counts on neither side. Both sides must end with the same
// text. The difference is what the host adds (claim, set-up, publishing,
// persistence); the target is under 50 ms.
//
//   build/dev/bench/e2e/ping_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"
#include "tests/support/fake_workspace_manager/admin.h"
#include "tests/support/live_process.h"
#include "tests/support/run_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tolvo::test_support::LiveProcess;
using tolvo::test_support::ProcessSpec;

constexpr int kWrites = 20;
constexpr int kDelayMs = 100;  // 20 writes 100 ms apart: two seconds

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The proxy's script: every request gets the same slow text stream.
nlohmann::json script() {
  std::vector<std::string> words;
  for (int i = 0; i < kWrites; ++i) words.push_back((i ? " word" : "word") + std::to_string(i));
  tolvo::fake_llm::ScriptedResponse r = tolvo::fake_llm::text_stream(words);
  return nlohmann::json::array({{{"writes", r.writes}, {"delay_ms", kDelayMs}}});
}

// What one side measured and the text it ended with.
struct Sample {
  double ms = 0;
  std::string text;
};

// One `curl -sN` of the stream: curl's transfer time and the streamed text.
std::optional<Sample> curl_once(const std::string& base_url) {
  ProcessSpec spec;
  spec.program = "/usr/bin/curl";
  spec.args = {"-sN", "-X", "POST", base_url + "/chat/completions", "-H", "Content-Type: application/json", "-d",
               R"({"model":"m","stream":true,"messages":[]})", "-w", "\ntime_total=%{time_total}"};
  const tolvo::test_support::ProcessResult r = tolvo::test_support::run_process(spec);
  const size_t at = r.out.rfind("\ntime_total=");
  if (r.exit_status != 0 || at == std::string::npos) return std::nullopt;
  Sample sample;
  sample.ms = std::strtod(r.out.c_str() + at + 12, nullptr) * 1000;
  std::istringstream lines(r.out.substr(0, at));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("data: {")) continue;
    const auto chunk = nlohmann::json::parse(line.substr(6), nullptr, false);
    if (chunk.is_discarded() || !chunk.contains("choices") || chunk["choices"].empty()) continue;
    const auto& delta = chunk["choices"][0]["delta"];
    if (delta.contains("content")) sample.text += delta["content"].get<std::string>();
  }
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path dir = fs::temp_directory_path() / ("ping_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir / "ws");
  fs::create_directories(dir / "home");
  std::ofstream(dir / "script.json") << script().dump();

  auto proxy = LiveProcess::start(TOLVO_FAKE_LLM_BIN, {"--script", (dir / "script.json").native()});
  auto wm = LiveProcess::start(TOLVO_FAKE_WM_BIN, {});
  auto base_url = proxy->wait_for_line("listening on ", 10s);
  auto addr = wm->wait_for_line("listening on ", 10s);
  if (!base_url || !addr) {
    std::fprintf(stderr, "ping_bench: the fakes did not start\n");
    return 1;
  }
  auto host = LiveProcess::start(TOLVO_AGENT_BIN, {},
                    {{"WORKSPACE_TOKEN", "bench-token"},
                     {"WORKSPACE_RPC_ADDR", *addr},
                     {"WORKSPACE_ROOT", (dir / "ws").native()},
                     {"HOME", (dir / "home").native()},
                     {"OPENAI_BASE_URL", *base_url},
                     {"TOLVO_LOG", "warn"},
                     {"NO_COLOR", "1"}});
  tolvo::test_support::AdminClient admin(*addr);

  std::vector<double> curl, turn;
  std::string curl_text, turn_text;
  for (int i = 0; i < runs; ++i) {
    const std::optional<Sample> fetched = curl_once(*base_url);
    if (!fetched) {
      std::fprintf(stderr, "ping_bench: curl failed\n");
      return 1;
    }
    curl.push_back(fetched->ms);
    curl_text = fetched->text;
    const std::string session = "bench-" + std::to_string(i);
    nlohmann::json message = {{"id", "u-" + session}, {"role", "user"},         {"content", "hello"},
                              {"status", "queued"},   {"user_id", "bench-user"}};
    nlohmann::json seed;
    seed["sessions"] = nlohmann::json::array({{{"id", session}, {"messages", nlohmann::json::array({message})}}});
    if (!admin.seed(seed)) return 1;
    const auto start_at = Clock::now();
    host->write(R"({"type":"ping","session_id":")" + session + "\"}\n");
    const auto reply = wm->wait_for_line("reply session_id=" + session + " ", 60s);
    if (!reply) {
      std::fprintf(stderr, "ping_bench: no finalised reply for %s\n", session.c_str());
      return 1;
    }
    turn.push_back(ms(Clock::now() - start_at));
    const size_t content = reply->find(" content=");
    const auto quoted = content == std::string::npos ? nlohmann::json()
                                                     : nlohmann::json::parse(reply->substr(content + 9), nullptr, false);
    turn_text = quoted.is_string() ? quoted.get<std::string>() : "";
    if (turn_text != curl_text) {
      std::fprintf(stderr, "ping_bench: the sides differ: curl got \"%s\", the reply holds \"%s\"\n",
                   curl_text.c_str(), turn_text.c_str());
      return 1;
    }
  }
  const double c = median(curl), t = median(turn);
  std::printf("stream of %d writes %d ms apart, median of %d interleaved runs; both sides got \"%s\"\n", kWrites,
              kDelayMs, runs, curl_text.c_str());
  std::printf("curl -sN transfer   %8.1f ms\n", c);
  std::printf("ping to finalised   %8.1f ms\n", t);
  std::printf("host adds           %8.1f ms (target < 50 ms)\n", t - c);
  host->close_stdin();
  host->wait_exit(30s);
  fs::remove_all(dir);
  return 0;
}
