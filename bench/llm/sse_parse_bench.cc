// Parse throughput of the SSE reader plus chunk decoding, against a raw read
// of the same bytes from the same loopback server by `curl -sN`.
//
//   llm_sse_bench [--events N] [--runs R]
//
// The fake proxy serves a recorded-style stream of N chat-completion chunks
// (text, reasoning, tool-call fragments) in 16 KiB writes, the bulk framing
// where the transfer is cheapest and the parser's cost shows. Both sides get
// one thread; curl is timed by its own report (`%{time_total}`), so its
// process start does not count. The decoded text length is checked against
// the stream. Reported: the best of R runs for each side and parse / raw;
// over the target (1.5) the bench prints MISSED and exits 1. For diagnosis it
// also times the SSE framing and decoding alone over the same bytes in memory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/http/client.h"
#include "lib/http/sse.h"
#include "lib/llm/chunk_decoder.h"
#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"

namespace {

namespace asio = boost::asio;
namespace fake = tolvo::fake_llm;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = 1.5;
// The stream runs past a reply's default answer limit: the bench times the
// parser, not the limit.
constexpr size_t kNoAnswerLimit = std::numeric_limits<size_t>::max();
constexpr char kText[] = "The quick brown fox jumps over the lazy dog, again. ";

fake::ScriptedResponse recorded(size_t events, size_t write_bytes, size_t* total, size_t* text_bytes) {
  *text_bytes = 0;
  std::string body;
  for (size_t i = 0; i < events; ++i) {
    switch (i % 10) {
      case 0:
        body += fake::sse(fake::chunk({{"reasoning_content", "Considering the next step of the plan. "}}));
        break;
      case 9:
        body += fake::sse(fake::chunk(
            {{"tool_calls", json::array({{{"index", 0}, {"function", {{"arguments", "{\\\"path\\\": \\\"src/"}}}}})}}));
        break;
      default:
        body += fake::sse(fake::chunk({{"content", kText}}));
        *text_bytes += sizeof(kText) - 1;
    }
  }
  body += fake::sse(fake::usage_chunk(1000, 500));
  body += fake::sse_done();
  *total = body.size();
  fake::ScriptedResponse r;
  for (size_t i = 0; i < body.size(); i += write_bytes) r.writes.push_back(body.substr(i, write_bytes));
  return r;
}

// SSE framing and chunk decoding alone, over the same writes held in memory:
// the parser's share of `parse_run`, without the transfer.
double decode_in_memory(const std::vector<std::string>& writes, size_t* text_bytes) {
  auto start = Clock::now();
  tolvo::http::SseReader reader;
  tolvo::llm::ChunkDecoder decoder(true, kNoAnswerLimit);
  std::vector<tolvo::llm::StreamEvent> out;
  size_t text = 0;
  for (const std::string& w : writes) {
    tolvo::Status fed = reader.feed(w, [&](std::string_view, std::string_view data) {
      if (tolvo::http::is_done_sentinel(data)) return;
      if (!decoder.decode(data, &out)) std::abort();
    });
    if (!fed) std::abort();
    for (const auto& ev : out) {
      if (const auto* t = std::get_if<tolvo::llm::TextDelta>(&ev)) text += t->text.size();
    }
    out.clear();
  }
  *text_bytes = text;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double parse_run(const std::string& url, size_t* text_bytes, bool parse = true) {
  asio::io_context io;
  auto client = *tolvo::http::Client::create(io.get_executor(), {});
  auto task = [&]() -> asio::awaitable<double> {
    auto start = Clock::now();
    tolvo::http::Request req;
    req.url = url;
    auto response = co_await client->open(req);
    if (!response) std::abort();
    tolvo::http::SseReader reader;
    tolvo::llm::ChunkDecoder decoder(true, kNoAnswerLimit);
    std::vector<tolvo::llm::StreamEvent> out;
    size_t text = 0;
    for (;;) {
      auto got = co_await response->read();
      if (!got) std::abort();
      if (!*got) break;
      if (!parse) continue;
      tolvo::Status fed = reader.feed(**got, [&](std::string_view, std::string_view data) {
        if (tolvo::http::is_done_sentinel(data)) return;
        if (!decoder.decode(data, &out)) std::abort();
      });
      if (!fed) std::abort();
      for (const auto& ev : out) {
        if (const auto* t = std::get_if<tolvo::llm::TextDelta>(&ev)) text += t->text.size();
      }
      out.clear();
    }
    *text_bytes = text;
    co_return std::chrono::duration<double>(Clock::now() - start).count();
  };
  // One thread, as curl has.
  auto f = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  return f.get();
}

// curl's own measure of the transfer, without its process start.
double curl_run(const std::string& url) {
  std::string cmd = "curl -sN -o /dev/null -w '%{time_total}' '" + url + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) std::abort();
  char out[64] = {};
  size_t n = std::fread(out, 1, sizeof(out) - 1, p);
  if (pclose(p) != 0 || n == 0) std::abort();
  return std::strtod(out, nullptr);
}

// True when the ratio meets the target and the decoded text is whole.
bool measure(size_t events, size_t write_bytes, int runs) {
  size_t total = 0, want_text = 0;
  fake::ScriptedResponse stream = recorded(events, write_bytes, &total, &want_text);
  fake::FakeLlmProxy proxy;
  proxy.set_default(stream);
  std::string url = proxy.base_url() + "/chat/completions";

  double best_parse = 1e9, best_raw = 1e9, best_read = 1e9, best_memory = 1e9;
  size_t text = 0, ignored = 0;
  for (int r = 0; r < runs; ++r) {
    best_raw = std::min(best_raw, curl_run(url));
    best_read = std::min(best_read, parse_run(url, &ignored, false));
    best_parse = std::min(best_parse, parse_run(url, &text));
    best_memory = std::min(best_memory, decode_in_memory(stream.writes, &ignored));
  }
  std::printf("16 KiB writes: %zu events, %.1f MB, %.1f MB of text\n", events, total / 1e6, text / 1e6);
  std::printf("  raw read (curl -sN):  %.3f s  %5.0f MB/s\n", best_raw, total / 1e6 / best_raw);
  std::printf("  read by our client:   %.3f s  %5.0f MB/s\n", best_read, total / 1e6 / best_read);
  std::printf("  read + SSE + decode:  %.3f s  %5.0f MB/s\n", best_parse, total / 1e6 / best_parse);
  std::printf("  SSE + decode alone:   %.3f s  %5.0f MB/s  (in memory, %.0f ns an event)\n", best_memory,
              total / 1e6 / best_memory, best_memory * 1e9 / events);
  double ratio = best_parse / best_raw;
  std::printf("  ratio: %.2f (target < %.1f)\n", ratio, kTarget);
  bool ok = true;
  if (text != want_text) {
    std::printf("MISSED: decoded %zu bytes of text, the stream holds %zu\n", text, want_text);
    ok = false;
  }
  if (ratio > kTarget) {
    std::printf("MISSED: ratio %.2f over the target %.1f\n", ratio, kTarget);
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  size_t events = 200000;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--events") events = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  return measure(events, 16384, runs) ? 0 : 1;
}
