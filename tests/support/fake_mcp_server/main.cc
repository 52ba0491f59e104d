// fake-mcp-server: the scripted MCP server as a process.
//
//   fake-mcp-server --stdio [--script FILE] [--record FILE]
//   fake-mcp-server --http [--script FILE] [--port N]
//
// Over HTTP it prints "listening {port}" once it accepts connections and
// runs until SIGINT or SIGTERM. The script format is in fake_mcp_server.h.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/fake_mcp_server/fake_mcp_server.h"

namespace {

int usage() {
  std::cerr << "usage: fake-mcp-server --stdio|--http [--script FILE] [--record FILE] [--port N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using tolvo::fake_mcp::Json;
  std::string mode;
  std::optional<std::string> script_path, record;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--stdio" || arg == "--http") {
      mode = arg;
    } else if (i + 1 < argc && arg == "--script") {
      script_path = argv[++i];
    } else if (i + 1 < argc && arg == "--record") {
      record = argv[++i];
    } else if (i + 1 < argc && arg == "--port") {
      port = std::stoi(argv[++i]);
    } else {
      return usage();
    }
  }
  Json script = Json::object();
  if (script_path) {
    std::ifstream in(*script_path);
    std::stringstream text;
    text << in.rdbuf();
    script = Json::parse(text.str(), nullptr, false);
    if (script.is_discarded()) {
      std::cerr << "fake-mcp-server: the script is not JSON\n";
      return 2;
    }
  }
  if (mode == "--stdio") return tolvo::fake_mcp::serve_stdio(std::move(script), record);
  if (mode != "--http") return usage();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  tolvo::fake_mcp::FakeMcpServer server(std::move(script), static_cast<uint16_t>(port));
  std::cout << "listening " << server.port() << std::endl;
  int got = 0;
  sigwait(&signals, &got);
  return 0;
}
