// Whole child runs against both fakes in process, for the subagent tests: the
// fake workspace manager (each child gets a session "s-N" and a message
// "am-N"), the fake LLM proxy (a route per child, by its prompt), a runtime,
// a working tree in a fresh temporary folder, and a held clock for the
// budgets (the run tasks' own idle budgets use the real clock).
//
// The parent is session "parent", message "am-parent", user "user-1".
// Test-thread only, except what the fakes themselves allow. Used by the
// subagent tests and bench/subagents.
#ifndef TOLVO_SRC_AGENT_SUBAGENTS_LIVE_TEST_SUPPORT_H_
#define TOLVO_SRC_AGENT_SUBAGENTS_LIVE_TEST_SUPPORT_H_

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/client.h"
#include "lib/runtime/clock.h"
#include "lib/runtime/notify.h"
#include "lib/runtime/runtime.h"
#include "src/agent/subagents/child_run.h"
#include "src/agent/subagents/dispatch.h"
#include "src/agent/tools/gate.h"
#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::subagents::testing {

inline constexpr const char* kParent = "parent";
inline constexpr const char* kParentMessage = "am-parent";

// Results of the dispatch tools' children, in the order they returned.
struct KeptResults {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<SubagentResult> results;  // guarded by mu
};

class LiveChildren {
 public:
  // `name` names the temporary folder (empty: the running test's name).
  explicit LiveChildren(unsigned workers = 4, std::string name = {});
  ~LiveChildren();

  // Registers a stand-in run of the parent (a task that waits until aborted)
  // so that children can register under it.
  void start_parent();

  // Requests whose body holds `prompt` go to the route named `prompt`.
  void route(const std::string& prompt);

  // One child of `role` as the dispatch call prepares it.
  ChildInputs inputs(std::string_view role, std::string prompt, std::string title = "Look");

  // The dispatch tool of the parent over real children, gated by `gate`.
  // Every child's result is also kept (finished()), so that a test can wait
  // for children that outlive their call.
  std::shared_ptr<llm::Tool> dispatch_tool(const tools::ToolGate& gate, DispatchLimits limits = {});

  // Blocks until `n` children of dispatch tools have returned; their results.
  std::vector<SubagentResult> wait_finished(size_t n);

  // The requests of `method` the fake received, decoded.
  template <class Request>
  std::vector<Request> sent(std::string_view method) const {
    std::vector<Request> out;
    for (const test_support::RecordedCall& c : wm->calls_of(method)) out.emplace_back().ParseFromString(c.request);
    return out;
  }

  // The published events whose data names `session_id`, in order.
  std::vector<nlohmann::ordered_json> events_of(const std::string& session_id) const;

  // What the abort registry holds now.
  manager::ActiveRunAborts::Snapshot registered();

  std::unique_ptr<runtime::Runtime> rt;
  std::unique_ptr<test_support::FakeWorkspaceManager> wm;
  fake_llm::FakeLlmProxy llm;
  std::shared_ptr<runtime::ManualClock> clock;
  std::filesystem::path root;  // the parent's working tree
  std::shared_ptr<manager::ActiveRunAborts> aborts;
  std::shared_ptr<ChildContext> ctx;

 private:
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<runtime::Notify> parent_end_ = std::make_shared<runtime::Notify>();
  std::optional<runtime::TaskHandle<void>> parent_;
  std::shared_ptr<KeptResults> finished_ = std::make_shared<KeptResults>();
};

}  // namespace tolvo::agent::subagents::testing

#endif  // TOLVO_SRC_AGENT_SUBAGENTS_LIVE_TEST_SUPPORT_H_
