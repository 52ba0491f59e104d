// One child run of `dispatch_subagents`, from its session to its result.
//
// run_subagent() creates the child's chat session (linked to the parent
// session and message), builds the child's agent over the parent's model
// with the role's prompt, tool allowlist and turn limit, starts its run task
// with the parent link on every published event, registers the run for stop
// under the parent, drains its events under the wall-clock budget, stores
// the run's steps and finalises its message, and turns the outcome into a
// SubagentResult. It never fails: every failure is a result.
//
// drain_child() and failure_result() are the loop and the result text, apart
// for tests.
//
// Threads: run_subagent runs on the child's own task; a ChildContext is shared
// read-only by the children of a parent run.
#ifndef TOLVO_SRC_AGENT_SUBAGENTS_CHILD_RUN_H_
#define TOLVO_SRC_AGENT_SUBAGENTS_CHILD_RUN_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/runtime/clock.h"
#include "src/agent/build/build.h"
#include "src/agent/stream/stream.h"
#include "src/agent/subagents/dispatch.h"
#include "src/agent/subagents/result.h"
#include "src/agent/subagents/roles.h"
#include "src/agent/tool_media/vision_model.h"
#include "src/agent/tools/registry/rows.h"
#include "src/agent/tools/table.h"
#include "src/config/config.h"
#include "src/event/event.h"
#include "src/manager/active_aborts.h"
#include "src/manager/client.h"
#include "src/agent/run_steps.h"
#include "src/sandbox/sandbox.h"
#include "src/session/session.h"
#include "src/paths/paths.h"

namespace tolvo::agent::subagents {

// Bytes of a final text or partial output kept at the start and at the end.
inline constexpr size_t kResultHead = 8192;
inline constexpr size_t kResultTail = 2048;

// What every child of one parent run reuses.
struct ChildContext {
  std::shared_ptr<manager::WorkspaceManagerClient> client;
  std::string run_owner_id;    // the parent run's user id
  std::string run_model_name;  // the parent run's model name
  tool_media::VisionExpandingModel model;
  std::shared_ptr<const Config> config;
  sandbox::Sandbox sandbox;
  std::filesystem::path working_root;              // the parent's working tree
  paths::UserDirs dirs;                            // the parent's host folders
  std::optional<std::filesystem::path> display_dir;  // named in the prompt
  std::optional<build::SkillList> skills;
  std::optional<std::filesystem::path> skills_dir;
  std::map<std::string, std::string> catalog_versions;  // the parent run's, for load_skill
  std::optional<session::FileAccess> file_access;
  std::shared_ptr<manager::ActiveRunAborts> aborts;
  // The tool table a child's tools are made from, bound to its own session.
  std::vector<tools::ToolRow> rows = tools::registry::rows();
  std::shared_ptr<const build::ToolFactories> factories = build::default_factories();
  boost::asio::any_io_executor workers;  // where the child's run task runs
  std::shared_ptr<runtime::Clock> clock = runtime::shared_real_clock();
  // The run task's idle budgets; from the configuration's settings when unset.
  std::optional<stream::StreamSettings> stream_settings;
};

// What the event loop collected.
struct ChildDrain {
  std::string final_text;
  std::string error_text;
  std::string streamed_text;
  agent::run_steps::Steps steps;
  std::map<std::string, size_t> open_calls;  // tool-call id -> its step
  std::string status = kError;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_write_tokens = 0;
  uint64_t reasoning_tokens = 0;
};

// The next event of the child's run; none once the channel has closed.
using NextEvent = std::function<boost::asio::awaitable<std::optional<event::AgentEvent>>()>;

// Collects events until the run ends (done, paused, error, channel closed)
// or `deadline` passes ("timeout"), checked before every receive as well as
// during it. Calls still open are then marked interrupted unless "done".
boost::asio::awaitable<ChildDrain> drain_child(NextEvent next, runtime::Clock& clock,
                                               runtime::Clock::time_point deadline);

// The result text of a child without a final text: `text` (or "(no response
// — see session {})"), then the partial output when it is not blank.
std::string failure_result(std::string_view text, std::string_view streamed, std::string_view session_id);

// Offers `build` the tools of `ctx.rows` in the set of `spec` (but those the
// build makes itself), made for the child session `session_id` and its
// message `message_id`: the parent's client, working tree, folders and
// sandbox, the parent's skills with a loaded set of the child's own, no MCP
// skills.
void offer_child_tools(build::AgentBuild& build, const ChildContext& ctx, const SubagentSpec& spec,
                       const std::string& session_id, const std::string& message_id);

// Runs one child to its end.
boost::asio::awaitable<SubagentResult> run_subagent(std::shared_ptr<const ChildContext> ctx, ChildInputs in);

// A ChildRunner over `ctx`.
ChildRunner child_runner(std::shared_ptr<const ChildContext> ctx);

}  // namespace tolvo::agent::subagents

#endif  // TOLVO_SRC_AGENT_SUBAGENTS_CHILD_RUN_H_
