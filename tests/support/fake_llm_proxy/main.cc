// fake_llm_proxy: the fake LLM proxy as a standalone server for end-to-end runs.
//
//   fake_llm_proxy [--port N] [--script FILE]
//
// Without a script every request gets a short streamed text reply. A script
// is a JSON array of responses served in order, the last one repeating:
//   [{"status": 200, "content_type": "text/event-stream", "writes": ["data: ...\n\n"],
//     "delay_ms": 0, "stall_after": 3, "cut_after": 2}]
// An entry with "stream_bytes": N streams N bytes of generated text after its
// writes, one with "stream_forever": true streams text without end; with
// "stream_arguments": true the bytes go into a tool call's arguments instead,
// and with "stream_pattern": "text" the text repeated is that one.
// An entry with "match": {"prompt_cache_key": "s-1"} or {"contains": "text"}
// (or both) belongs to the route of that match: requests that match it are
// answered from the route's entries in order, its last one repeating; routes
// are tried in the order they first appear. Requests that match no route get
// the entries without "match" (none: a 500).
// Prints "listening on http://127.0.0.1:PORT/v1" once serving, then
// "request {body}" for each request (the body as compact JSON, or quoted when
// it is not JSON) and "stalled client gone" each time a client leaves a
// stalled response. Runs until SIGINT or SIGTERM.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"

namespace {

using tolvo::fake_llm::Match;
using tolvo::fake_llm::ScriptedResponse;

ScriptedResponse from_json(const nlohmann::json& j) {
  ScriptedResponse r;
  r.status = j.value("status", 200);
  r.content_type = j.value("content_type", std::string("text/event-stream"));
  for (const auto& p : j.value("writes", nlohmann::json::array())) r.writes.push_back(p.get<std::string>());
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  if (j.contains("stall_after")) r.stall_after = j["stall_after"].get<size_t>();
  if (j.contains("cut_after")) r.cut_after = j["cut_after"].get<size_t>();
  if (j.contains("stream_bytes") || j.value("stream_forever", false)) {
    r.generate = tolvo::fake_llm::GeneratedStream{};
    if (j.contains("stream_bytes")) r.generate->bytes = j["stream_bytes"].get<uint64_t>();
    r.generate->arguments = j.value("stream_arguments", false);
    r.generate->pattern = j.value("stream_pattern", std::string());
  }
  return r;
}

std::mutex out_mu;

void print_line(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Prints the requests and the stalled clients' departures as they come.
void watch(const tolvo::fake_llm::FakeLlmProxy& proxy) {
  std::thread([&proxy] {
    for (size_t seen = 0;; ++seen) {
      while (!proxy.wait_requests(seen + 1, std::chrono::hours(1))) {
      }
      const nlohmann::json body = proxy.requests()[seen].json();
      print_line("request " + (body.is_discarded() ? nlohmann::json(proxy.requests()[seen].body) : body)
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }).detach();
  std::thread([&proxy] {
    for (size_t gone = 0;; ++gone) {
      while (!proxy.wait_stalled_disconnects(gone + 1, std::chrono::hours(1))) {
      }
      print_line("stalled client gone");
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::string script;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--port") {
      port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    } else if (arg == "--script") {
      script = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: fake_llm_proxy [--port N] [--script FILE]\n");
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server thread starts

  tolvo::fake_llm::FakeLlmProxy proxy(port);
  if (script.empty()) {
    proxy.set_default(tolvo::fake_llm::text_stream({"Hello", " from the", " fake LLM proxy."}));
  } else {
    std::ifstream in(script);
    nlohmann::json list = nlohmann::json::parse(in, nullptr, false);
    if (!list.is_array() || list.empty()) {
      std::fprintf(stderr, "fake_llm_proxy: %s is not a non-empty JSON array\n", script.c_str());
      return 2;
    }
    // Entries by route ("" for the proxy's own), routes in order of appearance.
    std::vector<std::pair<std::string, std::vector<ScriptedResponse>>> routes{{"", {}}};
    for (const nlohmann::json& entry : list) {
      std::string route;
      if (const auto m = entry.find("match"); m != entry.end()) {
        if (!m->is_object()) {
          std::fprintf(stderr, "fake_llm_proxy: \"match\" must be an object\n");
          return 2;
        }
        route = m->dump();
        if (std::none_of(routes.begin(), routes.end(), [&](const auto& r) { return r.first == route; })) {
          proxy.add_route(route, Match{m->value("prompt_cache_key", ""), m->value("contains", "")});
          routes.emplace_back(route, std::vector<ScriptedResponse>{});
        }
      }
      for (auto& [name, entries] : routes) {
        if (name == route) entries.push_back(from_json(entry));
      }
    }
    for (auto& [route, entries] : routes) {
      if (entries.empty()) continue;
      for (size_t i = 0; i + 1 < entries.size(); ++i) proxy.push(route, std::move(entries[i]));
      proxy.set_default(route, std::move(entries.back()));
    }
  }
  print_line("listening on " + proxy.base_url());
  watch(proxy);
  int sig = 0;
  sigwait(&signals, &sig);
  // The watchers still wait on the proxy: end without destructors.
  std::fflush(stdout);
  std::_Exit(0);
}
