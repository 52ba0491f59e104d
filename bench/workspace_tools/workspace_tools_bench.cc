// Not a test: times `project_chat` reads through Gated (the gate, argument
// parsing, the request, formatting 100 messages of 1 KiB and neutralising
// the markers) beside bare `list_project_messages` calls of the same client,
// interleaved, against one in-process fake workspace manager. Prints both
// medians and their ratio.
//
//   workspace_tools_bench [CALLS]   (default 10000 of each)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/llm/hook.h"
#include "lib/runtime/runtime.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/workspace/project_chat.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo {
namespace {

using Clock = std::chrono::steady_clock;

// Each message repeats a single letter 1024 times, chosen by index, so message 27 is all 'b'. The
// reply carries 102,400 bytes of content in all.
proto::ProjectMessages thread_reply() {
  proto::ProjectMessages reply;
  for (int i = 0; i < 100; ++i) {
    proto::ProjectMessage* m = reply.add_messages();
    m->set_id("pm-" + std::to_string(i));
    m->set_role("user");
    m->set_created_at("2026-03-14T09:00:00Z");
    m->set_sender_name("Ana Lima");
    m->set_content(std::string(1024, static_cast<char>('a' + i % 26)));
  }
  return reply;
}

// Takes a copy because sorting reorders it, leaving the caller's samples in call order. It needs
// at least one sample; for an even count it returns the upper middle one, index 5000 of 10000.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Appends one sample per call to each vector, in microseconds. The pointers are used across
// suspensions, so what they point to must outlive the coroutine; run() ensures this by blocking
// until it ends.
boost::asio::awaitable<void> measure(std::shared_ptr<manager::WorkspaceManagerClient> client, llm::Tool* tool,
                                     int calls, std::vector<double>* gated, std::vector<double>* bare) {
  llm::RunContext run;
  llm::ToolContext ctx{run, "c"};
  for (int i = 0; i < calls; ++i) {
    Clock::time_point t0 = Clock::now();
    llm::ToolOutput out = co_await tool->call(ctx, R"({"action":"read","thread_id":"th-1","limit":100})");
    // Ends the gated sample and starts the bare one, so the bare time also includes building the
    // request.
    Clock::time_point t1 = Clock::now();
    // A failed call could return early and look fast, so it ends the program instead of becoming a
    // sample.
    if (out.is_error) std::abort();
    proto::ListProjectMessagesRequest request;
    // Must match the thread and limit in the tool's JSON above, or the two sides would fetch
    // different data. The request is built anew each time because the call consumes it.
    request.set_thread_id("th-1");
    request.set_limit(100);
    Result<proto::ProjectMessages> reply = co_await client->list_project_messages(std::move(request), "s", "am");
    Clock::time_point t2 = Clock::now();
    if (!reply) std::abort();
    gated->push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare->push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
}

int run(int calls) {
  auto fake = test_support::FakeWorkspaceManager::start();
  if (!fake) return 1;
  fake->set_replies("ListProjectMessages", std::vector{thread_reply()});
  auto client = *manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "tok");
  auto rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  if (!rt) return 1;
  agent::tools::Gated<agent::tools::workspace::ProjectChatTool> tool(agent::tools::workspace::ProjectChatTool(client, "s", "am"),
                                                          agent::tools::ToolGate());
  std::vector<double> gated, bare;
  (*rt)->block_on(measure(client, &tool, 100, &gated, &bare));  // warm-up
  // Drops the warm-up samples, since measure() appends and would otherwise mix them into the
  // medians.
  gated.clear();
  bare.clear();
  (*rt)->block_on(measure(client, &tool, calls, &gated, &bare));
  const double g = median(gated), b = median(bare);
  std::printf("project_chat read via Gated: median %.1f us over %d calls\n", g, calls);
  std::printf("bare list_project_messages:  median %.1f us over %d calls\n", b, calls);
  // The target is only printed: a higher ratio does not change the exit status.
  std::printf("median ratio: %.3f (target 1.1)\n", g / b);
  return 0;
}

}  // namespace
}  // namespace tolvo

int main(int argc, char** argv) { return tolvo::run(argc > 1 ? std::atoi(argv[1]) : 10000); }
