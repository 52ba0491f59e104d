// The `dispatch_subagents` tool: the parent agent hands self-contained tasks
// to child agents of the roles in roles.h and gets one JSON array of their
// results, in the order it listed them.
//
// One call validates the list (nothing starts when any entry is bad), then
// starts one task per child on the worker executor (not on the calling
// task's strand, so children run in parallel). Children whose role may change
// files run one at a time, in list order, each after the one before has
// ended (a writer turn per call); the others run beside them. A watcher
// task per child turns the child's end into its indexed result (a child task
// that died gives an "error" result); a watcher that itself dies gives an
// "<unknown>" entry, listed last. The call waits for every watcher. When the call unwinds before
// that (its run was stopped or ended), its CallScope is cancelled: children
// not yet started never create their session, and started ones have their
// runs aborted and finalise as stopped.
//
// Registered as Gated<DispatchSubagentsTool> (exclusive access). Const; any
// task. How one child runs is the ChildRunner's (child_run.h).
#ifndef TOLVO_SRC_AGENT_SUBAGENTS_DISPATCH_H_
#define TOLVO_SRC_AGENT_SUBAGENTS_DISPATCH_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "src/agent/subagents/result.h"
#include "src/agent/tools/tool_error.h"
#include "src/config/config.h"

namespace tolvo::agent::subagents {

inline constexpr uint64_t kDefaultMaxParallelism = 5;

struct DispatchSubagentsArgs {
  std::vector<SubagentInvocation> agents;
};

// Runs one child to its end; never fails (failures are results). Called
// for every child, also after the call's scope was cancelled, when it must
// start nothing.
using ChildRunner = std::function<boost::asio::awaitable<SubagentResult>(ChildInputs)>;

// The limits of a call, from the runner's configuration.
struct DispatchLimits {
  uint64_t max_parallelism = kDefaultMaxParallelism;
  std::optional<uint64_t> max_turns;        // replaces every role's
  std::optional<uint64_t> wall_clock_secs;  // replaces every role's

  static DispatchLimits from_config(const Config& config);
};

// Faults for tests, which no real child or result can cause. Each runs when
// set; a throw from it is the fault.
struct DispatchFaults {
  // In a child's watcher once the child has ended (with the child's index):
  // a throw ends the watcher without a result.
  std::function<void(size_t index)> watcher;
  // Before the results are serialised: a throw fails the serialisation.
  std::function<void()> serialize;
};

// The model-facing description: the fixed head, one line per role, the tail.
std::string dispatch_description();

class DispatchSubagentsTool {
 public:
  static constexpr std::string_view kName = "dispatch_subagents";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  using Args = DispatchSubagentsArgs;

  // `workers`: where children run; `runner`: how one child runs.
  DispatchSubagentsTool(DispatchLimits limits, std::string parent_session_id, std::string parent_message_id,
                        boost::asio::any_io_executor workers, ChildRunner runner);

  // Installs test faults; call before the tool is registered.
  void set_faults(DispatchFaults faults) { faults_ = std::move(faults); }

  static Result<Args> parse_args(const json::Json& record);
  std::string_view description() const { return description_; }
  nlohmann::ordered_json parameters() const;
  // Validation texts as Msg errors; otherwise the compact JSON array of results.
  boost::asio::awaitable<tools::ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  DispatchLimits limits_;
  std::string parent_session_id_;
  std::string parent_message_id_;
  boost::asio::any_io_executor workers_;
  ChildRunner runner_;
  std::string description_;
  DispatchFaults faults_;
};

}  // namespace tolvo::agent::subagents

#endif  // TOLVO_SRC_AGENT_SUBAGENTS_DISPATCH_H_
