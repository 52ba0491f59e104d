// VisionRequestHook::prepare of a 300-message, 2 MB request (a coding
// session: user turns, assistant tool calls, tool results of plain text and
// of JSON, the latest results fresh), against one compact serialisation of
// its messages. The target: at most four times the serialisation.
//
//   tool_media_prepare_bench [--runs R]
//
// The hook has a vision model, a cache key and no summary model; it runs
// with the context window 0 (expansion, routing and the probe only) and with
// a window of 1,000,000 tokens, the size a 2 MB request needs, where the
// clearing check counts the request's tokens. Reported: the best of R runs
// of each and the ratio; MISSED and exit 1 when the prepared request lost
// messages or a ratio is over the target.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/llm/serialize.h"
#include "src/agent/tool_media/vision_model.h"
#include "src/agent/tool_media/store.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tolvo::llm::Message;
using tolvo::llm::Role;
constexpr double kTarget = 4.0;

std::string lines(size_t n, size_t seed) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += std::to_string(seed * 1000 + i) + ": auto value = compute(input[" + std::to_string(i) +
           "], options);  // keeps the result for the next step\n";
  }
  return out;
}

std::string json_result(size_t n, size_t seed) {
  nlohmann::ordered_json o = {{"success", true}, {"matches", nlohmann::ordered_json::array()}};
  for (size_t i = 0; i < n; ++i) {
    o["matches"].push_back({{"path", "src/module_" + std::to_string(seed % 17) + "/file_" + std::to_string(i) + ".cc"},
                            {"line", i * 7 + seed},
                            {"text", "  if (state.ready && !state.closed) return handle(request);"}});
  }
  return o.dump();
}

tolvo::llm::Request session() {
  tolvo::llm::Request r;
  r.model = "m";
  r.messages.push_back(Message::system(std::string(8000, 's')));
  size_t turn = 0;
  while (r.messages.size() < 300) {
    const std::string id = "call_" + std::to_string(turn);
    if (turn % 10 == 0) r.messages.push_back(Message::user("Please continue with step " + std::to_string(turn)));
    r.messages.push_back(Message{Role::kAssistant,
                                 {tolvo::llm::TextPart{"Looking at the next file."},
                                  tolvo::llm::ToolCall{id, turn % 3 == 0 ? "grep" : "read",
                                                       R"({"path":"src/file_)" + std::to_string(turn) + R"(.cc"})"}}});
    const std::string out = turn % 3 == 0 ? json_result(90, turn) : lines(165, turn);
    r.messages.push_back(Message{Role::kUser, {tolvo::llm::ToolResultPart{id, {tolvo::llm::TextPart{out}}, ""}}});
    ++turn;
  }
  for (int i = 0; i < 20; ++i) {
    r.tools.push_back({"tool_" + std::to_string(i), "Does thing " + std::to_string(i),
                       nlohmann::ordered_json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})")});
  }
  return r;
}

std::string serialize_messages(const std::vector<Message>& messages) {
  std::string out = "[";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += tolvo::llm::serialize_message(messages[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  if (argc == 3 && std::string(argv[1]) == "--runs") runs = std::atoi(argv[2]);
  const fs::path home = fs::temp_directory_path() / ("tool_media_prepare_bench_" + std::to_string(::getpid()));
  fs::create_directories(home);
  tolvo::agent::tool_media::set_store_home(home.native());

  const tolvo::llm::Request request = session();
  asio::io_context io;
  bool missed = false;
  for (uint64_t window : {uint64_t{0}, uint64_t{1000000}}) {
    tolvo::agent::tool_media::VisionRequestHook hook;
    hook.supports_vision = true;
    hook.cache_key = "session-1";
    hook.context_window = window;
    double ours = 1e9, plain = 1e9;
    size_t request_bytes = 0, sent_messages = 0;
    for (int r = 0; r < runs; ++r) {
      tolvo::llm::ScratchStore scratch;
      tolvo::llm::Request copy = request;
      auto start = Clock::now();
      auto f = asio::co_spawn(io, hook.prepare(std::move(copy), scratch), asio::use_future);
      io.restart();
      io.run();
      const tolvo::llm::Request sent = f.get();
      ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
      sent_messages = sent.messages.size();

      start = Clock::now();
      const std::string text = serialize_messages(request.messages);
      plain = std::min(plain, std::chrono::duration<double>(Clock::now() - start).count());
      request_bytes = text.size();
    }
    const double ratio = ours / plain;
    std::printf("prepare of %zu messages, %.2f MB, window %llu: %.4f s; one serialisation: %.4f s; ratio %.2f "
                "(target %.1f)\n",
                request.messages.size(), request_bytes / 1e6, static_cast<unsigned long long>(window), ours, plain,
                ratio, kTarget);
    if (sent_messages != request.messages.size()) {
      std::printf("MISSED: %zu messages sent of %zu\n", sent_messages, request.messages.size());
      missed = true;
    } else if (ratio > kTarget) {
      std::printf("MISSED: ratio over %.1f\n", kTarget);
      missed = true;
    }
  }
  fs::remove_all(home);
  return missed ? 1 : 0;
}
