// The cost of the command jail, in one process so that no harness start-up
// is counted: `bash -c 'echo ok'` spawned plainly, jailed without the PID
// namespace, jailed with it and jailed as commands are (under the wrapper's
// watch of the host), interleaved round by round. Every run must print "ok";
// prints the median of each and the milliseconds the jail, its PID namespace
// and the watch add.
//
//   jail_bench [ROUNDS]   (default 50)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "src/config/settings.h"
#include "src/sandbox/child.h"
#include "src/sandbox/jail.h"
#include "src/sandbox/output.h"
#include "src/sandbox/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvo::sandbox;

// Runs `cmd` to its end; its milliseconds, or a negative number when it did
// not print "ok".
double run_ms(const Command& cmd) {
  const auto start = std::chrono::steady_clock::now();
  auto child = spawn(cmd);
  if (!child) return -1;
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, output::wait_with_bounded_output(std::move(*child)), boost::asio::use_future);
  io.run();
  auto out = done.get();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!out || out->out != "ok\n") {
    std::fprintf(stderr, "jail_bench: %s\n", out ? (out->out + out->err).c_str() : out.error().chain().c_str());
    return -1;
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  char tmpl[] = "/tmp/jail-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  Sandbox sb = Sandbox::create({}, true, std::nullopt);
  sb.workspace_root = dir / "ws";
  sb.workdir = dir / "work";
  fs::create_directories(*sb.workdir);

  Command plain;
  plain.program = "/bin/bash";
  plain.args = {"-c", "echo ok"};
  plain.cwd = sb.workdir->native();
  plain.env = {{"PATH", "/usr/bin:/bin"}};
  // Prepared anew for each run, untimed: the filter travels as a descriptor
  // that the launcher reads to its end.
  const auto jailed = [&](bool pid_namespace, bool watched) {
    os::testing::Overrides o;
    o.pid_namespace = pid_namespace;
    o.wrapper = watched ? fs::path(TOLVO_JAIL_WRAPPER) : dir / "no-wrapper";
    os::testing::set_overrides(o);
    Command c = plain;
    sb.apply(&c, {});
    os::testing::reset();
    return c;
  };
  if (os::current_level().name != "bwrap") {
    std::fprintf(stderr, "jail_bench: the namespace jail cannot run here: %s\n", os::current_level().reason.c_str());
    return 1;
  }

  std::vector<double> p, w, n, t;
  for (int i = 0; i < rounds; ++i) {
    const Command without_ns = jailed(false, false), with_ns = jailed(true, false), as_run = jailed(true, true);
    const double a = run_ms(plain), b = run_ms(without_ns), c = run_ms(with_ns), d = run_ms(as_run);
    if (a < 0 || b < 0 || c < 0 || d < 0) return 1;
    p.push_back(a);
    w.push_back(b);
    n.push_back(c);
    t.push_back(d);
  }
  fs::remove_all(dir);
  std::printf("bash -c 'echo ok', median of %d interleaved rounds:\n", rounds);
  std::printf("  plain                    %6.2f ms\n", median(p));
  std::printf("  jailed, no PID namespace %6.2f ms (jail adds %.2f ms)\n", median(w), median(w) - median(p));
  std::printf("  jailed, unwatched        %6.2f ms (jail adds %.2f ms, the PID namespace %.2f ms)\n", median(n),
              median(n) - median(p), median(n) - median(w));
  std::printf("  jailed                   %6.2f ms (jail adds %.2f ms, the watch %.2f ms; target under 5)\n", median(t),
              median(t) - median(p), median(t) - median(n));
  return 0;
}
