// fake-desktop-host: the scripted desktop-automation host as a process.
//
//   fake-desktop-host --world FILE [--state-file PATH] [--record FILE]
//
// Prints "listening {url}" once it accepts requests, writes {"url", "token"}
// to the state file (again after a scripted restart), appends every request
// to the record as a JSON line, and runs until SIGINT or SIGTERM. A world
// file that cannot be read or is not a valid world exits 1 with its name and
// the reason. The world format is in fake_desktop_host.h.
#include <iostream>
#include <optional>
#include <string>

#include "tests/support/fake_desktop_host/fake_desktop_host.h"
#include "tests/support/http_core/host_main.h"

namespace {

int usage() {
  std::cerr << "usage: fake-desktop-host --world FILE [--state-file PATH] [--record FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using tolvo::fake_host::Json;
  std::optional<tolvo::http_core::HostArgs> args = tolvo::http_core::parse_host_args(argc, argv, "--world");
  if (!args || !args->script) return usage();
  std::optional<Json> world =
      tolvo::http_core::read_script("fake-desktop-host", *args->script, tolvo::fake_host::check_world);
  if (!world) return 1;
  const tolvo::http_core::StopSignals stop;
  tolvo::fake_host::FakeDesktopHost host(std::move(*world), args->state_file, args->record);
  std::cout << "listening " << host.url() << std::endl;
  stop.wait();
  return 0;
}
