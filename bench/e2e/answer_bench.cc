// Not a test: what one turn costs the host, against the `agent` binary with
// both fakes. Three measures, each printed beside its target:
//   - resident memory per streamed byte of a long answer (peak RSS growth of
//     the host over the turn, divided by the answer's bytes; target < 3), on
//     the host that served the bulk turns and on a fresh one, and the first
//     host's resident memory once it has been idle a while;
//   - the host's CPU for a bulk stream beside `curl -sN` fetching the same
//     stream from the same proxy (curl's %{time_total}, not its process
//     start; target: host at most 3x curl), the runs interleaved, each run's
//     text its own (so the host counts its tokens as a new answer's); the host's
//     from the ping until the session is idle again, so the summary of the
//     history that the answer's length sets off is counted (the proxy answers
//     that request with a short summary), and up to the stored reply, with
//     the host's wall time to the reply and the fake manager's CPU in it (the
//     manager takes every event and the reply, so the host may wait on it);
//   - the host's CPU up to a tiny reply (target < 5 ms), and the first turn of
//     a fresh host beside the later ones (target: within 2x), twice: on a new
//     workspace (which also fills the workspace's caches) and after a restart
//     on the same workspace (the host's own first-use costs alone); the first
//     ping goes once the host logs that it is ready, so the process start is
//     not counted as part of the turn; the time from the host's start to that
//     line is printed beside it, so that work moved ahead of the first turn
//     shows if it delays the line.
// The host's answer limit is raised through TOLVO_MAX_ANSWER_BYTES so that
// the long answers stream whole. Both sides' texts are checked to agree.
// An answer is stored whole in one request to the workspace manager, whose
// channel takes at most 32 MiB: the host caps its answer limit at 24 MiB, the
// default long answer.
//
//   [ANSWER_BENCH_AGENT=path/to/agent] build/dev/bench/e2e/answer_bench [bulk MiB] [long MiB] [runs]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lib/llm/chunk_decoder.h"
#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"
#include "tests/support/fake_workspace_manager/admin.h"
#include "tests/support/live_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tolvo::test_support::LiveProcess;

constexpr uint64_t kMiB = 1024 * 1024;
// The host's log line once a session's turn, and all work after it, is done.
constexpr std::string_view kIdle = "queue drained; holding warm session for idle grace period session_id=";
// A phrase of the host's history-summary request: the long answers go past
// the context window, so each turn asks for a summary after its reply.
constexpr const char* kSummaryWord = "conversation summarizer";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// CPU time of every thread of `pid` so far, in ms (from the scheduler's
// nanosecond counters).
double cpu_ms(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    uint64_t ns = 0;
    if (in >> ns) total += double(ns) / 1e6;
  }
  return total;
}

// A /proc/PID/status field in bytes.
uint64_t status_bytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The text an SSE body's chunks carry, decoded as the host decodes them.
std::string streamed_text(const std::string& body) {
  tolvo::llm::ChunkDecoder decoder(true, SIZE_MAX);
  std::vector<tolvo::llm::StreamEvent> events;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
    if (!decoder.decode(std::string_view(line).substr(6), &events)) return {};
  }
  std::string text;
  for (const auto& part : decoder.finish().message.parts) {
    if (const auto* t = std::get_if<tolvo::llm::TextPart>(&part)) text += t->text;
  }
  return text;
}

struct CurlRun {
  double ms = 0;
  std::string text;
};

// One `curl -sN` of the route `word`: its transfer time and the text it got.
CurlRun curl_once(const std::string& base_url, const fs::path& dir, const std::string& word) {
  const fs::path body = dir / "curl.body";
  const fs::path timing = dir / "curl.time";
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(timing.c_str(), "w", stdout);
    const std::string data = json{{"model", "m"}, {"stream", true},
                                  {"messages", json::array({{{"role", "user"}, {"content", word}}})}}.dump();
    ::execlp("curl", "curl", "-sN", "-o", body.c_str(), "-w", "%{time_total}", "-X", "POST",
             (base_url + "/chat/completions").c_str(), "-H", "Content-Type: application/json", "-d", data.c_str(),
             nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  CurlRun run;
  std::ifstream(timing) >> run.ms;
  run.ms *= 1000;
  std::ifstream in(body, std::ios::binary);
  run.text = streamed_text(std::string(std::istreambuf_iterator<char>(in), {}));
  return run;
}

json route(const std::string& word, const tolvo::fake_llm::ScriptedResponse& r) {
  json j = {{"status", r.status}, {"content_type", r.content_type}, {"writes", r.writes}, {"match", {{"contains", word}}}};
  if (r.generate && r.generate->bytes) j["stream_bytes"] = *r.generate->bytes;
  if (r.generate && !r.generate->pattern.empty()) j["stream_pattern"] = r.generate->pattern;
  return j;
}

// The prompt of bulk run `i`, and the stream its route answers with: each
// run's text differs, so that no run finds an earlier run's token count in
// the host's cache, as a new answer would not.
std::string bulk_word(int i) { return "bulkword-" + std::to_string(i) + "-"; }

tolvo::fake_llm::ScriptedResponse bulk_stream(int i, uint64_t bytes) {
  tolvo::fake_llm::ScriptedResponse r = tolvo::fake_llm::stream_bytes(bytes);
  r.generate->pattern = "Run " + std::to_string(i) + " of the bulk stream: all work and no play makes a long answer. ";
  return r;
}

// The prose stream of run `i`: the bulk stream's size, but a text of varied
// words, lines and punctuation that repeats only every kProseBytes, as a
// model's long answer does not repeat one sentence: its token count costs
// what a real answer's does.
constexpr size_t kProseBytes = 256 * 1024;

std::string prose_word(int i) { return "proseword-" + std::to_string(i) + "-"; }

std::string prose_text(int i) {
  static const char* const kWords[] = {
      "the",     "model",   "streams", "a",        "long",   "answer", "with",    "code",   "and",       "prose",
      "while",   "every",   "session", "keeps",    "its",    "own",    "history", "of",     "messages",  "tokens",
      "worktree", "changes", "sync",   "back",     "into",   "project", "files",  "tests",  "pass",      "under",
      "sanitizers", "When",  "It's",   "don't",    "we'll",  "JSON",   "gRPC",    "HTTP/2", "UTF-8",     "é",
      "naïve",   "über",    "日本語",  "résumé",   "42",     "3.14",   "2026",    "x+=1;",  "f(a,",      "b)",
      "{",       "}",       "->",      "==",       "//",     "#",      "`code`",  "**bold**", "-",       "(see"};
  constexpr size_t kCount = sizeof kWords / sizeof kWords[0];
  uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::string text;
  text.reserve(kProseBytes + 64);
  while (text.size() < kProseBytes) {
    text += kWords[next() % kCount];
    const uint64_t r = next() % 100;
    text += r < 80 ? " " : r < 90 ? ", " : r < 96 ? ". " : r < 99 ? ".\n" : "\n\n";
  }
  text.resize(kProseBytes);
  while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80 || static_cast<unsigned char>(text.back()) >= 0xC0) {
    text.pop_back();  // no character cut in two
  }
  return text;
}

tolvo::fake_llm::ScriptedResponse prose_stream(int i, uint64_t bytes) {
  tolvo::fake_llm::ScriptedResponse r = tolvo::fake_llm::stream_bytes(bytes);
  r.generate->pattern = prose_text(i);
  return r;
}

struct Turn {
  double wall_ms = 0;
  double cpu_ms = 0;        // ping to the end of the turn's work (its session idle again)
  double reply_cpu_ms = 0;  // ping to the stored reply
  double wm_reply_cpu_ms = 0;  // the fake manager's, ping to the stored reply
  uint64_t peak_growth = 0;  // bytes of resident peak above the start
  std::string text;          // the reply's content
};

struct Bench {
  fs::path dir;
  std::map<std::string, std::optional<std::string>> env;  // the host's
  std::unique_ptr<LiveProcess> wm, host;
  std::unique_ptr<tolvo::test_support::AdminClient> admin;
  int sessions = 0;
  double ready_ms = 0;  // the latest host's start to its ready line

  // Starts a host (after the end of the previous one's input and its exit)
  // and waits for its ready line; false when it does not come.
  bool start_host() {
    if (host) {
      host->close_stdin();
      host->wait_exit(30s);
    }
    const char* program = std::getenv("ANSWER_BENCH_AGENT");  // another build of the host, to compare
    const auto started_at = Clock::now();
    host = LiveProcess::start(program != nullptr ? program : TOLVO_AGENT_BIN, {}, env);
    const auto ready_by = started_at + 10s;
    while ((host->out() + host->err()).find("local agent ready") == std::string::npos) {
      if (Clock::now() > ready_by) return false;
      std::this_thread::sleep_for(1ms);
    }
    ready_ms = ms(Clock::now() - started_at);
    return true;
  }

  // One turn whose prompt is `word`, ping to finalised reply.
  std::optional<Turn> turn(const std::string& word) {
    const std::string session = "bench-" + std::to_string(sessions++);
    json message = {{"id", "u-" + session}, {"role", "user"},         {"content", word},
                    {"status", "queued"},   {"user_id", "bench-user"}};
    json seed;
    seed["sessions"] = json::array({{{"id", session}, {"messages", json::array({message})}}});
    if (!admin->seed(seed)) return std::nullopt;
    const pid_t pid = host->pid();
    reset_peak(pid);
    const uint64_t rss = status_bytes(pid, "VmRSS");
    const double cpu = cpu_ms(pid);
    const double wm_cpu = cpu_ms(wm->pid());
    const auto start_at = Clock::now();
    host->write(R"({"type":"ping","session_id":")" + session + "\"}\n");
    auto line = wm->wait_for_line("reply session_id=" + session + " ", 60s);
    if (!line) return std::nullopt;
    Turn t;
    t.wall_ms = ms(Clock::now() - start_at);
    t.reply_cpu_ms = cpu_ms(pid) - cpu;
    t.wm_reply_cpu_ms = cpu_ms(wm->pid()) - wm_cpu;
    const uint64_t peak = status_bytes(pid, "VmHWM");
    t.peak_growth = peak > rss ? peak - rss : 0;
    // The turn's work goes on after its reply (the user message's mark, the
    // history's compaction check): it is the turn's cost too, and would
    // otherwise be counted in the next turn.
    if (!host->wait_for(std::string(kIdle) + session + " ", 60s)) return std::nullopt;
    t.cpu_ms = cpu_ms(pid) - cpu;
    // The line ends in content=<the JSON string of the reply>.
    const size_t at = line->find(" content=");
    if (at != std::string::npos) {
      json content = json::parse(line->substr(at + 9), nullptr, false);
      if (content.is_string()) t.text = std::move(content.get_ref<std::string&>());
    }
    return t;
  }
};

// Starts the fake model proxy (scripted with a tiny, a bulk and a long
// answer), the fake workspace manager and the host; the proxy's base URL,
// none when a fake did not start.
std::optional<std::string> start_all(Bench& b, std::unique_ptr<LiveProcess>& proxy, uint64_t bulk,
                                     uint64_t long_answer, int runs) {
  b.dir = fs::temp_directory_path() / ("answer_bench_" + std::to_string(::getpid()));
  fs::create_directories(b.dir / "ws");
  fs::create_directories(b.dir / "home");
  const json summary = {{"choices", json::array({{{"index", 0},
                                                  {"message", {{"role", "assistant"}, {"content", "A summary."}}},
                                                  {"finish_reason", "stop"}}})},
                         {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 3}}}};
  json script = json::array({route(kSummaryWord, tolvo::fake_llm::json_response(200, summary)),
                             route("tinyword", tolvo::fake_llm::text_stream({"Hi."})),
                             route("longword", tolvo::fake_llm::stream_bytes(long_answer))});
  for (int i = 0; i < runs; ++i) script.push_back(route(bulk_word(i), bulk_stream(i, bulk)));
  for (int i = 0; i < runs; ++i) script.push_back(route(prose_word(i), prose_stream(i, bulk)));
  std::ofstream(b.dir / "script.json") << script.dump();

  proxy = LiveProcess::start(TOLVO_FAKE_LLM_BIN, {"--script", (b.dir / "script.json").native()});
  b.wm = LiveProcess::start(TOLVO_FAKE_WM_BIN, {});
  auto base_url = proxy->wait_for_line("listening on ", 10s);
  auto addr = b.wm->wait_for_line("listening on ", 10s);
  if (!base_url || !addr) return std::nullopt;
  b.env = {{"WORKSPACE_TOKEN", "bench-token"},
           {"WORKSPACE_RPC_ADDR", *addr},
           {"WORKSPACE_ROOT", (b.dir / "ws").native()},
           {"HOME", (b.dir / "home").native()},
           {"OPENAI_BASE_URL", *base_url},
           {"TOLVO_MAX_ANSWER_BYTES", std::to_string(std::max(bulk, long_answer))},
           {"TOLVO_LOG", "info"},
           {"NO_COLOR", "1"}};
  b.admin = std::make_unique<tolvo::test_support::AdminClient>(*addr);
  return base_url;
}

// Prints `what` with the tails of the host's and the manager's output,
// removes the bench's folder; the exit status.
int fail(Bench& b, const char* what) {
  std::fprintf(stderr, "answer_bench: %s\n", what);
  auto tail = [](const std::string& text) { return text.substr(text.size() > 6000 ? text.size() - 6000 : 0); };
  std::fprintf(stderr, "host stderr:\n%s\nworkspace manager stderr:\n%s\n", tail(b.host->out()).c_str(),
               tail(b.wm->err()).c_str());
  fs::remove_all(b.dir);
  return 1;
}

// How long the host idles after its turns before its resident memory is read.
constexpr std::chrono::seconds kIdleWait{2};

// What the bench measured: tiny turns, the bulk stream beside curl's, and
// one long answer.
struct Measured {
  Turn first;      // a fresh host on a new workspace
  Turn restarted;  // a fresh host on the workspace the first one served
  double first_ready_ms = 0, restarted_ready_ms = 0;  // each one's start to its ready line
  std::vector<double> tiny_cpu, tiny_wall;
  std::vector<double> curl_ms, host_cpu, host_reply_cpu, host_wall, wm_reply_cpu;
  std::vector<double> prose_curl_ms, prose_host_cpu, prose_host_reply_cpu;
  Turn longest;        // on the host that served the bulk turns
  Turn longest_fresh;  // on a fresh host
  uint64_t idle_rss = 0;   // the host that served the turns, idle a while after them
  uint64_t ready_rss = 0;  // a fresh host once ready
};

void print(const Measured& m, int runs, uint64_t bulk, uint64_t long_answer) {
  std::printf("tiny reply: host CPU median %.2f ms over %d turns (target < 5 ms), wall %.1f ms\n",
              median(m.tiny_cpu), 5 * runs, median(m.tiny_wall));
  std::printf("first turn of a fresh host on a new workspace: CPU %.2f ms, wall %.1f ms; later turns wall %.1f ms: "
              "%.2fx; start to ready line %.1f ms\n",
              m.first.reply_cpu_ms, m.first.wall_ms, median(m.tiny_wall), m.first.wall_ms / median(m.tiny_wall),
              m.first_ready_ms);
  std::printf("first turn of a restarted host (same workspace): CPU %.2f ms, wall %.1f ms: %.2fx (target < 2x); "
              "start to ready line %.1f ms\n",
              m.restarted.reply_cpu_ms, m.restarted.wall_ms, m.restarted.wall_ms / median(m.tiny_wall),
              m.restarted_ready_ms);
  std::printf("bulk %.1f MiB stream, median of %d: curl time_total %.1f ms, host CPU %.1f ms "
              "(%.2fx curl, target <= 3x; %.1f ms of it up to the reply), host wall to the reply %.1f ms "
              "(the fake manager's CPU in it %.1f ms)\n",
              double(bulk) / kMiB, runs, median(m.curl_ms), median(m.host_cpu), median(m.host_cpu) / median(m.curl_ms),
              median(m.host_reply_cpu), median(m.host_wall), median(m.wm_reply_cpu));
  std::printf("bulk prose %.1f MiB stream (varied words, repeating every %zu KiB), median of %d: curl time_total "
              "%.1f ms, host CPU %.1f ms (%.2fx curl; %.1f ms of it up to the reply)\n",
              double(bulk) / kMiB, kProseBytes / 1024, runs, median(m.prose_curl_ms), median(m.prose_host_cpu),
              median(m.prose_host_cpu) / median(m.prose_curl_ms), median(m.prose_host_reply_cpu));
  std::printf("long answer %.1f MiB: resident peak +%.1f MiB on a fresh host, %.2f bytes per streamed byte, "
              "+%.1f MiB after the bulk turns, %.2f (target < 3)\n",
              double(long_answer) / kMiB, double(m.longest_fresh.peak_growth) / kMiB,
              double(m.longest_fresh.peak_growth) / double(long_answer), double(m.longest.peak_growth) / kMiB,
              double(m.longest.peak_growth) / double(long_answer));
  std::printf("host resident: %.1f MiB once ready, %.1f MiB idle %lld s after the bulk and long turns\n",
              double(m.ready_rss) / kMiB, double(m.idle_rss) / kMiB, (long long)kIdleWait.count());
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t bulk = (argc > 1 ? std::max(1, std::atoi(argv[1])) : 16) * kMiB;
  const uint64_t long_answer = (argc > 2 ? std::max(1, std::atoi(argv[2])) : 24) * kMiB;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  Bench b;
  std::unique_ptr<LiveProcess> proxy;
  const std::optional<std::string> base_url = start_all(b, proxy, bulk, long_answer, runs);
  if (!base_url) {
    std::fprintf(stderr, "answer_bench: the fakes did not start\n");
    return 1;
  }

  // The first turn of a fresh host, once it is ready, then later ones; then
  // the first turn of a second host on the same workspace (a restart).
  if (!b.start_host()) return fail(b, "the host did not become ready");
  Measured m;
  m.first_ready_ms = b.ready_ms;
  auto first = b.turn("tinyword");
  if (!first) return fail(b, "no reply to the first turn");
  m.first = std::move(*first);
  for (int i = 0; i < 5 * runs; ++i) {
    auto t = b.turn("tinyword");
    if (!t) return fail(b, "no reply to a tiny turn");
    m.tiny_cpu.push_back(t->reply_cpu_ms);
    m.tiny_wall.push_back(t->wall_ms);
  }
  if (!b.start_host()) return fail(b, "the restarted host did not become ready");
  m.restarted_ready_ms = b.ready_ms;
  auto restarted = b.turn("tinyword");
  if (!restarted) return fail(b, "no reply to the restarted host's first turn");
  m.restarted = std::move(*restarted);

  // The bulk stream, curl and host interleaved.
  for (int i = 0; i < runs; ++i) {
    const CurlRun c = curl_once(*base_url, b.dir, bulk_word(i));
    auto t = b.turn(bulk_word(i));
    if (!t) return fail(b, "no reply to the bulk turn");
    if (c.text.size() != bulk || c.text != t->text) {
      std::fprintf(stderr, "answer_bench: bulk text differs: curl %zu, host %zu, sent %llu bytes\n", c.text.size(),
                   t->text.size(), (unsigned long long)bulk);
      return fail(b, "the two sides disagree");
    }
    m.curl_ms.push_back(c.ms);
    m.host_cpu.push_back(t->cpu_ms);
    m.host_reply_cpu.push_back(t->reply_cpu_ms);
    m.host_wall.push_back(t->wall_ms);
    m.wm_reply_cpu.push_back(t->wm_reply_cpu_ms);

    const CurlRun pc = curl_once(*base_url, b.dir, prose_word(i));
    auto pt = b.turn(prose_word(i));
    if (!pt) return fail(b, "no reply to the prose turn");
    if (pc.text.size() > bulk || pc.text.size() + 4 < bulk || pc.text != pt->text) {
      std::fprintf(stderr, "answer_bench: prose text differs: curl %zu, host %zu, sent %llu bytes\n",
                   pc.text.size(), pt->text.size(), (unsigned long long)bulk);
      return fail(b, "the two sides disagree");
    }
    m.prose_curl_ms.push_back(pc.ms);
    m.prose_host_cpu.push_back(pt->cpu_ms);
    m.prose_host_reply_cpu.push_back(pt->reply_cpu_ms);
  }

  // Resident memory over one long answer, on the host that served the bulk
  // turns and on a fresh one; and what the first keeps once idle.
  auto longest = b.turn("longword");
  if (!longest) return fail(b, "no reply to the long turn");
  if (longest->text.size() != long_answer) return fail(b, "the long reply lost text");
  m.longest = std::move(*longest);
  std::this_thread::sleep_for(kIdleWait);
  m.idle_rss = status_bytes(b.host->pid(), "VmRSS");
  if (!b.start_host()) return fail(b, "the host for the long answer did not become ready");
  m.ready_rss = status_bytes(b.host->pid(), "VmRSS");
  auto fresh = b.turn("longword");
  if (!fresh) return fail(b, "no reply to the fresh host's long turn");
  if (fresh->text.size() != long_answer) return fail(b, "the fresh host's long reply lost text");
  m.longest_fresh = std::move(*fresh);

  print(m, runs, bulk, long_answer);
  b.host->close_stdin();
  b.host->wait_exit(30s);
  fs::remove_all(b.dir);
  return 0;
}
