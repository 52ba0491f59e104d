// fake-browser-host: the scripted in-app browser host as a process.
//
//   fake-browser-host [--state-file PATH] [--script FILE] [--record FILE]
//
// Prints "listening {url}" once it accepts requests, writes {"url", "token"}
// to the state file, appends every request to the record as a JSON line, and
// runs until SIGINT or SIGTERM. A script file that cannot be read or is not a
// valid script exits 1 with its name and the reason. The script format is in
// fake_browser_host.h.
#include <pthread.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/fake_browser_host/fake_browser_host.h"

namespace {

int usage() {
  std::cerr << "usage: fake-browser-host [--state-file PATH] [--script FILE] [--record FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using tolvo::fake_browser::Json;
  std::optional<std::string> script_path, state_file, record;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--script") {
      script_path = argv[++i];
    } else if (i + 1 < argc && arg == "--state-file") {
      state_file = argv[++i];
    } else if (i + 1 < argc && arg == "--record") {
      record = argv[++i];
    } else {
      return usage();
    }
  }
  Json script = Json::object();
  if (script_path) {
    std::ifstream in(*script_path);
    if (!in) {
      std::cerr << "fake-browser-host: " << *script_path << ": cannot be read\n";
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    script = Json::parse(text.str(), nullptr, false);
    if (script.is_discarded()) {
      std::cerr << "fake-browser-host: " << *script_path << ": not JSON\n";
      return 1;
    }
    if (std::optional<std::string> bad = tolvo::fake_browser::check_script(script)) {
      std::cerr << "fake-browser-host: " << *script_path << ": " << *bad << "\n";
      return 1;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  tolvo::fake_browser::FakeBrowserHost host(std::move(script), state_file, record);
  std::cout << "listening " << host.url() << std::endl;
  int got = 0;
  sigwait(&signals, &got);
  return 0;
}
