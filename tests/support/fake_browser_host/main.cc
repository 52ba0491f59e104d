// fake-browser-host: the scripted in-app browser host as a process.
//
//   fake-browser-host [--state-file PATH] [--script FILE] [--record FILE]
//
// Prints "listening {url}" once it accepts requests, writes {"url", "token"}
// to the state file, appends every request to the record as a JSON line, and
// runs until SIGINT or SIGTERM. A script file that cannot be read or is not a
// valid script exits 1 with its name and the reason. The script format is in
// fake_browser_host.h.
#include <iostream>
#include <optional>
#include <string>

#include "tests/support/fake_browser_host/fake_browser_host.h"
#include "tests/support/http_core/host_main.h"

namespace {

int usage() {
  std::cerr << "usage: fake-browser-host [--state-file PATH] [--script FILE] [--record FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using tolvo::fake_browser::Json;
  std::optional<tolvo::http_core::HostArgs> args = tolvo::http_core::parse_host_args(argc, argv, "--script");
  if (!args) return usage();
  Json script = Json::object();
  if (args->script) {
    std::optional<Json> read =
        tolvo::http_core::read_script("fake-browser-host", *args->script, tolvo::fake_browser::check_script);
    if (!read) return 1;
    script = std::move(*read);
  }
  const tolvo::http_core::StopSignals stop;
  tolvo::fake_browser::FakeBrowserHost host(std::move(script), args->state_file, args->record);
  std::cout << "listening " << host.url() << std::endl;
  stop.wait();
  return 0;
}
