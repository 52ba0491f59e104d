// Captures the output of `head -c SIZE /dev/zero` (SIZE as head reads it,
// 1G by default) the way the bash tool does, and prints the bytes kept, the
// throughput and how much the process's peak memory grew during the capture.
// run.sh times it against the same command writing to /dev/null.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "src/sandbox/child.h"
#include "src/sandbox/output.h"

namespace {

long peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvo::sandbox;
  const std::string size = argc > 1 ? argv[1] : "1G";
  Command cmd;
  cmd.program = "/usr/bin/head";
  cmd.args = {"-c", size, "/dev/zero"};
  cmd.env = {{"PATH", "/usr/bin:/bin"}};

  const long before = peak_kib();
  const auto start = std::chrono::steady_clock::now();
  auto child = spawn(cmd);
  if (!child) {
    std::fprintf(stderr, "capture_bench: %s\n", child.error().chain().c_str());
    return 1;
  }
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, output::wait_with_bounded_output(std::move(*child)), boost::asio::use_future);
  io.run();
  auto out = done.get();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!out) {
    std::fprintf(stderr, "capture_bench: %s\n", out.error().chain().c_str());
    return 1;
  }
  std::fprintf(stderr, "kept %zu bytes in %.3f s; peak memory grew by %.2f MiB\n", out->out.size(), secs,
               static_cast<double>(peak_kib() - before) / 1024.0);
  return 0;
}
