// Our side of bench/mcp/run: sequential tool calls and listings over the
// host's transports, and the memory a cached remote connection keeps.
//
//   mcp_bench latency stdio NODE EVERYTHING_JS CALLS LISTS
//   mcp_bench latency http URL CALLS LISTS
//   mcp_bench rss URL CONNECTIONS
//
// Prints one JSON object on standard output.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "lib/runtime/runtime.h"
#include "src/agent/tools/mcp/fetch.h"

namespace {

namespace asio = boost::asio;
namespace mcp = tolvo::agent::tools::mcp;
using tolvo::json::OrderedJson;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 50;

// Takes the samples by value so that sorting leaves the caller's vector in its order. Each
// percentile is one actual sample, at index q * size rounded down, with no interpolation: of 150
// samples, p50 is index 75 and p99 is index 148.
std::string percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  return "{\"p50_us\":" + std::to_string(at(0.5)) + ",\"p99_us\":" + std::to_string(at(0.99)) + "}";
}

// Reads the resident size in kB, or 0 when the status file can't be read or has no such entry.
long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    // Dropping the rest of a line that doesn't match makes the next word read a label again, not a
    // value.
    status.ignore(4096, '\n');
  }
  return 0;
}

// The parameters are taken by value so that they live in the coroutine's frame across its
// suspensions. The result is the process's exit code.
asio::awaitable<int> latency(asio::any_io_executor ex, mcp::McpServerConfig config, int calls, int lists) {
  auto connected = co_await mcp::connect(ex, config, tolvo::config::Environment::current(), std::chrono::seconds(60));
  if (!connected) {
    std::cerr << connected.error().message() << "\n";
    co_return 1;
  }
  const mcp::McpToolTransport transport(std::move(connected->first));
  OrderedJson args = OrderedJson::object();
  args["message"] = "hi";
  auto echo = [&]() -> asio::awaitable<bool> {
    std::string name = "echo";
    // The call consumes its arguments, so each one gets a fresh copy; that copy is part of the
    // measured time.
    OrderedJson a = args;
    auto r = co_await transport.call_tool(std::move(name), std::move(a));
    co_return r.has_value();
  };
  auto list = [&]() -> asio::awaitable<bool> { co_return (co_await transport.list_tools()).has_value(); };
  // Untimed calls of both kinds, 50 each, keep first-use costs out of the percentiles. One failure
  // here or in the timed loops ends the run with no JSON printed.
  for (int i = 0; i < kWarmUp; ++i) {
    if (!co_await echo() || !co_await list()) co_return 1;
  }
  std::vector<double> echo_us, list_us;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    if (!co_await echo()) co_return 1;
    echo_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  for (int i = 0; i < lists; ++i) {
    const auto start = Clock::now();
    if (!co_await list()) co_return 1;
    list_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::cout << "{\"echo\":" << percentiles(echo_us) << ",\"list\":" << percentiles(list_us) << "}\n";
  co_return 0;
}

asio::awaitable<int> rss(asio::any_io_executor ex, std::string url, int connections) {
  std::vector<std::shared_ptr<const mcp::CachedServer>> kept;
  const tolvo::config::Settings host;
  // The baseline is read with the runtime already running, so its memory isn't charged to the
  // connections.
  const long before = rss_kb();
  for (int i = 0; i < connections; ++i) {
    mcp::McpServerConfig config;
    config.name = "everything";
    // The header value differs on each pass, so no two configs are equal although the URL and name
    // are.
    config.transport = mcp::RemoteServerConfig{url, {{"X-Bench-Key", std::to_string(i)}}, std::nullopt};
    auto fetched = co_await mcp::fetch_server(ex, config, host);
    if (!fetched || !fetched->tools) co_return 1;
    // Holding these pointers keeps the servers found in the cache alive until the second reading.
    kept.push_back(mcp::process_cache(host.mcp_connection_cache_ttl).find(*mcp::remote_cache_key(config)));
  }
  const long after = rss_kb();
  // A plain average: growth of 5000 kB over 10 connections prints 500. One-time allocations of the
  // first fetch are spread over the count too.
  std::cout << "{\"rss_per_connection_kb\":" << static_cast<double>(after - before) / connections << "}\n";
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Otherwise a write to a pipe or socket whose other end has closed could kill the process
  // instead of returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> a(argv + 1, argv + argc);
  auto rt = tolvo::runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  if (!rt) return 1;
  const asio::any_io_executor ex = (*rt)->executor();
  if (a.size() == 6 && a[0] == "latency" && a[1] == "stdio") {
    mcp::McpServerConfig config;
    config.name = "everything";
    config.transport = mcp::StdioServerConfig{a[2], {a[3], "stdio"}, {}};
    return (*rt)->block_on(latency(ex, std::move(config), std::stoi(a[4]), std::stoi(a[5])));
  }
  if (a.size() == 5 && a[0] == "latency" && a[1] == "http") {
    mcp::McpServerConfig config;
    config.name = "everything";
    config.transport = mcp::RemoteServerConfig{a[2], {}, std::nullopt};
    return (*rt)->block_on(latency(ex, std::move(config), std::stoi(a[3]), std::stoi(a[4])));
  }
  if (a.size() == 3 && a[0] == "rss") return (*rt)->block_on(rss(ex, a[1], std::stoi(a[2])));
  std::cerr << "usage: mcp_bench latency stdio NODE JS CALLS LISTS | latency http URL CALLS LISTS | rss URL N\n";
  return 2;
}
