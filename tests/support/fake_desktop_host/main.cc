// fake-desktop-host: the scripted desktop-automation host as a process.
//
//   fake-desktop-host --world FILE [--state-file PATH] [--record FILE]
//
// Prints "listening {url}" once it accepts requests, writes {"url", "token"}
// to the state file (again after a scripted restart), appends every request
// to the record as a JSON line, and runs until SIGINT or SIGTERM. A world
// file that cannot be read or is not a valid world exits 1 with its name and
// the reason. The world format is in fake_desktop_host.h.
#include <pthread.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/fake_desktop_host/fake_desktop_host.h"

namespace {

int usage() {
  std::cerr << "usage: fake-desktop-host --world FILE [--state-file PATH] [--record FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using tolvo::fake_host::Json;
  std::optional<std::string> world_path, state_file, record;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--world") {
      world_path = argv[++i];
    } else if (i + 1 < argc && arg == "--state-file") {
      state_file = argv[++i];
    } else if (i + 1 < argc && arg == "--record") {
      record = argv[++i];
    } else {
      return usage();
    }
  }
  if (!world_path) return usage();
  std::ifstream in(*world_path);
  if (!in) {
    std::cerr << "fake-desktop-host: " << *world_path << ": cannot be read\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  Json world = Json::parse(text.str(), nullptr, false);
  if (world.is_discarded()) {
    std::cerr << "fake-desktop-host: " << *world_path << ": not JSON\n";
    return 1;
  }
  if (std::optional<std::string> bad = tolvo::fake_host::check_world(world)) {
    std::cerr << "fake-desktop-host: " << *world_path << ": " << *bad << "\n";
    return 1;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  tolvo::fake_host::FakeDesktopHost host(std::move(world), state_file, record);
  std::cout << "listening " << host.url() << std::endl;
  int got = 0;
  sigwait(&signals, &got);
  return 0;
}
