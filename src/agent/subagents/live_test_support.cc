/*
 * Assembles the runtime, the fakes and one shared ChildContext for real child runs, and lets a
 * test feed, watch and end them. Prompts are routed first, and start_parent() is called where
 * children register under the parent. Children of dispatch_tool() leave a copy of their result in
 * a mutex-guarded list that wait_finished() reads. What children sent is read back from the calls
 * the fake manager recorded.
 */
#include "src/agent/subagents/live_test_support.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/runtime/test_support.h"
#include "src/config/settings.h"

namespace tolvo::agent::subagents::testing {

namespace fs = std::filesystem;

LiveChildren::LiveChildren(unsigned workers, std::string name)
    : rt(runtime::testing::make_runtime(workers)),
      wm(test_support::FakeWorkspaceManager::start()),
      clock(std::make_shared<runtime::ManualClock>(runtime::ManualClock::Mode::kHeld)),
      aborts(std::make_shared<manager::ActiveRunAborts>()) {
  EXPECT_TRUE(wm);
  if (name.empty()) {
    // Null outside a running test, so other callers must pass a name.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name = std::string(info->test_suite_name()) + "_" + info->name();
  }
  root = fs::temp_directory_path() / ("subagents_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(root);
  fs::create_directories(root);

  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, wm->address(), "tok");
  EXPECT_TRUE(client);
  http_ = *http::Client::create(rt->executor(), {});
  auto model = std::make_shared<const llm::Client>(http_, llm.base_url(), "k");

  ctx = std::make_shared<ChildContext>();
  ctx->client = *client;
  ctx->run_owner_id = "user-1";
  ctx->run_model_name = "fake-model";
  ctx->model = tool_media::VisionExpandingModel::with_vision_support(model, false);
  ctx->config = std::make_shared<Config>();
  ctx->sandbox = sandbox::Sandbox::create({}, /*os_jail=*/false, std::nullopt);
  ctx->sandbox.workspace_root = root / ".workspace";
  ctx->sandbox.workdir = root;
  ctx->working_root = root;
  ctx->display_dir = root;
  ctx->aborts = aborts;
  ctx->workers = rt->executor();
  ctx->clock = clock;
  ctx->stream_settings =
      stream::StreamSettings{std::chrono::duration<uint64_t>(1800), std::chrono::duration<uint64_t>(86400),
                             runtime::shared_real_clock()};
}

// The order matters: the parent's task is let go, the runtime stops, and only then does the fake
// manager shut down. The folder goes last, with errors dropped, as a destructor must not throw.
LiveChildren::~LiveChildren() {
  parent_end_->notify_one();
  rt->shutdown();
  wm->shutdown();
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

void LiveChildren::start_parent() {
  // `end` is a parameter and not a capture: the closure is gone after this statement, while a
  // parameter lives in the coroutine's frame.
  parent_ = runtime::spawn(rt->executor(), [](std::shared_ptr<runtime::Notify> end) -> boost::asio::awaitable<void> {
    co_await end->wait();
  }(parent_end_));
  rt->block_on(aborts->register_run(kParent, parent_->abort_handle()));
}

// The prompt is both name and match text, so no prompt of a test should be part of another.
void LiveChildren::route(const std::string& prompt) { llm.add_route(prompt, fake_llm::Match{"", prompt}); }

ChildInputs LiveChildren::inputs(std::string_view role, std::string prompt, std::string title) {
  ChildInputs in;
  in.spec = find_spec(role);
  in.link = {kParent, kParentMessage, std::string(role), std::move(title)};
  in.prompt = std::move(prompt);
  in.max_turns = in.spec->max_turns;
  in.budget_secs = in.spec->wall_clock_secs;
  in.scope = std::make_shared<CallScope>();
  return in;
}

namespace {

// Arguments are taken by value to live in the frame, so a child that outlives its call still has
// the list to write to.
boost::asio::awaitable<SubagentResult> run_and_keep(ChildRunner inner, std::shared_ptr<KeptResults> kept,
                                                    ChildInputs in) {
  SubagentResult r = co_await inner(std::move(in));
  {
    std::lock_guard lock(kept->mu);
    kept->results.push_back(r);
  }
  kept->changed.notify_all();
  co_return r;
}

}  // namespace

std::shared_ptr<llm::Tool> LiveChildren::dispatch_tool(const tools::ToolGate& gate, DispatchLimits limits) {
  ChildRunner kept = [inner = child_runner(ctx), finished = finished_](ChildInputs in) {
    return run_and_keep(inner, finished, std::move(in));
  };
  DispatchSubagentsTool tool(limits, kParent, kParentMessage, rt->executor(), std::move(kept));
  return std::make_shared<tools::Gated<DispatchSubagentsTool>>(std::move(tool), gate);
}

// The list is never cleared, so `n` counts from construction on: after a wait for 2 children, 3
// more need n = 5.
std::vector<SubagentResult> LiveChildren::wait_finished(size_t n) {
  std::unique_lock lock(finished_->mu);
  EXPECT_TRUE(finished_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return finished_->results.size() >= n; }));
  return finished_->results;
}

std::vector<nlohmann::ordered_json> LiveChildren::events_of(const std::string& session_id) const {
  std::vector<nlohmann::ordered_json> out;
  for (const proto::PublishAgentEventRequest& r : sent<proto::PublishAgentEventRequest>("PublishAgentEvent")) {
    // Text that is not JSON parses to a discarded value instead of throwing, and a missing `data`
    // reads as null; both are skipped.
    nlohmann::ordered_json e = nlohmann::ordered_json::parse(r.event_json(), nullptr, false);
    if (e.is_object() && e["data"].is_object() && e["data"].value("session_id", "") == session_id) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

manager::ActiveRunAborts::Snapshot LiveChildren::registered() { return rt->block_on(aborts->snapshot()); }

}  // namespace tolvo::agent::subagents::testing
