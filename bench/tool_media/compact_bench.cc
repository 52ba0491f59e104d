// compact_tool_text on a 1 MB tool result whose "items" array holds 5,000
// entries, against `jq -c '.items |= .[:40]'` over the same text (the cut a
// person would make by hand; jq's process start counts on its side).
//
//   tool_media_compact_bench [--runs R]
//
// Reported: the best of R runs of each and our time / jq's. The compacted
// text must be valid JSON that keeps a prefix of the array.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "lib/json/strict.h"
#include "src/agent/tool_media/compact.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string big_result() {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["success"] = true;
  o["items"] = nlohmann::ordered_json::array();
  for (int i = 0; i < 5000; ++i) {
    o["items"].push_back({{"id", i},
                          {"path", "src/module_" + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".cc"},
                          {"summary", std::string(140, static_cast<char>('a' + i % 26))}});
  }
  return tolvo::json::dump(o);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  if (argc == 3 && std::string(argv[1]) == "--runs") runs = std::atoi(argv[2]);
  const std::string text = big_result();
  const std::string file = "/tmp/tool_media_compact_bench_" + std::to_string(::getpid()) + ".json";
  std::ofstream(file) << text;
  const size_t limit = 8192;  // about forty entries

  double ours = 1e9, jq = 1e9;
  std::string out;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    out = tolvo::agent::tool_media::compact_tool_text(text, limit);
    ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
    const std::string cmd = "jq -c '.items |= .[:40]' " + file + " > /dev/null";
    start = Clock::now();
    if (std::system(cmd.c_str()) != 0) return 1;
    jq = std::min(jq, std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::remove(file.c_str());
  nlohmann::json back = nlohmann::json::parse(out, nullptr, false);
  const bool ok = back.is_object() && back["items"].is_array() && back["total"] == 5000 && out.size() <= limit;
  std::printf("compact_tool_text of %.1f MB to %zu bytes (%zu entries kept): %.4f s; jq: %.4f s; ratio %.2f\n",
              text.size() / 1e6, limit, ok ? back["items"].size() : 0, ours, jq, ours / jq);
  if (!ok) {
    std::printf("MISSED: the compacted text is not the expected JSON\n");
    return 1;
  }
  return 0;
}
