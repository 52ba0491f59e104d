/*
 * Reads a host double's command line and script, then holds main() until it is told to stop. The
 * script path from parse_host_args can go to read_script, while StopSignals blocks the signals
 * when constructed and takes one in wait.
 */
#include "tests/support/http_core/host_main.h"

#include <pthread.h>

#include <fstream>
#include <iostream>
#include <sstream>

namespace tolvo::http_core {

std::optional<HostArgs> parse_host_args(int argc, char** argv, std::string_view script_flag) {
  HostArgs args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A flag in last place has no value after it, so it matches no branch and the whole line is
    // refused. A repeated flag keeps its last value.
    if (i + 1 < argc && arg == script_flag) {
      args.script = argv[++i];
    } else if (i + 1 < argc && arg == "--state-file") {
      args.state_file = argv[++i];
    } else if (i + 1 < argc && arg == "--record") {
      args.record = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return args;
}

std::optional<nlohmann::ordered_json> read_script(std::string_view program, const std::string& path,
                                                  const ScriptCheck& check) {
  auto refuse = [&](std::string_view reason) {
    std::cerr << program << ": " << path << ": " << reason << "\n";
    return std::nullopt;
  };
  std::ifstream in(path);
  if (!in) return refuse("cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  // The final false turns exceptions off, so bad text comes back as a discarded value.
  nlohmann::ordered_json script = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (script.is_discarded()) return refuse("not JSON");
  if (std::optional<std::string> bad = check(script)) return refuse(*bad);
  return script;
}

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

void StopSignals::wait() const {
  int got = 0;
  sigwait(&signals_, &got);
}

}  // namespace tolvo::http_core
