// Not a test: times the two browser tools beside the calls they are made of,
// interleaved, in one process.
//
//   browser: `{"action":"read_page"}` through the gate's dynamic registration
//     (parse, resolve, validate, send, read a 64 KiB reply, neutralise)
//     beside McpToolTransport::call_tool("read_page", {}) on the same
//     transport, against an in-process fake in-app browser host;
//   chrome: `{"action":"read_page","tabId":"t1"}` through Gated<ChromeTool>
//     beside its three RPCs sent directly (RequestClientTool, the paused
//     PublishAgentEvent, WaitForToolCallDecision), against an in-process fake
//     workspace manager.
//
// Prints each pair's medians and their ratio.
//
//   browser_bench [CALLS]   (default 2000 of each)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/llm/hook.h"
#include "lib/llm/tool.h"
#include "lib/runtime/runtime.h"
#include "src/agent/tools/browser/chrome.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/browser/browser_dispatch.h"
#include "src/agent/tools/mcp/transport.h"
#include "src/agent/tools/paused_event.h"
#include "src/manager/client.h"
#include "tests/support/fake_browser_host/fake_browser_host.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo {
namespace {

namespace mcp = agent::tools::mcp;
using Clock = std::chrono::steady_clock;
using json::OrderedJson;

// Runs two benches in turn on one runtime, the browser tool's and then the chrome tool's. Each
// starts its own in-process fake, puts its tool behind the gate and blocks on a measuring
// coroutine twice: 100 warm-up rounds whose samples are cleared, then the measured ones. A round
// makes the gated call, then the direct one, and appends one time for each to Samples, which
// prints the medians. A failed call aborts the process, so the printed figures come from
// successful calls alone. The targets are only printed and do not change the exit status.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // An even count gives the upper of the two middle values: 2000 samples give index 1000, the
  // 1001st smallest. The list must hold at least one sample.
  return v[v.size() / 2];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Samples {
  std::vector<double> tool, bare;
  void clear() {
    tool.clear();
    bare.clear();
  }
  void print(const char* tool_name, const char* bare_name, int calls) const {
    const double t = median(tool), b = median(bare);
    std::printf("%-44s median %8.1f us over %d calls\n", tool_name, t, calls);
    std::printf("%-44s median %8.1f us over %d calls\n", bare_name, b, calls);
    // Above 1 the gated call is the slower one: 110 us against 100 us prints 1.100.
    std::printf("median ratio: %.3f (target 1.1)\n", t / b);
  }
};

boost::asio::awaitable<void> measure_browser(std::shared_ptr<const mcp::McpToolTransport> transport, llm::Tool* tool,
                                             int calls, Samples* out) {
  llm::RunContext run;
  llm::ToolContext ctx{run, "c"};
  for (int i = 0; i < calls; ++i) {
    const Clock::time_point t0 = Clock::now();
    llm::ToolOutput got = co_await tool->call(ctx, R"({"action":"read_page"})");
    // Ends the tool's time and starts the direct call's, so the latter also holds the error check
    // and the building of its own arguments.
    const Clock::time_point t1 = Clock::now();
    if (got.is_error) std::abort();
    std::string name = "read_page";
    Result<std::pair<std::string, bool>> bare = co_await transport->call_tool(std::move(name), OrderedJson::object());
    const Clock::time_point t2 = Clock::now();
    // The pair's bool is taken as an error flag: a call that went through but reports an error
    // stops the bench too, instead of being timed as a quick success.
    if (!bare || bare->second) std::abort();
    out->tool.push_back(micros(t1 - t0));
    out->bare.push_back(micros(t2 - t1));
  }
}

boost::asio::awaitable<void> measure_chrome(std::shared_ptr<manager::WorkspaceManagerClient> client, llm::Tool* tool,
                                            int calls, Samples* out) {
  llm::RunContext run;
  llm::ToolContext ctx{run, "c"};
  for (int i = 0; i < calls; ++i) {
    const Clock::time_point t0 = Clock::now();
    llm::ToolOutput got = co_await tool->call(ctx, R"({"action":"read_page","tabId":"t1"})");
    const Clock::time_point t1 = Clock::now();
    if (got.is_error) std::abort();
    proto::RequestClientToolRequest request;
    request.set_client_tool("chrome");
    request.set_action("read_page");
    // The tool gets its action inside the JSON input; here the action has a field of its own, so
    // the arguments hold the tab id alone. The event below nests the same values as "action" and
    // "args".
    request.set_arguments(R"({"tabId":"t1"})");
    // The id in this reply ties the chain together: the event and the wait below both name it, so
    // the three calls must run in this order, each awaited before the next.
    Result<proto::RequestClientToolResult> pending = co_await client->request_client_tool(std::move(request), "s", "am");
    if (!pending) std::abort();
    agent::tools::PausedToolCall paused{"s", "am", pending->tool_call_id(), "chrome",
                                        R"({"action":"read_page","args":{"tabId":"t1"}})", "paused"};
    std::string event = agent::tools::paused_tool_event_json(paused);
    if (!co_await client->publish_agent_event(std::move(event))) std::abort();
    proto::WaitForToolCallDecisionRequest wait;
    wait.set_tool_call_id(pending->tool_call_id());
    // The same default timeout that bench_chrome gives ChromeTool, so both sides wait under one
    // limit.
    if (!co_await client->wait_for_tool_call_decision(std::move(wait), config::Settings{}.tool_call_wait_timeout)) {
      std::abort();
    }
    const Clock::time_point t2 = Clock::now();
    out->tool.push_back(micros(t1 - t0));
    out->bare.push_back(micros(t2 - t1));
  }
}

int bench_browser(runtime::Runtime& rt, int calls) {
  fake_browser::Json script = {{"replies", {{"read_page", {{"text", std::string(64 * 1024, 'r')}}}}}};
  fake_browser::FakeBrowserHost host(std::move(script));
  auto transport =
      mcp::make_transport(mcp::LocalHttpMcpTransport::make(rt.executor(), host.url(), host.token()));
  agent::tools::ToolGate gate;
  // The coroutine gets only a raw pointer to the tool, so this shared_ptr has to live until both
  // block_on calls have returned.
  std::shared_ptr<llm::Tool> tool =
      gate.register_dynamic(agent::tools::browser::BrowserDispatchTool(transport, true, std::nullopt, {}).into_dynamic());
  Samples s;
  rt.block_on(measure_browser(transport, tool.get(), 100, &s));  // warm-up
  s.clear();
  rt.block_on(measure_browser(transport, tool.get(), calls, &s));
  s.print("browser read_page (64 KiB) via the gate:", "McpToolTransport::call_tool read_page:", calls);
  return 0;
}

int bench_chrome(runtime::Runtime& rt, int calls) {
  auto fake = test_support::FakeWorkspaceManager::start();
  if (!fake) return 1;
  proto::RequestClientToolResult pending;
  pending.set_status("paused");
  pending.set_tool_call_id("tc-1");
  // One scripted reply has to serve both sides of every round, warm-up included: 2 x (100 + 2000)
  // = 4200 requests at the default count.
  fake->set_replies("RequestClientTool", std::vector{pending});
  proto::WaitForToolCallDecisionResponse decision;
  decision.set_status("completed");
  decision.set_result_summary(R"({"tabId":"t1","markdown":"# Inbox\n<button ref=\"e5\">Save</button>"})");
  fake->set_replies("WaitForToolCallDecision", std::vector{decision});
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "tok");
  if (!client) return 1;
  agent::tools::Gated<agent::tools::browser::ChromeTool> tool(agent::tools::browser::ChromeTool(*client, "s", "am", config::Settings{}.tool_call_wait_timeout),
                                                     agent::tools::ToolGate());
  Samples s;
  rt.block_on(measure_chrome(*client, &tool, 100, &s));  // warm-up
  s.clear();
  rt.block_on(measure_chrome(*client, &tool, calls, &s));
  s.print("chrome read_page via Gated:", "RequestClientTool + event + Wait direct:", calls);
  return 0;
}

int run(int calls) {
  auto rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  if (!rt) return 1;
  if (int failed = bench_browser(**rt, calls)) return failed;
  return bench_chrome(**rt, calls);
}

}  // namespace
}  // namespace tolvo

// The count must be at least 1, since median reads an element of each list.
int main(int argc, char** argv) { return tolvo::run(argc > 1 ? std::atoi(argv[1]) : 2000); }
