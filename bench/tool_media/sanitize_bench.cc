// sanitize_tool_output_for_storage of a tool result that carries a 10 MiB
// PNG as base64 inside JSON (14 MB of text), against `base64 -d` of the same
// base64 (its process start counts on its side). The target: at most twice
// base64's time.
//
//   tool_media_sanitize_bench [--runs R]
//
// The store is a temporary HOME, emptied after each run. Reported: the best
// of R runs of each and the ratio; MISSED and exit 1 when the output is not
// one stored part holding the bytes or the ratio is over the target.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/crypto/crypto.h"
#include "lib/json/strict.h"
#include "src/agent/tool_media/sanitize.h"
#include "src/agent/tool_media/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr double kTarget = 2.0;

std::string png_bytes(size_t n) {
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  b.reserve(n);
  uint32_t x = 2463534242u;
  while (b.size() < n) {  // incompressible-looking bytes, like a screenshot's IDAT
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b.push_back(static_cast<char>(x));
  }
  return b;
}

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  if (argc == 3 && std::string(argv[1]) == "--runs") runs = std::atoi(argv[2]);
  const fs::path home = fs::temp_directory_path() / ("tool_media_sanitize_bench_" + std::to_string(::getpid()));
  fs::create_directories(home);
  tolvo::agent::tool_media::set_store_home(home.native());

  const std::string bytes = png_bytes(10485760);
  const std::string b64 = tolvo::crypto::base64_encode(bytes);
  const std::string output = R"({"success":true,"base64":")" + b64 + R"(","mimeType":"image/png","window_id":7})";
  const std::string b64_file = (home / "image.b64").string();
  std::ofstream(b64_file) << b64;

  double ours = 1e9, tool = 1e9;
  bool ok = true;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    const std::string stored = tolvo::agent::tool_media::sanitize_tool_output_for_storage(output);
    ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
    nlohmann::json back = nlohmann::json::parse(stored, nullptr, false);
    ok = ok && back.is_object() && back["parts"].size() == 1 && stored.size() < 1000 &&
         slurp(back["parts"][0]["path"].get<std::string>()) == bytes;
    fs::remove_all(home / ".tolvo");

    const std::string cmd = "base64 -d " + b64_file + " > /dev/null";
    start = Clock::now();
    if (std::system(cmd.c_str()) != 0) return 1;
    tool = std::min(tool, std::chrono::duration<double>(Clock::now() - start).count());
  }
  fs::remove_all(home);
  const double ratio = ours / tool;
  std::printf("sanitize_tool_output_for_storage of %.1f MB: %.4f s; base64 -d: %.4f s; ratio %.2f (target %.1f)\n",
              output.size() / 1e6, ours, tool, ratio, kTarget);
  if (!ok) {
    std::printf("MISSED: the stored form is not one part holding the image\n");
    return 1;
  }
  if (ratio > kTarget) {
    std::printf("MISSED: ratio over %.1f\n", kTarget);
    return 1;
  }
  return 0;
}
