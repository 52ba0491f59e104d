// Not a test: times ComputerHttpMcpTransport::call_tool (the action
// pipeline: argument fixes, the send, rendering, the snapshot cache, the
// appendices, images into the tool-media store) beside raw attempt_call of
// the same action, interleaved, against one in-process scripted host.
// get_window_state reads a window of 2,000 elements with a 3024x1964
// screenshot; click runs without the effect check. Prints the
// medians and their ratios.
//
//   computer_bench [CALLS]   (default 200 of each)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/runtime.h"
#include "src/agent/tool_media/store.h"
#include "src/agent/tools/mcp/computer_http/transport.h"
#include "src/paths/test_tree.h"
#include "tests/support/fake_desktop_host/fake_desktop_host.h"

namespace tolvo {
namespace {

using Clock = std::chrono::steady_clock;
using agent::tools::mcp::ComputerHttpMcpTransport;
using json::OrderedJson;

// Scripts one desktop window for the fake host, then times two actions against it,
// get_window_state and click, over a single transport. For each action, run blocks on measure
// twice, a warm-up and the measured calls, with the samples cleared in between. A round of measure
// makes the full call, then the raw one with equal arguments, and empties the image store once
// both times are taken. Any failed call aborts the process, and the targets are printed without
// being enforced.
fake_host::Json big_world() {
  fake_host::Json elements = fake_host::Json::array();
  // Element 0, the window itself, is the parent that the 1999 elements below name, which makes
  // 2000 in all.
  elements.push_back({{"role", "AXWindow"}, {"label", "Notes"}, {"frame", {{"x", 0}, {"y", 0}, {"w", 1512}, {"h", 982}}}});
  for (int i = 1; i < 2000; ++i) {
    // Every third element is a button. The frames stay inside the 1512x982 window: x + w is at
    // most 1399 + 60 and y + h at most 899 + 20; element 250 lands at x 350, y 550.
    elements.push_back({{"role", i % 3 == 0 ? "AXButton" : "AXStaticText"},
                        {"label", "Item " + std::to_string(i)},
                        {"value", "value " + std::to_string(i)},
                        {"parent", 0},
                        {"frame", {{"x", (i * 7) % 1400}, {"y", (i * 13) % 900}, {"w", 60}, {"h", 20}}}});
  }
  // The screenshot is twice the bounds in each direction, 3024 = 2 x 1512 and 1964 = 2 x 982.
  fake_host::Json window = {{"pid", 501},
                            {"window_id", 7},
                            {"title", "Notes"},
                            {"bounds", {{"x", 0}, {"y", 0}, {"width", 1512}, {"height", 982}}},
                            {"screenshot", {{"width", 3024}, {"height", 1964}}},
                            {"elements", std::move(elements)}};
  return {{"apps", {{{"pid", 501}, {"name", "Notes"}, {"bundle_id", "com.example.notes"}, {"active", true}}}},
          {"windows", {std::move(window)}},
          {"actions", {{"click", {{"effect", "none"}}}}}};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Removes the screenshots call_tool stored, so the store does not grow.
void drop_stored_images() {
  // The whole media folder is deleted, so run must have pointed the store at its temporary home
  // before measure starts. Without a folder nothing is done, and errors are ignored.
  std::optional<std::filesystem::path> dir = agent::tool_media::tool_media_dir();
  std::error_code ec;
  if (dir) std::filesystem::remove_all(*dir, ec);
}

boost::asio::awaitable<void> measure(std::shared_ptr<ComputerHttpMcpTransport> t, std::string action, OrderedJson args,
                                     int calls, std::vector<double>* piped, std::vector<double>* raw) {
  for (int i = 0; i < calls; ++i) {
    // Copied before the clock starts, because the call consumes both by move and the next round
    // needs the originals.
    std::string name = action;
    OrderedJson a = args;
    Clock::time_point t0 = Clock::now();
    auto out = co_await t->call_tool(std::move(name), std::move(a));
    Clock::time_point t1 = Clock::now();
    // Besides a failed call, a result whose flag is set counts as a failure; its text then goes
    // into the message.
    if (!out || out->second) {
      std::fprintf(stderr, "call_tool %s failed: %s\n", action.c_str(),
                   out ? out->first.c_str() : out.error().message().c_str());
      std::abort();
    }
    name = action;
    a = args;
    auto bare = co_await t->attempt_call(std::move(name), std::move(a));
    Clock::time_point t2 = Clock::now();
    if (!bare) std::abort();
    piped->push_back(micros(t1 - t0));
    raw->push_back(micros(t2 - t1));
    // Runs after t2, so the deletion is in neither side's time.
    drop_stored_images();
  }
}

int run(int calls) {
  // call_tool stores each screenshot, as a run does.
  paths::testing::TempDir home;
  agent::tool_media::set_store_home(home.path().native());
  // Declared before the runtime and the transport, so the host is destroyed after both.
  fake_host::FakeDesktopHost host(big_world());
  auto rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  if (!rt) return 1;
  config::ComputerSettings settings;
  settings.effect_check = false;
  auto t = ComputerHttpMcpTransport::with_endpoint((*rt)->executor(),
                                                   agent::tools::mcp::BridgeEndpoint{host.url(), host.token()},
                                                   std::nullopt, nullptr, settings);
  // These ids must match the pid and window_id scripted in big_world.
  const OrderedJson window = {{"pid", 501}, {"window_id", 7}};
  struct Row {
    const char* action;
    OrderedJson args;
    double target;
  };
  const Row rows[] = {
      {"get_window_state", window, 2.0},
      {"click", {{"pid", 501}, {"window_id", 7}, {"x", 100}, {"y", 100}}, 1.1},
  };
  for (const Row& row : rows) {
    std::vector<double> piped, raw;
    (*rt)->block_on(measure(t, row.action, row.args, std::max(calls / 10, 5), &piped, &raw));  // warm-up
    // Drops the warm-up's samples, a tenth of the calls but at least 5: 20 for 200 calls, 5 for
    // 30.
    piped.clear();
    raw.clear();
    (*rt)->block_on(measure(t, row.action, row.args, calls, &piped, &raw));
    const double p = median(piped), r = median(raw);
    std::printf("%-16s call_tool median %9.1f us, raw attempt_call median %9.1f us over %d calls\n", row.action, p,
                r, calls);
    // Each action has its own limit: a call_tool median of 300 us against a raw 200 us prints
    // 1.500, within get_window_state's 2.0 but above click's 1.1.
    std::printf("%-16s ratio: %.3f (target %.1f)\n", row.action, p / r, row.target);
  }
  return 0;
}

}  // namespace
}  // namespace tolvo

int main(int argc, char** argv) { return tolvo::run(argc > 1 ? std::atoi(argv[1]) : 200); }
