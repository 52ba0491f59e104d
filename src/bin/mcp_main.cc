// tolvo-mcp: tries an MCP server with the host's own transports.
//
//   tolvo-mcp [--call NAME [--args JSON]] URL
//   tolvo-mcp [--call NAME [--args JSON]] -- COMMAND ARGS...
//
// Prints the initialize result (one JSON line), one line per tool (its name,
// a tab, the first line of its description), then the call's output.
// Exit status: 0; 1 on a transport error (its text on standard error); 2 on
// bad usage (one line naming it); 3 when the server reports the call failed.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "lib/runtime/runtime.h"
#include "lib/json/strict.h"
#include "src/agent/tools/mcp/fetch.h"

namespace {

namespace asio = boost::asio;
namespace mcp = tolvo::agent::tools::mcp;
using tolvo::json::OrderedJson;

constexpr int kTransportError = 1;
constexpr int kUsage = 2;
constexpr int kToolError = 3;

// The command line as typed, before any of it is interpreted. Once main has passed its checks,
// exactly one of url and command is filled, and args is set only together with call.
struct Options {
  std::optional<std::string> call;
  std::optional<std::string> args;
  std::optional<std::string> url;
  std::vector<std::string> command;
};

int usage(const std::string& what) {
  std::cerr << "tolvo-mcp: " << what << " (usage: tolvo-mcp [--call NAME [--args JSON]] URL | -- COMMAND ARGS...)\n";
  return kUsage;
}

// Everything but the executor's work comes in by value, so the coroutine frame owns it across each
// suspension. Each step needs the one before: connect, list, then call, and the first transport
// failure ends the run with status 1.
asio::awaitable<int> run(asio::any_io_executor ex, mcp::McpServerConfig config,
                         std::shared_ptr<const tolvo::config::Environment> host, std::optional<std::string> call,
                         OrderedJson arguments) {
  auto connected = co_await mcp::connect(ex, config, *host, config.timeout());
  if (!connected) {
    std::cerr << connected.error().message() << "\n";
    co_return kTransportError;
  }
  // The connection is a pair: the initialize result is its second half, printed before the first
  // half, the transport, is moved out below.
  std::cout << tolvo::json::dump(connected->second) << "\n";
  auto transport = std::make_shared<const mcp::McpToolTransport>(std::move(connected->first));
  auto tools = co_await transport->list_tools();
  if (!tools) {
    std::cerr << tools.error().message() << "\n";
    co_return kTransportError;
  }
  for (const mcp::McpToolInfo& tool : *tools) {
    // Without a newline find gives npos, and substr then takes the whole text. "Echoes.\nMore."
    // prints as "Echoes.", and an empty description leaves only the name and its tab.
    std::cout << tool.name << "\t" << tool.description.substr(0, tool.description.find('\n')) << "\n";
  }
  if (!call) co_return 0;
  auto result = co_await transport->call_tool(std::move(*call), std::move(arguments));
  if (!result) {
    std::cerr << result.error().message() << "\n";
    co_return kTransportError;
  }
  std::cout << result->first << "\n";
  // A tool that reports failure still answered over a working transport, so its text goes to
  // standard output and only the flag in the pair's second half turns the status into 3.
  co_return result->second ? kToolError : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a pipe or socket whose other end has closed would otherwise kill the process by
  // signal. Ignored, the write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      // Advances the outer loop's own index, so everything after -- belongs to the command, even
      // words such as --call.
      for (++i; i < argc; ++i) o.command.emplace_back(argv[i]);
      if (o.command.empty()) return usage("no command after --");
    } else if (arg == "--call" || arg == "--args") {
      if (i + 1 >= argc) return usage(arg + " needs a value");
      (arg == "--call" ? o.call : o.args) = argv[++i];
    } else if (arg.starts_with("-")) {
      return usage("unknown option " + arg);
    } else if (o.url) {
      return usage("more than one URL");
    } else {
      o.url = arg;
    }
  }
  if (!o.url && o.command.empty()) return usage("no server given");
  if (o.url && !o.command.empty()) return usage("give a URL or a command, not both");
  if (o.args && !o.call) return usage("--args needs --call");
  // Without --args the tool is called with an empty object, not with null.
  OrderedJson arguments = OrderedJson::object();
  if (o.args) {
    tolvo::Result<OrderedJson> parsed = tolvo::json::parse_ordered(*o.args);
    if (!parsed) return usage("--args is not JSON: " + parsed.error().message());
    arguments = std::move(*parsed);
  }

  mcp::McpServerConfig config;
  config.name = "tolvo-mcp";
  if (o.url) {
    config.transport = mcp::RemoteServerConfig{*o.url, {}, std::nullopt};
  } else {
    // Copied out before the erase, which shifts the remaining words down: {"python3", "-c", "x"}
    // becomes the program python3 with arguments {"-c", "x"}.
    std::string command = o.command.front();
    o.command.erase(o.command.begin());
    config.transport = mcp::StdioServerConfig{std::move(command), std::move(o.command), {}};
  }
  auto rt = tolvo::runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  if (!rt) {
    std::cerr << rt.error().message() << "\n";
    return kTransportError;
  }
  const tolvo::config::Settings settings = tolvo::config::Settings::from_process();
  return (*rt)->block_on(
      run((*rt)->executor(), std::move(config), settings.environment, std::move(o.call), std::move(arguments)));
}
