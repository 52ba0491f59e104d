// `tolvo-tool --root DIR dispatch_subagents 'ARGS'`: one dispatch call as a
// run of session TOLVO_TOOL_SESSION_ID ("tool-session") would make it: the
// children get sessions from the workspace manager (WORKSPACE_RPC_ADDR,
// WORKSPACE_TOKEN), ask the LLM proxy (OPENAI_BASE_URL, LITELLM_API_KEY) for
// model TOLVO_TOOL_MODEL ("gpt-5-mini"), and work in DIR. The call runs
// inside a stand-in parent run registered for stop: SIGINT or SIGTERM stops
// it as a `stop` of the session would, and the harness waits for the
// children to finalise before it exits (status 130). See tool_dispatch_main.cc.
#ifndef TOLVO_SRC_BIN_TOOL_DISPATCH_MAIN_H_
#define TOLVO_SRC_BIN_TOOL_DISPATCH_MAIN_H_

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/llm/tool.h"
#include "lib/runtime/runtime.h"
#include "src/config/settings.h"
#include "src/manager/active_aborts.h"
#include "src/manager/client.h"
#include "src/sandbox/sandbox.h"

namespace tolvo::bin {

// Runs the call and prints its text; the exit status (0 a result, 1 an
// error result, 130 stopped).
int dispatch_tool_main(runtime::Runtime& rt, const config::Settings& settings,
                       std::shared_ptr<manager::WorkspaceManagerClient> client, const std::filesystem::path& root,
                       sandbox::Sandbox sandbox, std::string arguments);

// One call of `tool` as the run of `session`: a task registered in `aborts`
// for stop before it starts, as the runner registers a run, so the children
// that dispatch_subagents starts find their parent; cleared when it ends.
// The --manager mode's call. Fails when the task was aborted.
boost::asio::awaitable<Result<llm::ToolOutput>> call_as_session_run(std::shared_ptr<manager::ActiveRunAborts> aborts,
                                                                    std::string session,
                                                                    std::shared_ptr<llm::Tool> tool,
                                                                    std::string arguments);

}  // namespace tolvo::bin

#endif  // TOLVO_SRC_BIN_TOOL_DISPATCH_MAIN_H_
